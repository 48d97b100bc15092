// What the file viewer can show a file as, decided by its name alone. The viewer, the file list
// and the lazily loaded renderers share this table.
export type FileKind = "pdf" | "markdown" | "code" | "image" | "text" | "other";

const kindsByExtension: ReadonlyMap<string, FileKind> = new Map<string, FileKind>([
  ["pdf", "pdf"],
  ["md", "markdown"],
  ["markdown", "markdown"],
  ["txt", "text"],
  ["log", "text"],
  ["csv", "text"],
  ["png", "image"],
  ["jpg", "image"],
  ["jpeg", "image"],
  ["gif", "image"],
  ["webp", "image"],
  ["svg", "image"],
  ["js", "code"],
  ["mjs", "code"],
  ["ts", "code"],
  ["tsx", "code"],
  ["json", "code"],
  ["css", "code"],
  ["html", "code"],
  ["py", "code"],
  ["c", "code"],
  ["h", "code"],
  ["cpp", "code"],
  ["rs", "code"],
  ["go", "code"],
  ["sh", "code"],
]);

export function fileExtension(name: string): string {
  const base = name.slice(name.lastIndexOf("/") + 1);
  const dot = base.lastIndexOf(".");
  // A leading dot names a hidden file, not an extension.
  return dot <= 0 ? "" : base.slice(dot + 1).toLowerCase();
}

export function fileKind(name: string): FileKind {
  return kindsByExtension.get(fileExtension(name)) ?? "other";
}

// The Markdown and highlighting parts are separate script files fetched when a file of that
// kind is first shown; every viewer shares the one load. A failed load (the window went offline)
// is forgotten, so the next file tries again.
type MarkdownModule = typeof import("./markdown");
type HighlightModule = typeof import("./highlight");

let markdownModule: Promise<MarkdownModule> | undefined;
let highlightModule: Promise<HighlightModule> | undefined;

export function loadMarkdown(): Promise<MarkdownModule> {
  markdownModule ??= import("./markdown").catch((error: unknown) => {
    markdownModule = undefined;
    throw error;
  });
  return markdownModule;
}

export function loadHighlight(): Promise<HighlightModule> {
  highlightModule ??= import("./highlight").catch((error: unknown) => {
    highlightModule = undefined;
    throw error;
  });
  return highlightModule;
}

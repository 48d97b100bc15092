// The file viewer's small rules: what a file can be shown as, which keys do what, the zoom
// steps. The main module, the file list and the lazily loaded renderers all import this file,
// so it stays free of React and of any renderer library.

// What to preview: a file of a drive the user belongs to, or one reached through a public share.
export type PreviewSource =
  | { kind: "member"; namespaceId: string; nodeId: string; revisionId?: string }
  | { kind: "share"; accessToken: string; nodeId: string };

// The service's answer about one revision's preview; only the fields the viewer reads.
export interface Preview {
  status: string;
  reason?: string | null;
  kind?: string | null;
  previewUrl?: string | null;
  revisionId?: string | null;
  size?: number | null;
  maxBytes?: number | null;
  truncated?: boolean | null;
  contentType?: string | null;
  posterUrl?: string | null;
  canDownload?: boolean | null;
  edit?: "available" | "notEntitled" | null;
  editor?: string | null;
  manifestToken?: string | null;
  gatewayUrl?: string | null;
}

// Each reason R is shown with the text "viewer.reasons." + R.
export type PreviewReason =
  | "unsupported"
  | "tooLarge"
  | "tooManyBlocks"
  | "empty"
  | "notEntitled"
  | "conversionFailed"
  | "conversionTimeout"
  | "conversionUnavailable"
  | "failed"
  // Failures the client finds itself, after the service said the preview was ready.
  | "mismatch"
  | "expired"
  | "cantPlay";

const serviceReasons: ReadonlyMap<string, PreviewReason> = new Map<string, PreviewReason>([
  ["unsupported_type", "unsupported"],
  ["too_large", "tooLarge"],
  ["too_many_blocks", "tooManyBlocks"],
  ["empty", "empty"],
  ["not_entitled", "notEntitled"],
  ["conversion_failed", "conversionFailed"],
  ["conversion_timeout", "conversionTimeout"],
  ["conversion_unavailable", "conversionUnavailable"],
]);

export function previewReason(reason: string | null | undefined): PreviewReason {
  return (reason != null && serviceReasons.get(reason)) || "failed";
}

// Why fetching a ready preview's content failed, from the answer's status and its problem code.
export function contentFailureReason(status: number | undefined, code?: string | null): PreviewReason {
  if (status === 415 || code === "preview_mismatch") return "mismatch";
  if (status === 413) return "tooLarge";
  if (status === 401) return "expired";
  return "failed";
}

export type TextFormat =
  | { kind: "markdown" }
  | { kind: "code"; language: string }
  | { kind: "plain" };

export type ViewerKind =
  | { kind: "preparing" }
  | { kind: "unavailable"; reason: PreviewReason }
  // `renderable`: the browser cannot decode the original, so the service's JPEG rendition is
  // asked for from the start.
  | { kind: "image"; renderable: boolean }
  | { kind: "video" }
  | { kind: "audio" }
  | { kind: "pdf" }
  | { kind: "text"; format: TextFormat };

export function viewerKind(preview: Preview, name: string): ViewerKind {
  if (preview.status === "preparing") return { kind: "preparing" };
  if (preview.status !== "ready" || !preview.previewUrl) {
    return { kind: "unavailable", reason: previewReason(preview.reason) };
  }
  switch (preview.kind) {
    case "image": {
      const extension = fileExtension(name);
      return { kind: "image", renderable: extension === "heic" || extension === "heif" };
    }
    case "video":
      return { kind: "video" };
    case "audio":
      return { kind: "audio" };
    case "pdf":
    case "office":
      return { kind: "pdf" };
    case "text":
      return { kind: "text", format: textFormat(name) };
    default:
      return { kind: "unavailable", reason: "unsupported" };
  }
}

// The text bar's "showing {shown} of {total}" for a preview cut by the service.
export function truncationInfo(preview: Preview): { shown: number; total: number } | null {
  if (!preview.truncated) return null;
  const total = preview.size ?? 0;
  return { shown: Math.min(preview.maxBytes ?? total, total), total };
}

// Extension → the syntax highlighter's language name. The highlighting chunk registers every
// language named here.
export const CODE_LANGUAGES: Readonly<Record<string, string>> = Object.freeze(
  Object.fromEntries(
    (
      [
        ["javascript", "js mjs cjs jsx"],
        ["typescript", "ts tsx mts cts"],
        ["json", "json jsonl ndjson"],
        ["xml", "html htm xhtml xml svg vue svelte"],
        ["css", "css"],
        ["scss", "scss sass"],
        ["less", "less"],
        ["go", "go"],
        ["rust", "rs"],
        ["python", "py"],
        ["ruby", "rb"],
        ["php", "php"],
        ["java", "java"],
        ["kotlin", "kt kts"],
        ["swift", "swift"],
        ["c", "c h"],
        ["cpp", "cc cpp cxx hpp hh"],
        ["csharp", "cs"],
        ["objectivec", "m mm"],
        ["lua", "lua"],
        ["perl", "pl pm"],
        ["r", "r"],
        ["sql", "sql"],
        ["bash", "sh bash zsh"],
        ["powershell", "ps1"],
        ["yaml", "yaml yml"],
        ["ini", "toml ini cfg conf"],
        ["properties", "properties"],
        ["gradle", "gradle"],
        ["makefile", "makefile mk"],
        ["dockerfile", "dockerfile"],
        ["graphql", "graphql gql"],
        ["diff", "diff patch"],
        ["dart", "dart"],
        ["scala", "scala"],
        ["haskell", "hs"],
        ["elixir", "ex exs"],
        ["erlang", "erl"],
        ["clojure", "clj"],
        ["latex", "tex"],
        ["protobuf", "proto"],
      ] as const
    ).flatMap(([language, extensions]) => extensions.split(" ").map((extension) => [extension, language])),
  ),
);

const markdownExtensions = new Set(["md", "markdown", "mdx"]);

// Files with no extension that are still plainly code by their well-known name.
const bareNames = new Set(["dockerfile", "makefile"]);

// The extension of a file name or path, in lower case; "" when there is none.
export function fileExtension(name: string): string {
  const base = name.slice(name.lastIndexOf("/") + 1).toLowerCase();
  const dot = base.lastIndexOf(".");
  // A leading dot names a hidden file (".env"), not an extension.
  if (dot <= 0) return bareNames.has(base) ? base : "";
  return base.slice(dot + 1);
}

export function textFormat(name: string): TextFormat {
  const extension = fileExtension(name);
  if (markdownExtensions.has(extension)) return { kind: "markdown" };
  const language = Object.hasOwn(CODE_LANGUAGES, extension) ? CODE_LANGUAGES[extension] : undefined;
  return language ? { kind: "code", language } : { kind: "plain" };
}

// What the file list can say about a file by its name alone, before any preview is asked for.
export type FileKind = "pdf" | "markdown" | "code" | "image" | "text" | "other";

const kindsByExtension: ReadonlyMap<string, FileKind> = new Map<string, FileKind>([
  ["pdf", "pdf"],
  ["txt", "text"],
  ["log", "text"],
  ["csv", "text"],
  ["png", "image"],
  ["jpg", "image"],
  ["jpeg", "image"],
  ["gif", "image"],
  ["webp", "image"],
  ["svg", "image"],
  ["heic", "image"],
  ["heif", "image"],
]);

export function fileKind(name: string): FileKind {
  const extension = fileExtension(name);
  const known = kindsByExtension.get(extension);
  if (known) return known;
  const format = textFormat(name);
  return format.kind === "plain" ? "other" : format.kind;
}

// Syntax highlighting is skipped for longer texts: the highlighter's time grows with the text
// and the viewer must stay responsive.
export const HIGHLIGHT_LIMIT = 262_144;

export const ZOOM_STEPS = [0.1, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4, 6, 8] as const;
const smallestZoom = ZOOM_STEPS[0];
const largestZoom = ZOOM_STEPS[11];

// The next step up or down from any scale, including the in-between scales that fitting gives.
export function nextZoomStep(current: number, up: boolean): number {
  if (up) return ZOOM_STEPS.find((step) => step > current + 0.001) ?? largestZoom;
  return ZOOM_STEPS.findLast((step) => step < current - 0.001) ?? smallestZoom;
}

export interface Size {
  width: number;
  height: number;
}

// The scale that fits an image in a box; images are never enlarged to fit.
export function fitScale(image: Size, box: Size): number {
  if (image.width <= 0 || image.height <= 0 || box.width <= 0 || box.height <= 0) return 1;
  return Math.min(1, box.width / image.width, box.height / image.height);
}

export type Zoom = { mode: "fit" } | { mode: "fixed"; scale: number };

// An image's zoom after a zoom key; `fitted` is the scale fit mode shows at now.
export function zoomAfter(zoom: Zoom, action: "zoomIn" | "zoomOut" | "fit", fitted: number): Zoom {
  const scale = zoom.mode === "fit" ? fitted : zoom.scale;
  if (action === "fit") return zoom.mode === "fit" ? { mode: "fixed", scale: 1 } : { mode: "fit" };
  return { mode: "fixed", scale: nextZoomStep(scale, action === "zoomIn") };
}

export type ViewerKeyAction = "close" | "previous" | "next" | "zoomIn" | "zoomOut" | "fit";

export interface ViewerKey {
  key: string;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

// The viewer's window-wide keys. The arrows move through the files in reading order, so in a
// right-to-left language the left arrow goes forward.
export function viewerKeyAction(event: ViewerKey, direction: "ltr" | "rtl"): ViewerKeyAction | null {
  if (event.altKey) return null;
  const commandHeld = event.ctrlKey || event.metaKey;
  switch (event.key) {
    case "Escape":
      return commandHeld ? null : "close";
    case "ArrowLeft":
      if (commandHeld) return null;
      return direction === "rtl" ? "next" : "previous";
    case "ArrowRight":
      if (commandHeld) return null;
      return direction === "rtl" ? "previous" : "next";
    case "+":
    case "=":
      return "zoomIn";
    case "-":
    case "_":
      return "zoomOut";
    case "0":
      return "fit";
    default:
      return null;
  }
}

// How the office editor's session request failed, from the answer's status and problem code.
export type EditorErrorKind = "unavailable" | "unsupported" | "tooLarge" | "planRequired" | "forbidden" | "generic";

export function editorErrorKind(status: number | undefined, code?: string | null): EditorErrorKind {
  switch (code) {
    case "editor_unavailable":
      return "unavailable";
    case "editor_unsupported_type":
      return "unsupported";
    case "editor_too_large":
      return "tooLarge";
    case "plan_required":
    case "plan_upgrade_required":
      return "planRequired";
  }
  if (status === 402) return "planRequired";
  if (status === 403 || status === 404) return "forbidden";
  if (status === 503) return "unavailable";
  return "generic";
}

// Where an address in a document points, for the note that replaces a remote image: null for
// the page's own origin and "data:" addresses, else the host (or the scheme, for addresses
// without one); an address that cannot be parsed is named as written.
export function externalHost(address: string, origin: string): string | null {
  let url: URL;
  let own: string;
  try {
    own = new URL(origin).origin;
    url = new URL(address, origin);
  } catch {
    return address;
  }
  if (url.protocol === "data:" || url.origin === own) return null;
  return url.host || url.protocol.replace(/:$/, "");
}

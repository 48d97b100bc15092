import { describe, expect, test } from "vitest";
import {
  CODE_LANGUAGES,
  contentFailureReason,
  editorErrorKind,
  externalHost,
  fileExtension,
  fileKind,
  fitScale,
  nextZoomStep,
  type Preview,
  previewReason,
  textFormat,
  truncationInfo,
  viewerKeyAction,
  viewerKind,
  type Zoom,
  zoomAfter,
  ZOOM_STEPS,
} from "./logic";

test.each([
  ["report.pdf", "pdf", "pdf"],
  ["REPORT.PDF", "pdf", "pdf"],
  ["notes.md", "md", "markdown"],
  ["archive.tar.gz", "gz", "other"],
  [".bashrc", "", "other"],
  [".config.json", "json", "code"],
  ["folder.pdf/readme", "", "other"],
  ["photos/holiday.JPEG", "jpeg", "image"],
  ["trailing.", "", "other"],
  ["no-extension", "", "other"],
  ["قائمة.txt", "txt", "text"],
  ["Dockerfile", "dockerfile", "code"],
  ["src/MAKEFILE", "makefile", "code"],
  ["dockerfile.bak", "bak", "other"],
  ["my-dockerfile", "", "other"],
  ["photo.HEIC", "heic", "image"],
])("%s has extension %j and kind %s", (name, extension, kind) => {
  expect(fileExtension(name)).toBe(extension);
  expect(fileKind(name)).toBe(kind);
});

test.each([
  ["README", { kind: "plain" }],
  [".env", { kind: "plain" }],
  ["notes.MD", { kind: "markdown" }],
  ["page.mdx", { kind: "markdown" }],
  ["Dockerfile", { kind: "code", language: "dockerfile" }],
  ["Makefile", { kind: "code", language: "makefile" }],
  ["rules.mk", { kind: "code", language: "makefile" }],
  ["icon.svg", { kind: "code", language: "xml" }],
  ["main.CPP", { kind: "code", language: "cpp" }],
  ["setup.cfg", { kind: "code", language: "ini" }],
  ["build.gradle", { kind: "code", language: "gradle" }],
  ["schema.proto", { kind: "code", language: "protobuf" }],
  // Names of the table's own object must not pass for languages.
  ["x.constructor", { kind: "plain" }],
  ["x.__proto__", { kind: "plain" }],
  ["x.toString", { kind: "plain" }],
])("%s reads as %j", (name, format) => {
  expect(textFormat(name)).toEqual(format);
});

test("every language of the extension table is one the highlighting part registers", async () => {
  const { knowsLanguage } = await import("./highlight");
  const unknown = [...new Set(Object.values(CODE_LANGUAGES))].filter((language) => !knowsLanguage(language));
  expect(unknown).toEqual([]);
});

describe("viewerKind", () => {
  const ready = { status: "ready", previewUrl: "https://gateway.test/p/1?t=x" } satisfies Preview;
  test.each<[string, Preview, string, unknown]>([
    ["preparing", { status: "preparing" }, "a.pdf", { kind: "preparing" }],
    ["preparing wins over a stale address", { status: "preparing", previewUrl: "x" }, "a.pdf", { kind: "preparing" }],
    ["no preview", { status: "unavailable", reason: "too_large" }, "a.pdf", { kind: "unavailable", reason: "tooLarge" }],
    ["ready without address", { status: "ready", kind: "pdf" }, "a.pdf", { kind: "unavailable", reason: "failed" }],
    ["ready with empty address", { status: "ready", kind: "pdf", previewUrl: "" }, "a.pdf", { kind: "unavailable", reason: "failed" }],
    ["image", { ...ready, kind: "image" }, "a.png", { kind: "image", renderable: false }],
    ["HEIC image", { ...ready, kind: "image" }, "IMG_1.HEIC", { kind: "image", renderable: true }],
    ["HEIF image", { ...ready, kind: "image" }, "b.heif", { kind: "image", renderable: true }],
    ["video", { ...ready, kind: "video" }, "a.webm", { kind: "video" }],
    ["audio", { ...ready, kind: "audio" }, "a.ogg", { kind: "audio" }],
    ["office served as PDF", { ...ready, kind: "office" }, "a.docx", { kind: "pdf" }],
    ["pdf", { ...ready, kind: "pdf" }, "a.pdf", { kind: "pdf" }],
    ["code text", { ...ready, kind: "text" }, "a.rs", { kind: "text", format: { kind: "code", language: "rust" } }],
    ["unknown kind", { ...ready, kind: "hologram" }, "a.x", { kind: "unavailable", reason: "unsupported" }],
    ["no kind", { ...ready }, "a.x", { kind: "unavailable", reason: "unsupported" }],
  ])("%s", (_, preview, name, kind) => {
    expect(viewerKind(preview, name)).toEqual(kind);
  });
});

test.each([
  ["unsupported_type", "unsupported"],
  ["too_large", "tooLarge"],
  ["too_many_blocks", "tooManyBlocks"],
  ["empty", "empty"],
  ["not_entitled", "notEntitled"],
  ["conversion_failed", "conversionFailed"],
  ["conversion_timeout", "conversionTimeout"],
  ["conversion_unavailable", "conversionUnavailable"],
  ["something_new", "failed"],
  ["constructor", "failed"],
  [null, "failed"],
  [undefined, "failed"],
])("service reason %j is shown as %s", (reason, shown) => {
  expect(previewReason(reason)).toBe(shown);
});

test.each<[number | undefined, string | undefined, string]>([
  [415, undefined, "mismatch"],
  [400, "preview_mismatch", "mismatch"],
  [413, undefined, "tooLarge"],
  [401, undefined, "expired"],
  [500, undefined, "failed"],
  [undefined, undefined, "failed"],
])("content failure %s %s is %s", (status, code, reason) => {
  expect(contentFailureReason(status, code)).toBe(reason);
});

test.each<[Preview, unknown]>([
  [{ status: "ready", truncated: true, size: 5_000_000, maxBytes: 1_048_576 }, { shown: 1_048_576, total: 5_000_000 }],
  [{ status: "ready", truncated: true, size: 100, maxBytes: 1_048_576 }, { shown: 100, total: 100 }],
  [{ status: "ready", truncated: false, size: 5_000_000, maxBytes: 1_048_576 }, null],
  [{ status: "ready", size: 5_000_000 }, null],
])("truncation of %j", (preview, info) => {
  expect(truncationInfo(preview)).toEqual(info);
});

describe("zoom", () => {
  test("the steps rise", () => {
    expect([...ZOOM_STEPS].sort((a, b) => a - b)).toEqual([...ZOOM_STEPS]);
  });

  test.each([
    [1, true, 1.25],
    [1, false, 0.75],
    // In-between scales from fitting go to the neighbouring step.
    [0.6, true, 0.75],
    [0.6, false, 0.5],
    // Float noise around a step does not skip or repeat it.
    [0.9999, true, 1.25],
    [1.0004, false, 0.75],
    [8, true, 8],
    [12, true, 8],
    [0.1, false, 0.1],
    [0.01, false, 0.1],
    [0.01, true, 0.1],
  ])("from %f %s goes to %f", (current, up, next) => {
    expect(nextZoomStep(current, up)).toBe(next);
  });

  test.each([
    [{ width: 4000, height: 3000 }, { width: 1000, height: 1000 }, 0.25],
    [{ width: 1000, height: 4000 }, { width: 1000, height: 1000 }, 0.25],
    // Small images are never enlarged.
    [{ width: 100, height: 50 }, { width: 1000, height: 1000 }, 1],
    [{ width: 0, height: 50 }, { width: 1000, height: 1000 }, 1],
    [{ width: 100, height: 50 }, { width: -32, height: 1000 }, 1],
  ])("%j fits %j at %f", (image, box, scale) => {
    expect(fitScale(image, box)).toBe(scale);
  });

  test("fit goes to actual size, then back to fit; steps start from the fitted scale", () => {
    let zoom: Zoom = { mode: "fit" };
    zoom = zoomAfter(zoom, "fit", 0.3);
    expect(zoom).toEqual({ mode: "fixed", scale: 1 });
    expect(zoomAfter(zoom, "fit", 0.3)).toEqual({ mode: "fit" });
    expect(zoomAfter({ mode: "fit" }, "zoomIn", 0.3)).toEqual({ mode: "fixed", scale: 0.5 });
    expect(zoomAfter({ mode: "fixed", scale: 2 }, "zoomOut", 0.3)).toEqual({ mode: "fixed", scale: 1.5 });
  });
});

describe("viewerKeyAction", () => {
  const plain = { altKey: false, ctrlKey: false, metaKey: false };
  test.each<[string, Partial<typeof plain>, "ltr" | "rtl", string | null]>([
    ["ArrowLeft", {}, "ltr", "previous"],
    ["ArrowLeft", {}, "rtl", "next"],
    ["ArrowRight", {}, "ltr", "next"],
    ["ArrowRight", {}, "rtl", "previous"],
    ["ArrowLeft", { ctrlKey: true }, "ltr", null],
    ["ArrowRight", { metaKey: true }, "rtl", null],
    ["ArrowLeft", { altKey: true }, "ltr", null],
    ["Escape", {}, "ltr", "close"],
    ["Escape", { ctrlKey: true }, "ltr", null],
    ["Escape", { altKey: true }, "rtl", null],
    ["+", {}, "ltr", "zoomIn"],
    ["=", {}, "rtl", "zoomIn"],
    ["-", {}, "ltr", "zoomOut"],
    ["_", {}, "ltr", "zoomOut"],
    ["0", {}, "ltr", "fit"],
    ["0", { altKey: true }, "ltr", null],
    ["Enter", {}, "ltr", null],
    ["a", {}, "ltr", null],
  ])("%s %j in %s → %s", (key, modifiers, direction, action) => {
    expect(viewerKeyAction({ key, ...plain, ...modifiers }, direction)).toBe(action);
  });
});

test.each<[number | undefined, string | undefined, string]>([
  [400, "editor_unavailable", "unavailable"],
  [400, "editor_unsupported_type", "unsupported"],
  [413, "editor_too_large", "tooLarge"],
  [403, "plan_required", "planRequired"],
  [403, "plan_upgrade_required", "planRequired"],
  // The code decides before the status.
  [503, "editor_too_large", "tooLarge"],
  [402, undefined, "planRequired"],
  [403, undefined, "forbidden"],
  [404, "something_else", "forbidden"],
  [503, undefined, "unavailable"],
  [500, undefined, "generic"],
  [undefined, undefined, "generic"],
])("editor failure %s %s is %s", (status, code, kind) => {
  expect(editorErrorKind(status, code)).toBe(kind);
});

test.each([
  ["https://images.example.com/a.png", "images.example.com"],
  ["HTTPS://Images.Example.com:8443/a.png", "images.example.com:8443"],
  ["//cdn.example.net/a.png", "cdn.example.net"],
  ["/local/a.png", null],
  ["a.png", null],
  ["http://127.0.0.1:5173/x.png", null],
  ["data:image/png;base64,AAAA", null],
  ["mailto:someone@example.com", "mailto"],
  ["http://[::1", "http://[::1"],
])("the host of %s is %j", (address, host) => {
  expect(externalHost(address, "http://127.0.0.1:5173")).toBe(host);
});

// @vitest-environment jsdom
// The viewer's two costly computations, each against a baseline of the same run:
// - the line comparison of two 1,000-line texts that share no line (the whole 16-bit table is
//   filled and walked), against one pass writing a table of the same size;
// - highlighting a 262,144-character code file (the largest highlighted), against markdown-it
//   rendering a Markdown text of the same size, and the full Markdown path (with the sanitiser).
import { readFileSync } from "node:fs";
import markdownIt from "markdown-it";
import { test } from "vitest";
import { compareTexts, COMPARE_LINE_LIMIT } from "../src/viewer/compare";
import { highlight } from "../src/viewer/highlight";
import { HIGHLIGHT_LIMIT } from "../src/viewer/logic";
import { renderMarkdown } from "../src/viewer/markdown";

const repeatedTo = (text: string, length: number) => text.repeat(Math.ceil(length / text.length)).slice(0, length);
const source = (path: string) => readFileSync(new URL(path, import.meta.url), "utf8");

test(`comparing ${COMPARE_LINE_LIMIT} × ${COMPARE_LINE_LIMIT} differing lines`, async ({ bench }) => {
  const lines = (tag: string) => Array.from({ length: COMPARE_LINE_LIMIT }, (_, index) => `${tag} line ${index} of the text`).join("\n");
  const original = lines("original");
  const copy = lines("copy");
  const cells = (COMPARE_LINE_LIMIT + 1) * (COMPARE_LINE_LIMIT + 1);

  // The tables one comparison allocates, counted by wrapping the typed array it uses.
  const Plain = globalThis.Uint16Array;
  const tables: number[] = [];
  globalThis.Uint16Array = class extends Plain {
    constructor(length: number) {
      super(length);
      tables.push(this.byteLength);
    }
  } as unknown as typeof Uint16Array;
  compareTexts(original, copy);
  globalThis.Uint16Array = Plain;

  let sink = 0;
  const results = await bench.compare(
    bench("one pass over a table of the same size", () => {
      const table = new Uint16Array(cells);
      for (let index = 0; index < cells; index++) table[index] = index & 0x3ff;
      sink += table[cells - 1]!;
    }),
    bench("compareTexts", () => {
      sink += compareTexts(original, copy).lines.length;
    }),
  );
  const baseline = results.get("one pass over a table of the same size").latency.mean;
  const compared = results.get("compareTexts").latency.mean;
  console.log(
    [
      `compareTexts of ${COMPARE_LINE_LIMIT} × ${COMPARE_LINE_LIMIT} differing lines: ${compared.toFixed(2)} ms; one pass over the table: ${baseline.toFixed(2)} ms; ratio ${(compared / baseline).toFixed(2)}`,
      `16-bit tables allocated by one comparison: ${tables.length}, of ${tables.map((bytes) => bytes.toLocaleString("en")).join(", ")} bytes (${sink > 0 ? "used" : "unused"})`,
    ].join("\n"),
  );
});

test(`highlighting ${HIGHLIGHT_LIMIT} characters of code`, async ({ bench }) => {
  const code = repeatedTo(source("../src/viewer/compare.ts"), HIGHLIGHT_LIMIT);
  const markdown = repeatedTo(source("../../../README.md"), HIGHLIGHT_LIMIT);
  const plainRenderer = markdownIt({ html: false, linkify: true, typographer: false });
  const labels = { remoteImage: (host: string) => `Image from ${host} not loaded`, openImage: "Open image" };
  let sink = 0;
  const results = await bench.compare(
    bench("markdown-it, same size", () => {
      sink += plainRenderer.render(markdown).length;
    }),
    bench("renderMarkdown (with the sanitiser), same size", () => {
      sink += renderMarkdown(markdown, labels, "http://127.0.0.1").length;
    }),
    bench("highlight as typescript", () => {
      sink += highlight(code, "typescript").length;
    }),
  );
  const plain = results.get("markdown-it, same size").latency.mean;
  const full = results.get("renderMarkdown (with the sanitiser), same size").latency.mean;
  const highlighted = results.get("highlight as typescript").latency.mean;
  console.log(
    [
      `${HIGHLIGHT_LIMIT} characters: highlight ${highlighted.toFixed(1)} ms, markdown-it ${plain.toFixed(1)} ms, renderMarkdown ${full.toFixed(1)} ms (${sink > 0 ? "used" : "unused"})`,
      `ratio highlight / markdown-it: ${(highlighted / plain).toFixed(2)}; renderMarkdown / markdown-it: ${(full / plain).toFixed(2)}`,
    ].join("\n"),
  );
});

// @vitest-environment jsdom
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { createQueryClient } from "../api/queryClient";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { initLocalization } from "../i18n/localization";
import { HIGHLIGHT_LIMIT, type Preview } from "./logic";
import { loadMarkdown } from "./renderers";
import { TextPreview } from "./TextPreview";

// A gateway on a loopback port: each path answers with its own status, headers and body, and
// every request is recorded.
type Answer = { status?: number; headers?: Record<string, string>; body: string };
const answers = new Map<string, Answer>();
const requested: string[] = [];
let server: Server;
let base: string;

beforeAll(async () => {
  await initLocalization("en");
  server = createServer((request: IncomingMessage, response: ServerResponse) => {
    const path = new URL(request.url ?? "/", "http://x").pathname;
    requested.push(path);
    const answer = answers.get(path) ?? { status: 404, body: "" };
    response.writeHead(answer.status ?? 200, { "Content-Type": "text/plain; charset=utf-8", ...answer.headers });
    response.end(answer.body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

afterEach(async () => {
  cleanup();
  await initLocalization("en");
  answers.clear();
  requested.length = 0;
});

function show(name: string, answer: Answer, preview: Partial<Preview> = {}) {
  const path = `/p/${encodeURIComponent(name)}`;
  answers.set(path, answer);
  const onFailed = vi.fn();
  render(
    <LocaleProvider>
      <QueryClientProvider client={createQueryClient()}>
        <TextPreview preview={{ status: "ready", kind: "text", previewUrl: `${base}${path}?t=token`, ...preview }} name={name} onFailed={onFailed} />
      </QueryClientProvider>
    </LocaleProvider>,
  );
  return onFailed;
}

describe("Markdown", () => {
  test("is rendered by default and switches to its source", async () => {
    show("notes.MD", { body: "# Title\n\nSee [docs](https://example.com) and [bad](javascript:alert(1))." });
    // The first rendering loads the Markdown part, which takes a while on a busy machine.
    const heading = await screen.findByRole("heading", { name: "Title" }, { timeout: 15_000 });
    expect(heading.closest("article")!.getAttribute("dir")).toBe("auto");
    expect(screen.getByRole("link", { name: "docs" }).getAttribute("href")).toBe("https://example.com");
    expect(screen.queryByRole("link", { name: "bad" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Source" }));
    expect(screen.queryByRole("heading")).toBeNull();
    expect(document.querySelector("pre")!.textContent).toContain("# Title");
    fireEvent.click(screen.getByRole("button", { name: "Formatted" }));
    await screen.findByRole("heading", { name: "Title" }, { timeout: 15_000 });
  }, 30_000);

  test("a rendering that finishes after the user switched to the source is not shown", async () => {
    show("late.md", { body: "# Late" });
    const source = await screen.findByRole("button", { name: "Source" });
    fireEvent.click(source);
    // Whatever was under way has finished once the part is loaded and a turn has passed.
    await loadMarkdown();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(document.querySelector("article")).toBeNull();
    expect(document.querySelector("pre")!.textContent).toBe("# Late");
  }, 30_000);

  test("an image is named with its host and an open link, and never requested", async () => {
    show("readme.md", { body: `![pixel](${base}/pixel.png) ![far](https://images.example.com/a.png)` });
    await screen.findByText(/Image from images\.example\.com not loaded/, undefined, { timeout: 15_000 });
    expect(screen.getAllByRole("link", { name: "Open image" }).map((link) => link.getAttribute("href"))).toEqual([
      `${base}/pixel.png`,
      "https://images.example.com/a.png",
    ]);
    expect(document.querySelector("img")).toBeNull();
    expect(requested).toEqual(["/p/readme.md"]);
  }, 30_000);
});

describe("code", () => {
  const code = (length: number) => "let a = 1;\n".repeat(Math.ceil(length / 11)).slice(0, length);

  test("is highlighted up to the limit", async () => {
    show("big.js", { body: code(HIGHLIGHT_LIMIT) });
    await waitFor(() => expect(document.querySelector("code.hljs .hljs-keyword")).not.toBeNull(), { timeout: 20_000 });
    expect(document.querySelector("pre")!.getAttribute("dir")).toBe("ltr");
    expect(document.querySelector("pre")!.textContent).toHaveLength(HIGHLIGHT_LIMIT);
    expect(screen.queryByText(/too large to highlight/)).toBeNull();
  }, 30_000);

  test("past the limit is plain text with a note", async () => {
    show("huge.js", { body: code(300_000) });
    await screen.findByText("This file is too large to highlight, so it is shown as plain text.");
    const shown = document.querySelector("pre")!;
    expect(shown.getAttribute("dir")).toBe("ltr");
    expect(shown.querySelector("span")).toBeNull();
    expect(shown.textContent).toHaveLength(300_000);
  });
});

test("plain text reads in its own direction and carries markup as text", async () => {
  show("README", { body: "<b>not bold</b>\nمرحبا" });
  await screen.findByText(/not bold/);
  const shown = document.querySelector("pre")!;
  expect(shown.getAttribute("dir")).toBe("auto");
  expect(shown.querySelector("b")).toBeNull();
});

test.each([
  ["windows-1256", "This file is stored in windows-1256 and is shown converted."],
  ["UTF-8", null],
  ["us-ascii", null],
])("encoding %s: note %j", async (encoding, note) => {
  show("a.txt", { body: "text", headers: { "X-Preview-Encoding": encoding } });
  await screen.findByText("text");
  if (note) expect(screen.getByText(note)).toBeTruthy();
  else expect(screen.queryByText(/is stored in/)).toBeNull();
});

test("a truncated preview says how much is shown", async () => {
  show("log.txt", { body: "start", headers: { "X-Preview-Truncated": "true" } }, { truncated: true, size: 5 * 1024 * 1024, maxBytes: 1024 * 1024 });
  expect(await screen.findByText("Showing the first 1 MB of 5 MB.")).toBeTruthy();
});

test.each<[string, Answer, string]>([
  ["another kind", { status: 415, body: "" }, "mismatch"],
  ["a mismatch by code", { status: 400, headers: { "Content-Type": "application/json" }, body: '{"code":"preview_mismatch"}' }, "mismatch"],
  ["too large", { status: 413, body: "" }, "tooLarge"],
  ["an expired address", { status: 401, body: "not json" }, "expired"],
  ["a server failure", { status: 500, body: "" }, "failed"],
])("%s fails the viewer with %s", async (_, answer, reason) => {
  const onFailed = show("a.txt", answer);
  await waitFor(() => expect(onFailed).toHaveBeenCalledWith(reason));
  expect(requested).toHaveLength(1);
});

test("in Arabic the notes and the image label are Arabic, with Arabic digits", async () => {
  await initLocalization("ar");
  show("ملاحظات.md", { body: "![x](https://images.example.com/a.png)" }, { truncated: true, size: 5 * 1024 * 1024, maxBytes: 1024 * 1024 });
  expect(await screen.findByText(/لم تُحمَّل صورة من images\.example\.com/, undefined, { timeout: 15_000 })).toBeTruthy();
  expect(screen.getByRole("link", { name: "فتح الصورة" })).toBeTruthy();
  expect(screen.getByText(/يُعرض أول ١ MB من ٥ MB/)).toBeTruthy();
}, 30_000);

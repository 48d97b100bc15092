// The Markdown and highlighting parts in Chromium, under the window's own security policy (read
// from the harness): a hostile document rendered into the page runs nothing, loads nothing from
// anywhere, and breaks no rule of the policy.

import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { buildEntries, CONTENT_TYPES, serveFolder, windowPolicy, type BuiltEntries, type ServedFolder } from "./builtEntries";
import { launchChromium } from "./harness";

type Page = Awaited<ReturnType<Awaited<ReturnType<typeof launchChromium>>["context"]["newPage"]>>;

function listen(server: Server): Promise<string> {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${(server.address() as AddressInfo).port}`)));
}

describe("rendered documents in Chromium under the window's policy", () => {
  let built: BuiltEntries;
  let served: ServedFolder;
  let elsewhere: Server;
  let origin: string;
  let away: string;
  let browser: Awaited<ReturnType<typeof launchChromium>>;
  const entries = { markdown: "", highlight: "" };
  // Every request that reached the other host: each would be a document loading something.
  const fetchedAway: string[] = [];

  beforeAll(async () => {
    const policy = await windowPolicy();
    expect(policy).toContain("default-src 'self'");
    built = await buildEntries("markdown", { markdown: "src/viewer/markdown.ts", highlight: "src/viewer/highlight.ts" });
    entries.markdown = built.entries.markdown!;
    entries.highlight = built.entries.highlight!;

    elsewhere = createServer((request, response) => {
      fetchedAway.push(request.url ?? "");
      response.writeHead(200, { "content-type": "image/png" });
      response.end();
    });
    away = await listen(elsewhere);

    const headers = { "content-security-policy": policy };
    served = await serveFolder(built.folder, headers, (path, response) => {
      if (path !== "/") return false;
      response.writeHead(200, { ...headers, "content-type": CONTENT_TYPES[".html"]! });
      response.end("<!doctype html><title>documents</title><main id=shown></main>");
      return true;
    });
    origin = served.origin;
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await served?.close();
    await new Promise((resolve) => elsewhere?.close(resolve));
    built?.remove();
  });

  async function openPage(): Promise<{ page: Page; violations: string[] }> {
    const page = await browser.context.newPage();
    const violations: string[] = [];
    page.on("console", (message) => {
      if (/Content Security Policy/i.test(message.text())) violations.push(message.text());
    });
    await page.goto(origin + "/");
    await page.evaluate(() => {
      document.addEventListener("securitypolicyviolation", (event) => {
        (window as unknown as { violated?: string[] }).violated ??= [];
        (window as unknown as { violated: string[] }).violated.push(`${event.violatedDirective} ${event.blockedURI}`);
      });
    });
    return { page, violations };
  }

  // Everything a document could try, pointing at the other host.
  const hostile = (host: string) =>
    [
      `# Notes`,
      `![tracker](${host}/markdown-image.png) and ![inline](data:image/svg+xml;base64,PHN2Zy8+)`,
      `[![badge](${host}/badge.png)](${host}/badge-link)`,
      `[run](javascript:window.ran=1) [data](data:text/html,<script>parent.ran=1</script>) <javascript:window.ran=1>`,
      `<img src="${host}/raw-image.png" onerror="window.ran=1">`,
      `<script>window.ran = 1</script>`,
      `<iframe src="${host}/frame"></iframe>`,
      `<svg><image href="${host}/svg-image.png"/><script>window.ran=1</script></svg>`,
      `<style>@import url("${host}/style.css"); body { background: url("${host}/background.png") }</style>`,
      `<link rel="stylesheet" href="${host}/linked.css">`,
      `<video poster="${host}/poster.png" src="${host}/video.webm"></video>`,
      `<form action="${host}/post"><input name=a autofocus onfocus="window.ran=1"></form>`,
      `<div style="background:url(${host}/div.png)">styled</div>`,
      ``,
      `| a | b |`,
      `|:--|--:|`,
      `| <img src="${host}/cell.png"> | [ok](https://example.com) |`,
    ].join("\n");

  test("a hostile Markdown document runs nothing and fetches nothing", async () => {
    const { page, violations } = await openPage();
    fetchedAway.length = 0;
    const outcome = (await page.evaluate(`(async () => {
      const { renderMarkdown } = await import("/assets/${entries.markdown}");
      const labels = { remoteImage: (host) => "Image from " + host + " not loaded", openImage: "Open image" };
      const shown = document.getElementById("shown");
      shown.innerHTML = renderMarkdown(${JSON.stringify(hostile(away))}, labels, location.origin);
      // Long enough for any load the markup asked for to have started.
      await new Promise((resolve) => setTimeout(resolve, 500));
      return {
        ran: window.ran ?? null,
        violated: window.violated ?? [],
        links: [...shown.querySelectorAll("a")].map((link) => [link.textContent, link.getAttribute("href")]),
        notes: [...shown.querySelectorAll(".remote-image")].map((note) => note.textContent),
        styled: [...shown.querySelectorAll("[style]")].length,
        loaders: shown.querySelectorAll("img, image, iframe, video, script, style, link, form, input, svg").length,
      };
    })()`)) as { ran: unknown; violated: string[]; links: string[][]; notes: string[]; styled: number; loaders: number };
    expect(outcome.ran).toBeNull();
    expect(outcome.violated).toEqual([]);
    expect(violations).toEqual([]);
    expect(fetchedAway).toEqual([]);
    expect(outcome.styled).toBe(0);
    expect(outcome.loaders).toBe(0);
    expect(outcome.notes).toEqual([
      `Image from 127.0.0.1:${new URL(away).port} not loaded · Open image`,
      "Image from data:image/svg+xml;base64,PHN2Zy8+ not loaded",
      `Image from 127.0.0.1:${new URL(away).port} not loaded`,
    ]);
    // Only the document's own accepted links, and the one offered to open the first image.
    for (const [, href] of outcome.links) expect(href).toMatch(/^(https?:|mailto:|#)/);
    expect(outcome.links).toContainEqual(["ok", "https://example.com"]);
    await page.close();
  });

  test("highlighted markup is text: nothing runs or loads", async () => {
    const { page, violations } = await openPage();
    fetchedAway.length = 0;
    const outcome = (await page.evaluate(`(async () => {
      const { highlight } = await import("/assets/${entries.highlight}");
      const shown = document.getElementById("shown");
      shown.innerHTML = "<pre><code>" + highlight(${JSON.stringify(hostile(away))}, "xml") + "</code></pre>";
      await new Promise((resolve) => setTimeout(resolve, 500));
      return {
        ran: window.ran ?? null,
        violated: window.violated ?? [],
        elements: [...new Set([...shown.querySelectorAll("*")].map((element) => element.tagName))].sort(),
        same: shown.textContent === ${JSON.stringify(hostile(away))},
      };
    })()`)) as { ran: unknown; violated: string[]; elements: string[]; same: boolean };
    expect(outcome).toEqual({ ran: null, violated: [], elements: ["CODE", "PRE", "SPAN"], same: true });
    expect(violations).toEqual([]);
    expect(fetchedAway).toEqual([]);
    await page.close();
  });
});

// Cold start of the window's page: from navigation to a visible sign-in form, in Debian's Chromium
// through the browser-test harness (the program's own files, policy and native bridge, with the
// headless program and a devservice behind it), against an empty React page built the same way
// (production React, one render) served over loopback HTTP. Every load has the browser's cache
// off, so each is a first visit. Loads run in pairs that alternate which side goes first; the
// figures are the min and median of the per-pair ratios, measured in the same run.
//
// Needs the binaries of build/test (or the DRIVE_* variables of browser/harness.ts); without
// them it says so and measures nothing.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { extname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { build } from "vite";
import { test } from "vitest";
import { harnessBinary, programBinary, startHarness, webDist } from "../browser/harness";

const PAIRS = Number(process.env.DRIVE_BENCH_PAIRS || 7);
const here = fileURLToPath(new URL("..", import.meta.url));
// Inside node_modules so that React resolves from the project, and the web build's digest (which
// skips node_modules) never sees it.
const emptyRoot = join(here, "node_modules", ".bench-empty-react");

// Records, in the page, when `selector` first matches an element with a box, at the next frame
// (so after the layout that shows it), in milliseconds since the navigation started.
const visibleAt = (selector: string) => `(() => {
  const selector = ${JSON.stringify(selector)};
  let seen = false;
  const check = () => {
    if (seen) return;
    const element = document.querySelector(selector);
    if (!element || element.getClientRects().length === 0) return;
    seen = true;
    observer.disconnect();
    requestAnimationFrame(() => { window.__visibleAt = performance.now(); });
  };
  const observer = new MutationObserver(check);
  observer.observe(document, { subtree: true, childList: true, attributes: true });
})();`;

async function buildEmptyReactPage(): Promise<string> {
  rmSync(emptyRoot, { recursive: true, force: true });
  mkdirSync(emptyRoot, { recursive: true });
  writeFileSync(
    join(emptyRoot, "index.html"),
    '<!doctype html><html lang="ar" dir="rtl"><head><meta charset="utf-8"><title>empty</title></head><body><div id="root"></div><script type="module" src="./main.js"></script></body></html>',
  );
  writeFileSync(
    join(emptyRoot, "main.js"),
    'import { createElement } from "react";\nimport { createRoot } from "react-dom/client";\ncreateRoot(document.getElementById("root")).render(createElement("p", { "data-empty": "" }, "\\u200b"));\n',
  );
  await build({ root: emptyRoot, configFile: false, logLevel: "warn", build: { outDir: join(emptyRoot, "dist"), emptyOutDir: true } });
  return join(emptyRoot, "dist");
}

const TYPES: Record<string, string> = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

function serve(folder: string): Promise<{ url: string; server: Server }> {
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://localhost").pathname;
    const file = join(folder, path === "/" ? "index.html" : path);
    if (!file.startsWith(folder) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" });
    response.end(readFileSync(file));
  });
  return new Promise((settle) => server.listen(0, "127.0.0.1", () => {
    const address = server.address();
    settle({ url: `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}/`, server });
  }));
}

// One cold load of `url` until `selector` shows; milliseconds from the navigation's start.
async function coldLoad(newPage: () => Promise<Page>, url: string, selector: string): Promise<number> {
  const page = await newPage();
  try {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
    await page.addInitScript({ content: visibleAt(selector) });
    await page.goto(url, { waitUntil: "commit" });
    const handle = await page.waitForFunction(() => (window as unknown as { __visibleAt?: number }).__visibleAt, undefined, { timeout: 60_000 });
    return (await handle.jsonValue()) as number;
  } finally {
    await page.close();
  }
}

const median = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle]! : (sorted[middle - 1]! + sorted[middle]!) / 2;
};

test("cold start to a visible sign-in form against an empty React page", async () => {
  const missing = [harnessBinary(), programBinary(), join(webDist(), "index.html")].filter((path) => !existsSync(path));
  if (missing.length > 0) {
    console.log(`cold start: not measured, missing ${missing.join(", ")} (build build/test first)`);
    return;
  }
  const emptyDist = await buildEmptyReactPage();
  const { url: emptyUrl, server } = await serve(emptyDist);
  const harness = await startHarness();
  try {
    const newPage = () => harness.context.newPage();
    const app = () => coldLoad(newPage, harness.url + "/", '[data-page="signIn"] input[type="email"]');
    const empty = () => coldLoad(newPage, emptyUrl, "[data-empty]");
    // One load of each first, unmeasured: the browser's process and the program's answers warm up.
    await app();
    await empty();
    const apps: number[] = [];
    const empties: number[] = [];
    const ratios: number[] = [];
    for (let pair = 0; pair < PAIRS; pair += 1) {
      let appTime: number;
      let emptyTime: number;
      if (pair % 2 === 0) {
        appTime = await app();
        emptyTime = await empty();
      } else {
        emptyTime = await empty();
        appTime = await app();
      }
      apps.push(appTime);
      empties.push(emptyTime);
      ratios.push(appTime / emptyTime);
    }
    console.log(
      [
        `cold start, ${PAIRS} pairs, ms from navigation to visible: sign-in form median ${median(apps).toFixed(1)} (min ${Math.min(...apps).toFixed(1)}), empty React page median ${median(empties).toFixed(1)} (min ${Math.min(...empties).toFixed(1)})`,
        `ratio cold_start_sign_in_vs_empty_react min ${Math.min(...ratios).toFixed(2)} median ${median(ratios).toFixed(2)} pairs ${PAIRS}`,
      ].join("\n"),
    );
  } finally {
    await harness.close();
    server.close();
    rmSync(emptyRoot, { recursive: true, force: true });
  }
});

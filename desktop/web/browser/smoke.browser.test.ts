// The web client in Chromium through the browser-test harness: the window's page with the
// window's policy, and the page's bridge to the headless program against a devservice.

import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { startHarness, webDist, type DriveWindow, type Harness } from "./harness";

// The sources a page's "script-src" must list for the built files: one hash per script file, and
// the hash of the entry page's inline script, computed here from the files themselves.
function expectedScriptHashes(dist: string): string[] {
  const hash = (bytes: Buffer | string) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
  const hashes: string[] = [];
  const walk = (folder: string) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.name.endsWith(".js") || entry.name.endsWith(".mjs")) hashes.push(hash(readFileSync(path)));
    }
  };
  walk(dist);
  const page = readFileSync(join(dist, "index.html"), "utf8");
  const inline = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((match) => match[1] ?? "");
  expect(inline).toHaveLength(1);
  hashes.push(hash(inline[0] ?? ""));
  return hashes.sort();
}

function directives(policy: string): Map<string, string[]> {
  const map = new Map<string, string[]>();
  for (const directive of policy.split(";")) {
    const [name, ...sources] = directive.trim().split(/\s+/);
    if (name) map.set(name, sources);
  }
  return map;
}

describe("the web client in Chromium through the harness", () => {
  let harness: Harness;
  beforeAll(async () => {
    harness = await startHarness();
  });
  afterAll(async () => {
    await harness?.close();
  });

  test.each(["/", "/sync", "/INDEX.HTML", "/assets/missing.js"])("%s is the window's entry page under its policy", async (path) => {
    const page = await harness.context.newPage();
    const response = await page.goto(harness.url + path);
    expect(response?.status()).toBe(200);
    const headers = response?.headers() ?? {};
    expect(headers["content-type"]).toMatch(/^text\/html/);
    expect(headers["access-control-allow-origin"]).toBeUndefined();
    expect(await response?.text()).toBe(readFileSync(join(webDist(), "index.html"), "utf8"));

    const policy = directives(headers["content-security-policy"] ?? "");
    const scriptSources = policy.get("script-src") ?? [];
    expect(scriptSources.slice(0, 2)).toEqual(["'self'", "'wasm-unsafe-eval'"]);
    expect(scriptSources.slice(2).sort()).toEqual(expectedScriptHashes(webDist()));
    expect(policy.get("default-src")).toEqual(["'self'"]);
    expect(policy.get("object-src")).toEqual(["'none'"]);
    expect(policy.get("frame-ancestors")).toEqual(["'none'"]);
    expect(policy.size).toBe(14);
    await page.close();
  });

  test("the hashed theme script runs before the page; an unhashed inline script and eval are refused", async () => {
    const page = await harness.newPage("/", `localStorage.setItem("drive.theme", "dark");`);
    const state = await page.evaluate(() => ({
      dark: document.documentElement.classList.contains("dark"),
      scheme: document.documentElement.style.colorScheme,
    }));
    expect(state).toEqual({ dark: true, scheme: "dark" });

    const refused = await page.evaluate(
      () =>
        new Promise<{ ran: boolean; violated: string; evaluated: string }>((settle) => {
          const flags = window as unknown as { inlineRan?: boolean };
          document.addEventListener("securitypolicyviolation", (event) => {
            let evaluated: string;
            try {
              evaluated = String(eval("1 + 1"));
            } catch (error) {
              evaluated = (error as Error).name;
            }
            settle({ ran: flags.inlineRan === true, violated: event.effectiveDirective, evaluated });
          }, { once: true });
          const script = document.createElement("script");
          script.textContent = "window.inlineRan = true;";
          document.head.append(script);
        }),
    );
    expect(refused).toEqual({ ran: false, violated: "script-src-elem", evaluated: "EvalError" });
    await page.close();
  });

  test("the page's calls reach the headless program and the access tables as in the window", async () => {
    const page = await harness.newPage();
    const outcomes = await page.evaluate(async () => {
      const drive = (window as unknown as DriveWindow).__drive;
      if (!drive) return null;
      const settle = (promise: Promise<unknown>) =>
        promise.then(
          (value) => ({ ok: true, value }),
          (error: unknown) => ({ ok: false, value: error }),
        );
      return {
        session: await settle(drive.invoke("session_has")),
        version: await settle(drive.invoke("plugin:app|version")),
        notify: await settle(drive.invoke("plugin:notification|notify", { title: "x" })),
        caseDiffers: await settle(drive.invoke("plugin:App|version")),
        unknown: await settle(drive.invoke("foo")),
        file: await settle(drive.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" })),
      };
    });
    expect(outcomes).toEqual({
      session: { ok: true, value: false },
      version: { ok: true, value: "0.1.0" },
      notify: { ok: false, value: "Command plugin:notification|notify not allowed by ACL" },
      caseDiffers: { ok: false, value: "Command plugin:App|version not allowed by ACL" },
      unknown: { ok: false, value: "Command foo not found" },
      file: { ok: false, value: "Not allowed to open url file:///etc/passwd" },
    });
    expect(harness.opened()).toEqual([]);
    await page.close();
  });

  test("events the page listens to arrive, and a new-window link goes to the system's handler", async () => {
    const page = await harness.newPage();
    type Waiting = { navigated?: Promise<unknown> };
    await page.evaluate(async () => {
      const drive = (window as unknown as DriveWindow).__drive;
      const waiting = window as unknown as Waiting;
      // The page's own start-up has calls in flight too, so the answer to this subscription
      // cannot be told from theirs: the tray's request is sent again until the event has come.
      waiting.navigated = new Promise((arrived) => {
        drive?.listen("app://navigate", (event) => arrived(event.payload));
      });
    });
    const arrived = () =>
      page.evaluate(() =>
        Promise.race([(window as unknown as Waiting).navigated, new Promise((later) => setTimeout(() => later(null), 1000))]),
      );
    let navigated: unknown = null;
    for (let attempt = 0; attempt < 30 && navigated === null; attempt++) {
      harness.sendProgramLine("menu choose");
      navigated = await arrived();
    }
    expect(navigated).toEqual({ route: "chooseSync" });

    await page.evaluate(() => {
      const link = document.createElement("a");
      link.href = "https://example.test/help?x=1";
      link.target = "_blank";
      link.textContent = "help";
      link.id = "help";
      document.body.append(link);
    });
    const pagesBefore = harness.context.pages().length;
    await page.click("#help");
    await harness.waitForLine((line) => line.startsWith("open "));
    expect(harness.opened()).toEqual(["https://example.test/help?x=1"]);
    // The click opened nothing in the browser itself.
    expect(harness.context.pages()).toHaveLength(pagesBefore);
    await page.close();
  });
});

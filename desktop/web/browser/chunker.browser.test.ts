// The chunking worker in Chromium: the bundler's build of the Chunker, its module worker and the
// chunk module, served under the window's own security policy (read from the harness), cutting
// files as the native core does.

import { afterAll, beforeAll, describe, expect, test } from "vitest";
import nativeManifests from "../src/upload/testdata/nativeManifests.json";
import { splitmixBytes } from "../src/upload/testContent";
import { buildEntries, CONTENT_TYPES, serveFolder, windowPolicy, type BuiltEntries, type ServedFolder } from "./builtEntries";
import { launchChromium } from "./harness";

type Page = Awaited<ReturnType<Awaited<ReturnType<typeof launchChromium>>["context"]["newPage"]>>;

describe("the Chunker in Chromium under the window's policy", () => {
  let built: BuiltEntries;
  let served: ServedFolder;
  let origin: string;
  let browser: Awaited<ReturnType<typeof launchChromium>>;
  let entry: string;
  const content = splitmixBytes(2 * 4194304 + 1);

  beforeAll(async () => {
    const policy = await windowPolicy();
    expect(policy).toContain("'wasm-unsafe-eval'");
    built = await buildEntries("chunker", { chunker: "src/upload/chunker.ts" });
    entry = built.entries.chunker!;
    served = await serveFolder(built.folder, { "content-security-policy": policy }, (path, response) => {
      if (path === "/content.bin") {
        response.writeHead(200, { "content-type": "application/octet-stream" });
        response.end(content);
        return true;
      }
      if (path !== "/") return false;
      response.writeHead(200, { "content-security-policy": policy, "content-type": CONTENT_TYPES[".html"]! });
      response.end("<!doctype html><title>chunker</title>");
      return true;
    });
    origin = served.origin;
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await served?.close();
    built?.remove();
  });

  async function openPage(): Promise<{ page: Page; violations: string[] }> {
    const page = await browser.context.newPage();
    const violations: string[] = [];
    page.on("console", (message) => {
      if (/Content Security Policy/i.test(message.text())) violations.push(message.text());
    });
    await page.goto(origin + "/");
    return { page, violations };
  }

  test("cuts an 8 MiB file and a file with a repeated block as the native core does", async () => {
    const { page, violations } = await openPage();
    // Given as text: the page imports the built module itself, untouched by the test's bundler.
    const results = await page.evaluate(`(async () => {
      const { createWorkerChunker } = await import("/assets/${entry}");
      const chunker = createWorkerChunker();
      const file = new File([await (await fetch("/content.bin")).blob()], "content.bin");
      const zeros = new Blob([new Uint8Array(10485760)]);
      // All at once: the worker takes them one after the other.
      const answers = await Promise.all([chunker.chunk(file), chunker.chunk(zeros), chunker.chunk(new Blob([]))]);
      chunker.dispose();
      return answers;
    })()`);
    expect(results).toEqual([
      nativeManifests["twice the maximum + 1"],
      nativeManifests["10 MiB of zeros"],
      nativeManifests["empty"],
    ]);
    expect(violations).toEqual([]);
    await page.close();
  });

  test("a request the module cannot read fails with the module's message, and the worker goes on", async () => {
    const { page } = await openPage();
    const outcome = (await page.evaluate(`(async () => {
      const { createWorkerChunker } = await import("/assets/${entry}");
      const chunker = createWorkerChunker();
      // Something that is no Blob has no length the module can take.
      const failure = await chunker.chunk({}).then(() => "no failure", (error) => error.message);
      const after = await chunker.chunk(new Blob([new Uint8Array(1000)]));
      chunker.dispose();
      return { failure, size: after.size };
    })()`)) as { failure: string; size: number };
    expect(outcome.failure).toBe("the file's length is out of range");
    expect(outcome.size).toBe(1000);
    await page.close();
  });

  test("a worker that fails fails both waiting files, and the next chunk starts a new worker", async () => {
    const { page } = await openPage();
    const outcome = (await page.evaluate(`(async () => {
      const { createWorkerChunker, startChunkWorker } = await import("/assets/${entry}");
      let started = 0;
      // The first worker's script is missing: its error event is the platform's own.
      const chunker = createWorkerChunker(() =>
        started++ === 0 ? new Worker("/assets/missing-worker.js", { type: "module", name: "drive-core" }) : startChunkWorker(),
      );
      const failures = await Promise.all(
        [new Blob([new Uint8Array(10)]), new Blob([new Uint8Array(20)])].map((file) =>
          chunker.chunk(file).then(() => "no failure", (error) => error.message),
        ),
      );
      const after = await chunker.chunk(new Blob([new Uint8Array(30)]));
      chunker.dispose();
      return { failures, size: after.size, started };
    })()`)) as { failures: string[]; size: number; started: number };
    // A script that fails to load raises an error event without a message.
    expect(outcome.failures).toEqual(["drive-core worker failed", "drive-core worker failed"]);
    expect(outcome).toMatchObject({ size: 30, started: 2 });
    await page.close();
  });
});

import { afterEach, describe, expect, test, vi } from "vitest";
import { createTypedClient } from "../api/client";
import { DriveError } from "../api/driveError";
import type { Chunker } from "./chunker";
import type { ChunkedFile } from "./chunkModule";
import { runPool, uploadFile, type UploadProgress } from "./uploadFile";

const A = "a".repeat(64);
const B = "b".repeat(64);
const C = "c".repeat(64);
const gatewayUrl = "http://127.0.0.2:9000";
const NS = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";

type Answer = { status: number; body?: unknown };
type Call = { method: string; path: string; body: unknown; headers: Headers };

// A service whose answers are scripted per route, in order (the last one repeats).
function service(routes: { missing?: Answer[]; commit?: Answer[]; put?: (Answer | "network")[] }) {
  const calls: Call[] = [];
  const next = <T>(list: T[] | undefined, fallback: T): T => (list && list.length > 1 ? list.shift()! : (list?.[0] ?? fallback));
  let session = 0;
  const respond = ({ status, body }: Answer) =>
    new Response(body === undefined ? null : JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
  const api = createTypedClient({
    baseUrl: "http://127.0.0.1:8787",
    fetch: async (request) => {
      const path = new URL(request.url).pathname;
      const body = await request.json().catch(() => undefined);
      calls.push({ method: request.method, path, body, headers: request.headers });
      if (path.endsWith("/blocks/missing")) {
        session += 1;
        const answer = next(routes.missing, { status: 200, body: { missing: [A, B, C] } });
        if (answer.status !== 200) return respond(answer);
        return respond({
          status: 200,
          body: { gatewayUrl, transferToken: "token-" + session, uploadSessionId: "session-" + session, ...(answer.body as object) },
        });
      }
      return respond(next(routes.commit, { status: 200, body: { id: "node", kind: "file" } }));
    },
  });
  const fetcher = vi.fn(async (url: string | URL | Request, init?: RequestInit) => {
    calls.push({ method: init?.method ?? "GET", path: String(url), body: init?.body, headers: new Headers(init?.headers) });
    const answer = next(routes.put, { status: 201 });
    if (answer === "network") throw new TypeError("Failed to fetch");
    return new Response(null, { status: answer.status });
  });
  return { api, fetcher: fetcher as unknown as typeof fetch, calls };
}

function chunkerOf(result: ChunkedFile): Chunker {
  return { chunk: vi.fn(async () => result), blockHash: vi.fn(), dispose: vi.fn() };
}

const threeBlocks: ChunkedFile = {
  contentHash: "f".repeat(64),
  size: 600,
  blocks: [
    { hash: A, offset: 0, size: 100 },
    { hash: B, offset: 100, size: 200 },
    { hash: C, offset: 300, size: 300 },
  ],
};

async function run(result: ChunkedFile, routes: Parameters<typeof service>[0], options: { target?: { nodeId: string; baseRevisionId: string | null }; signal?: AbortSignal } = {}) {
  const { api, fetcher, calls } = service(routes);
  const progress: UploadProgress[] = [];
  const outcome = uploadFile({
    api,
    chunker: chunkerOf(result),
    namespaceId: NS,
    parentId: "parent",
    file: new File([new Uint8Array(result.size)], "report.pdf", { type: "application/pdf" }),
    signal: options.signal ?? new AbortController().signal,
    onProgress: (step) => progress.push(step),
    target: options.target,
    fetcher,
  }).then(
    (node) => ({ node }),
    (error: unknown) => ({ error }),
  );
  return { outcome, calls, progress };
}

const queries = (calls: Call[]) => calls.filter((call) => call.path.endsWith("/blocks/missing"));
const puts = (calls: Call[]) => calls.filter((call) => call.method === "PUT");
const commits = (calls: Call[]) => calls.filter((call) => call.path.endsWith("/revisions"));

afterEach(() => {
  vi.useRealTimers();
});

describe("uploadFile", () => {
  test("an empty file: an empty query, no PUT, a commit with no blocks", async () => {
    const empty = { contentHash: "e".repeat(64), size: 0, blocks: [] };
    const { outcome, calls, progress } = await run(empty, { missing: [{ status: 200, body: { missing: [] } }] });
    expect(await outcome).toEqual({ node: { id: "node", kind: "file" } });
    expect(queries(calls)[0]?.body).toEqual({ blocks: [], targetId: "parent", name: "report.pdf", size: 0 });
    expect(puts(calls)).toEqual([]);
    const commit = commits(calls)[0]?.body as Record<string, unknown>;
    expect(Object.keys(commit)).toEqual([
      "revisionId", "uploadSessionId", "nodeId", "parentId", "name", "baseRevisionId", "size", "contentHash", "mimeType", "blocks",
    ]);
    expect(commit).toMatchObject({ uploadSessionId: "session-1", parentId: "parent", name: "report.pdf", baseRevisionId: null, size: 0, mimeType: "application/pdf", blocks: [] });
    expect(progress).toEqual([
      { phase: "hashing", sent: 0 },
      { phase: "uploading", sent: 0 },
      { phase: "committing", sent: 0 },
    ]);
  });

  test("blocks the service has count as sent; only the missing ones move, each once, with the token", async () => {
    const repeated: ChunkedFile = { ...threeBlocks, blocks: [...threeBlocks.blocks, { hash: A, offset: 600, size: 100 }], size: 700 };
    const { outcome, calls, progress } = await run(repeated, { missing: [{ status: 200, body: { missing: [A, "d".repeat(64)] } }] });
    expect(await outcome).toHaveProperty("node");
    expect((queries(calls)[0]?.body as { blocks: unknown }).blocks).toEqual([
      { hash: A, size: 100 },
      { hash: B, size: 200 },
      { hash: C, size: 300 },
    ]);
    expect(puts(calls).map((call) => call.path)).toEqual([`${gatewayUrl}/v1/blocks/${NS}/${A}`]);
    expect(puts(calls)[0]?.headers.get("authorization")).toBe("Bearer token-1");
    expect(puts(calls)[0]?.headers.get("content-type")).toBe("application/octet-stream");
    expect((puts(calls)[0]?.body as Blob).size).toBe(100);
    expect((commits(calls)[0]?.body as { blocks: string[] }).blocks).toEqual([A, B, C, A]);
    expect(progress.filter((step) => step.phase === "uploading").map((step) => step.sent)).toEqual([600, 700]);
  });

  test("a new revision of an existing file names it as the target and sends no name", async () => {
    const target = { nodeId: "file-1", baseRevisionId: "rev-1" };
    const { outcome, calls } = await run(threeBlocks, { missing: [{ status: 200, body: { missing: [] } }] }, { target });
    expect(await outcome).toHaveProperty("node");
    expect(queries(calls)[0]?.body).toEqual({ blocks: expect.any(Array), targetId: "file-1" });
    expect(commits(calls)[0]?.body).toMatchObject({ nodeId: "file-1", baseRevisionId: "rev-1" });
  });

  test.each([
    ["a gateway 409 once", { put: [{ status: 409 }, { status: 201 }] }, 2, undefined],
    ["a commit retry_upload once", { commit: [{ status: 409, body: { code: "retry_upload" } }, { status: 200, body: { id: "node" } }] }, 2, undefined],
    ["a gateway 409 in every pass", { put: [{ status: 409 }] }, 3, "errors.generic"],
  ])("%s: a new query and session per pass, at most three", async (_name, routes, passes, key) => {
    const { outcome, calls } = await run(threeBlocks, { missing: [{ status: 200, body: { missing: [A] } }], ...routes });
    const result = await outcome;
    expect(queries(calls)).toHaveLength(passes);
    if (key) expect(result).toEqual({ error: expect.objectContaining({ key, status: 409 }) });
    else expect(result).toHaveProperty("node");
  });

  test.each([
    ["a file holds the name", [{ status: 409, body: { code: "name_taken", current: { id: "existing", kind: "file", revision: { id: "rev-9" } } } }, { status: 200, body: { id: "existing" } }], undefined],
    ["a folder holds the name", [{ status: 409, body: { code: "name_taken", current: { id: "folder", kind: "folder" } } }], "errors.nameTaken"],
    ["three 409 answers", [{ status: 409, body: { code: "name_taken", current: { id: "existing", kind: "file" } } }], "errors.versionMismatch"],
    ["a 507", [{ status: 507, body: { code: "quota_exceeded" } }], "errors.quotaExceeded"],
  ])("commit: %s", async (_name, commit, key) => {
    const { outcome, calls } = await run(threeBlocks, { missing: [{ status: 200, body: { missing: [] } }], commit });
    const result = await outcome;
    if (key) {
      expect(result).toEqual({ error: expect.objectContaining({ key }) });
      return;
    }
    expect(result).toEqual({ node: { id: "existing" } });
    const [first, second] = commits(calls).map((call) => call.body as Record<string, unknown>);
    expect(second).toMatchObject({ nodeId: "existing", baseRevisionId: "rev-9" });
    expect(second?.revisionId).not.toBe(first?.revisionId);
  });

  test.each([
    ["no missing list", { missing: "all" }],
    ["a gateway that is no web address", { missing: [A], gatewayUrl: "javascript:alert(1)" }],
    ["no transfer token", { missing: [A], transferToken: 7 }],
  ])("an upload plan with %s is refused before any block moves", async (_name, body) => {
    const { outcome, calls } = await run(threeBlocks, { missing: [{ status: 200, body }] });
    expect(await outcome).toEqual({ error: expect.objectContaining({ key: "errors.generic" }) });
    expect(puts(calls)).toEqual([]);
  });

  test("a refusal of the missing-block query fails before any block moves, with its problem", async () => {
    const refusal = { code: "file_type_blocked", extension: "exe" };
    const { outcome, calls } = await run(threeBlocks, { missing: [{ status: 403, body: refusal }] });
    const { error } = (await outcome) as { error: DriveError };
    expect(error).toBeInstanceOf(DriveError);
    expect(error.problem).toEqual(refusal);
    expect(puts(calls)).toEqual([]);
  });

  test.each([
    ["503 three times, then stored", [{ status: 503 }, { status: 503 }, { status: 503 }, { status: 201 }], [1000, 2000, 4000], undefined],
    ["no connection four times", ["network", "network", "network", "network"], [1000, 2000, 4000], "errors.network"],
    ["500 four times", [{ status: 500 }], [1000, 2000, 4000], "errors.generic"],
    ["403 at once", [{ status: 403 }], [], "errors.forbidden"],
  ] as const)("a block PUT with %s", async (_name, put, waits, key) => {
    vi.useFakeTimers();
    const delays: number[] = [];
    const realSetTimeout = globalThis.setTimeout;
    vi.spyOn(globalThis, "setTimeout").mockImplementation(((callback: () => void, ms?: number) => {
      delays.push(ms ?? 0);
      return realSetTimeout(callback, 0);
    }) as typeof setTimeout);
    const { outcome } = await run(threeBlocks, { missing: [{ status: 200, body: { missing: [A] } }], put: [...put] });
    await vi.runAllTimersAsync();
    const result = await outcome;
    expect(delays).toEqual(waits);
    if (key) expect(result).toEqual({ error: expect.objectContaining({ key }) });
    else expect(result).toHaveProperty("node");
  });

  test("a cancel during a wait ends the upload with the abort error at once", async () => {
    const controller = new AbortController();
    const { outcome, calls } = await run(threeBlocks, { missing: [{ status: 200, body: { missing: [A] } }], put: [{ status: 503 }] }, { signal: controller.signal });
    await vi.waitFor(() => expect(puts(calls)).toHaveLength(1));
    controller.abort();
    const { error } = (await outcome) as { error: DOMException };
    expect(error.name).toBe("AbortError");
    expect(puts(calls)).toHaveLength(1);
    expect(commits(calls)).toEqual([]);
  });
});

describe("runPool", () => {
  test("runs at most n at once, and takes no new item after a failure", async () => {
    let running = 0;
    let most = 0;
    const started: number[] = [];
    const failure = runPool([1, 2, 3, 4, 5, 6, 7, 8], 4, async (item) => {
      started.push(item);
      running += 1;
      most = Math.max(most, running);
      await new Promise((resolve) => setTimeout(resolve, item === 2 ? 1 : 20));
      running -= 1;
      if (item === 2) throw new Error("block 2 failed");
    });
    await expect(failure).rejects.toThrow("block 2 failed");
    expect(most).toBe(4);
    expect(started).toEqual([1, 2, 3, 4]);
  });

  test("an empty list completes at once", async () => {
    await expect(runPool([], 4, async () => undefined)).resolves.toBeUndefined();
  });
});

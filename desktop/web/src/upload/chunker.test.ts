import { beforeAll, describe, expect, test, vi } from "vitest";
import { type ChunkWorker, createWorkerChunker } from "./chunker";
import { loadChunkModule } from "./chunkModule";
import { createChunkWorkerHost } from "./chunkWorkerHost";
import type { ChunkReply, ChunkRequest } from "./protocol";
import nativeManifests from "./testdata/nativeManifests.json";
import { chunkModuleBytes, MemoryBlob, MemoryReader, splitmixBytes } from "./testContent";

// Megabytes of content are made and chunked here; a machine busy with a parallel build is slow at it.
vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });

let moduleBytes: Uint8Array<ArrayBuffer>;
let module: WebAssembly.Module;
let small: Blob;
let large: Blob;
beforeAll(async () => {
  moduleBytes = chunkModuleBytes();
  module = await WebAssembly.compile(moduleBytes);
  const bytes = splitmixBytes(2 * 4194304 + 1);
  small = new MemoryBlob(bytes.subarray(0, 102400)).asBlob();
  large = new MemoryBlob(bytes).asBlob();
});

// The worker's own request handling with the real module, run on this thread; only the thread
// and its message passing are stood in for. Events can be raised as a crashing worker would.
class InProcessWorker implements ChunkWorker {
  posted: ChunkRequest[] = [];
  terminated = false;
  private listeners = new Map<string, ((event: never) => void)[]>();
  private host = createChunkWorkerHost(async () => module, () => new MemoryReader());

  postMessage(request: ChunkRequest): void {
    this.posted.push(request);
    void this.host.handle(request).then((reply) => this.reply(reply));
  }
  terminate(): void {
    this.terminated = true;
  }
  addEventListener(type: string, listener: (event: never) => void): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  reply(data: ChunkReply | { id: number; ok: boolean }): void {
    if (!this.terminated) this.raise("message", { data });
  }
  raise(type: string, event: object): void {
    for (const listener of this.listeners.get(type) ?? []) listener(event as never);
  }
}

function chunkerWithWorkers() {
  const workers: InProcessWorker[] = [];
  const chunker = createWorkerChunker(() => {
    const worker = new InProcessWorker();
    workers.push(worker);
    return worker;
  });
  return { chunker, workers };
}

const expected = nativeManifests as Record<string, unknown>;

describe("createWorkerChunker", () => {
  test("numbers requests from 0 on one worker and settles each by its own reply", async () => {
    const { chunker, workers } = chunkerWithWorkers();
    const results = await Promise.all([chunker.chunk(large), chunker.chunk(small), chunker.chunk(small)]);
    expect(results).toEqual([expected["twice the maximum + 1"], expected["100 KiB"], expected["100 KiB"]]);
    expect(workers).toHaveLength(1);
    expect(workers[0]?.posted.map((request) => request.id)).toEqual([0, 1, 2]);
    expect(workers[0]?.posted[0]?.file).toBe(large);
  });

  test("rejects with the worker's error text and ignores replies nobody waits for", async () => {
    const { chunker, workers } = chunkerWithWorkers();
    const unreadable = {
      size: 10,
      slice: () => {
        throw new DOMException("The file changed on disk", "NotReadableError");
      },
    } as unknown as Blob;
    await expect(chunker.chunk(unreadable)).rejects.toThrow(/^The file changed on disk$/);
    workers[0]?.reply({ id: 0, ok: true });
    workers[0]?.reply({ id: 99, ok: false });
    await expect(chunker.chunk(small)).resolves.toEqual(expected["100 KiB"]);
  });

  test.each([
    ["an error event with a message", "error", { message: "out of memory" }, "out of memory"],
    ["an error event without one", "error", { message: "" }, "drive-core worker failed"],
    ["a reply that cannot be read", "messageerror", {}, "drive-core worker message could not be read"],
  ])("%s fails every pending request, and the next chunk starts a new worker", async (_name, type, event, message) => {
    const { chunker, workers } = chunkerWithWorkers();
    const first = chunker.chunk(large);
    const second = chunker.chunk(small);
    const preventDefault = vi.fn();
    workers[0]?.raise(type, { ...event, preventDefault });
    await expect(first).rejects.toThrow(message);
    await expect(second).rejects.toThrow(message);
    expect(workers[0]?.terminated).toBe(true);
    if (type === "error") expect(preventDefault).toHaveBeenCalled();

    await expect(chunker.chunk(small)).resolves.toEqual(expected["100 KiB"]);
    expect(workers).toHaveLength(2);
    expect(workers[1]?.posted.map((request) => request.id)).toEqual([2]);
  });

  test("dispose stops the worker and rejects what is pending", async () => {
    const { chunker, workers } = chunkerWithWorkers();
    const pending = [chunker.chunk(large), chunker.chunk(small)];
    chunker.dispose();
    for (const request of pending) await expect(request).rejects.toThrow(/^drive-core chunker disposed$/);
    expect(workers[0]?.terminated).toBe(true);
    chunker.dispose();
  });
});

describe("the chunking worker's request handling", () => {
  test("keeps a loaded module, forgets a failed load, and answers in order", async () => {
    const load = vi
      .fn<() => Promise<WebAssembly.Module>>()
      .mockRejectedValueOnce(new Error("drive-core module could not be loaded (status 503)"))
      .mockResolvedValue(module);
    const host = createChunkWorkerHost(load, () => new MemoryReader());
    expect(await host.handle({ id: 0, file: small })).toEqual({
      id: 0,
      ok: false,
      error: "drive-core module could not be loaded (status 503)",
    });
    const answered: number[] = [];
    const replies = [1, 2, 3].map((id) =>
      host.handle({ id, file: id === 1 ? large : small }).then((reply) => {
        answered.push(reply.id);
        return reply;
      }),
    );
    expect((await Promise.all(replies)).map((reply) => reply.ok)).toEqual([true, true, true]);
    expect(answered).toEqual([1, 2, 3]);
    expect(load).toHaveBeenCalledTimes(2);
  });

  test("a failure that is no error object is passed on as its text", async () => {
    const host = createChunkWorkerHost(() => Promise.reject("no module"), () => new MemoryReader());
    expect(await host.handle({ id: 4, file: small })).toEqual({ id: 4, ok: false, error: "no module" });
  });

  test.each([
    ["application/wasm", 200, true],
    ["application/octet-stream", 200, true],
    ["application/wasm", 404, false],
  ])("loads a module served as %s with status %d", async (type, status, loads) => {
    const fetcher = vi.fn(async () => new Response(moduleBytes, { status, headers: { "content-type": type } }));
    const loading = loadChunkModule("/assets/drive-core.wasm", fetcher as unknown as typeof fetch);
    if (loads) expect(WebAssembly.Module.exports(await loading).map((entry) => entry.name)).toContain("chunkBlob");
    else await expect(loading).rejects.toThrow(`status ${status}`);
    expect(fetcher).toHaveBeenCalledWith("/assets/drive-core.wasm");
  });
});

// The page's side of the chunking worker: ids, pending requests and what a worker's failure does
// to them.
import type { ChunkedFile } from "./chunkModule";
import { chunkWorkerName, type ChunkReply, type ChunkRequest } from "./protocol";

export type { BlockRef, ChunkedFile } from "./chunkModule";

export type Chunker = {
  /** Cuts and hashes the file off the page's thread; rejects with the worker's error text. */
  chunk(file: Blob): Promise<ChunkedFile>;
  /** BLAKE3 of a Blob's bytes off the page's thread, 64 lowercase hexadecimal digits. */
  blockHash(block: Blob): Promise<string>;
  /** Stops the worker and rejects every pending request. */
  dispose(): void;
};

/** What the Chunker needs of a worker. */
export type ChunkWorker = {
  postMessage(message: ChunkRequest): void;
  terminate(): void;
  addEventListener(type: "message", listener: (event: MessageEvent<ChunkReply>) => void): void;
  addEventListener(type: "error", listener: (event: ErrorEvent) => void): void;
  addEventListener(type: "messageerror", listener: (event: MessageEvent) => void): void;
};

export const chunkerDisposedMessage = "drive-core chunker disposed";
export const workerFailedMessage = "drive-core worker failed";
export const unreadableReplyMessage = "drive-core worker message could not be read";

export function startChunkWorker(): ChunkWorker {
  return new Worker(new URL("./chunkWorker.ts", import.meta.url), { type: "module", name: chunkWorkerName });
}

type Pending = { resolve(result: ChunkedFile | string): void; reject(error: Error): void };

/** The Chunker over one worker, started on the first `chunk` and again after a failure. */
export function createWorkerChunker(start: () => ChunkWorker = startChunkWorker): Chunker {
  let worker: ChunkWorker | undefined;
  let nextId = 0;
  const pending = new Map<number, Pending>();

  const failAll = (message: string) => {
    const waiting = [...pending.values()];
    pending.clear();
    for (const request of waiting) request.reject(new Error(message));
  };

  // A worker that failed is ended and forgotten; late events of a forgotten worker change nothing.
  const stop = (failed: ChunkWorker, message: string) => {
    if (worker !== failed) return;
    worker = undefined;
    failed.terminate();
    failAll(message);
  };

  const running = (): ChunkWorker => {
    if (worker) return worker;
    const started = start();
    worker = started;
    started.addEventListener("message", (event) => {
      if (worker !== started) return;
      const reply = event.data;
      const request = pending.get(reply?.id);
      if (!request) return;
      pending.delete(reply.id);
      if (reply.ok) request.resolve(reply.result);
      else request.reject(new Error(reply.error));
    });
    started.addEventListener("error", (event) => {
      event.preventDefault();
      stop(started, event.message || workerFailedMessage);
    });
    started.addEventListener("messageerror", () => stop(started, unreadableReplyMessage));
    return started;
  };

  const request = (file: Blob, op: "chunk" | "blockHash"): Promise<ChunkedFile | string> => {
    const id = nextId++;
    return new Promise<ChunkedFile | string>((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        running().postMessage(op === "chunk" ? { id, file } : { id, file, op });
      } catch (error) {
        pending.delete(id);
        reject(error instanceof Error ? error : new Error(String(error)));
      }
    });
  };

  return {
    chunk: (file) => request(file, "chunk") as Promise<ChunkedFile>,
    blockHash: (block) => request(block, "blockHash") as Promise<string>,
    dispose() {
      const current = worker;
      worker = undefined;
      current?.terminate();
      failAll(chunkerDisposedMessage);
    },
  };
}

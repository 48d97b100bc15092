// The platform record's chunker is the upload pipeline's worker-backed one; the record only names
// its shape.
import type { Chunker } from "../upload/chunker";

export type { BlockRef, ChunkedFile, Chunker } from "../upload/chunker";
export { createWorkerChunker } from "../upload/chunker";

// For records made where no worker can run (tests, pages outside the window): a chunk request
// fails plainly rather than producing blocks that would not match the native side's.
export function createUnavailableChunker(): Chunker {
  return {
    chunk: () => Promise.reject(new Error("the chunker is not available in this build")),
    blockHash: () => Promise.reject(new Error("the chunker is not available in this build")),
    dispose: () => undefined,
  };
}

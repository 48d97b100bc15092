import type { ChunkedFile } from "./chunkModule";

/** The name the chunking worker is started with. */
export const chunkWorkerName = "drive-core";

/**
 * Sent to the worker: `id` is unique per Chunker, counting up from 0. `op` "blockHash" asks for
 * the BLAKE3 of the Blob's bytes instead of its blocks.
 */
export type ChunkRequest = { id: number; file: Blob; op?: "chunk" | "blockHash" };

/** The worker's answer to the request with the same `id`: a ChunkedFile, or a hash text for "blockHash". */
export type ChunkReply = { id: number; ok: true; result: ChunkedFile | string } | { id: number; ok: false; error: string };

/** The text of a failure of any kind, as the worker passes it on. */
export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && "message" in error && typeof error.message === "string") {
    return error.message;
  }
  return String(error);
}

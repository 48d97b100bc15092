// The chunking worker ("drive-core"): cuts and hashes files with the core's chunker compiled to
// WebAssembly. It reads files synchronously, which only a worker may do.
import moduleUrl from "drive-core-wasm?url";
import { loadChunkModule, type SyncBlobReader } from "./chunkModule";
import { createChunkWorkerHost } from "./chunkWorkerHost";
import type { ChunkRequest } from "./protocol";

type WorkerScope = {
  addEventListener(type: "message", listener: (event: MessageEvent<ChunkRequest>) => void): void;
  postMessage(message: unknown): void;
  FileReaderSync: new () => SyncBlobReader;
};

const scope = globalThis as unknown as WorkerScope;
const host = createChunkWorkerHost(
  () => loadChunkModule(new URL(moduleUrl, import.meta.url).href),
  () => new scope.FileReaderSync(),
);

scope.addEventListener("message", (event) => {
  void host.handle(event.data).then((reply) => scope.postMessage(reply));
});

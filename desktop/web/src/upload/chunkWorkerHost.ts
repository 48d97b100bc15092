// What the chunking worker does with each request, apart from the worker's own globals so it can
// be driven directly.
import { instantiateChunkModule, type SyncBlobReader } from "./chunkModule";
import { failureText, type ChunkReply, type ChunkRequest } from "./protocol";

export type ChunkWorkerHost = {
  /** Answers one request; requests are answered one after the other, in the order they came. */
  handle(request: ChunkRequest): Promise<ChunkReply>;
};

/**
 * `load` fetches and compiles the module: the first request loads it and the compiled module is
 * kept, while a failed load is forgotten so the next request tries again. Each file is chunked
 * by a fresh instance, so a file's buffers go with it and a trap cannot leave a broken one behind.
 */
export function createChunkWorkerHost(load: () => Promise<WebAssembly.Module>, reader: () => SyncBlobReader): ChunkWorkerHost {
  let loaded: Promise<WebAssembly.Module> | undefined;
  let queue: Promise<unknown> = Promise.resolve();

  const module = (): Promise<WebAssembly.Module> => {
    if (!loaded) {
      const loading = load();
      loaded = loading;
      loading.catch(() => {
        if (loaded === loading) loaded = undefined;
      });
    }
    return loaded;
  };

  const answer = async ({ id, file, op }: ChunkRequest): Promise<ChunkReply> => {
    try {
      const instance = instantiateChunkModule(await module());
      const result = op === "blockHash" ? instance.blockHash(file, reader()) : instance.chunkBlob(file, reader());
      return { id, ok: true, result };
    } catch (error) {
      return { id, ok: false, error: failureText(error) };
    }
  };

  return {
    handle(request) {
      const reply = queue.then(() => answer(request));
      queue = reply;
      return reply;
    },
  };
}

// The chunk module's host side: the core's chunker compiled to WebAssembly, driven from the
// worker. The module asks for the file's bytes slice by slice through synchronous reads and
// answers the manifest's JSON form, so the file is never held whole in memory.

/** One content-defined block of a file. */
export type BlockRef = {
  /** BLAKE3 of the block's bytes, 64 lowercase hexadecimal digits. */
  hash: string;
  /** Position of the block's first byte in the file. */
  offset: number;
  /** The block's length in bytes. */
  size: number;
};

/** A file cut into blocks as the service stores it. */
export type ChunkedFile = {
  /** BLAKE3 of the whole content, 64 lowercase hexadecimal digits. */
  contentHash: string;
  size: number;
  /** In file order; a block may occur more than once. */
  blocks: BlockRef[];
};

/** Reads a Blob synchronously; inside a worker this is the platform's FileReaderSync. */
export type SyncBlobReader = { readAsArrayBuffer(blob: Blob): ArrayBuffer };

/** Content the module reads: its length, and its bytes [start, end) read synchronously. */
export type SliceSource = { size: number; read(start: number, end: number): ArrayBuffer };

export type ChunkInstance = {
  /** Cuts and hashes a Blob, read through `reader`; throws on failure. */
  chunkBlob(blob: Blob, reader: SyncBlobReader): ChunkedFile;
  chunkSource(source: SliceSource): ChunkedFile;
  /** BLAKE3 of a Blob's bytes (a downloaded block), 64 lowercase hexadecimal digits; throws on failure. */
  blockHash(blob: Blob, reader: SyncBlobReader): string;
  coreVersion(): string;
  /** The size of the instance's memory, which must not grow with the length of the files. */
  memoryBytes(): number;
};

type ModuleExports = {
  memory: WebAssembly.Memory;
  _initialize(): void;
  chunkBlob(source: number): number;
  blockHash(source: number): number;
  answerPointer(): number;
  answerLength(): number;
  answerRelease(): void;
  coreVersion(): number;
};

/** The module reads the file in slices of at most this many bytes (the largest block). */
export const sliceLimit = 4194304;

export function blobSource(blob: Blob, reader: SyncBlobReader): SliceSource {
  return { size: blob.size, read: (start, end) => reader.readAsArrayBuffer(blob.slice(start, end)) };
}

/**
 * A fresh instance of the compiled module. Each instance has its own memory: one that trapped
 * (out of memory, say) is simply dropped, and an idle one can be collected with its buffers.
 */
export function instantiateChunkModule(module: WebAssembly.Module): ChunkInstance {
  let source: SliceSource | undefined;
  // The reader's own failure, raised in place of the module's report of it.
  let readerFailure: { error: unknown } | undefined;
  let exports: ModuleExports;

  const host = {
    source_size: (): number => source?.size ?? -1,
    source_read: (_id: number, offset: number, length: number, destination: number): number => {
      if (!source) return -1;
      let bytes: Uint8Array;
      try {
        bytes = new Uint8Array(source.read(offset, offset + length));
      } catch (error) {
        readerFailure = { error };
        return -1;
      }
      const count = Math.min(bytes.length, length);
      // The memory may have grown (and its buffer been replaced) since the last read.
      new Uint8Array(exports.memory.buffer, destination, count).set(bytes.subarray(0, count));
      return count;
    },
  };
  const instance = new WebAssembly.Instance(module, { drive_host: host });
  exports = instance.exports as unknown as ModuleExports;
  exports._initialize();

  const takeAnswer = (): string => {
    const text = new TextDecoder().decode(
      new Uint8Array(exports.memory.buffer, exports.answerPointer(), exports.answerLength()),
    );
    exports.answerRelease();
    return text;
  };

  // Runs one export over `content`; its answer text, or the reader's or the module's failure.
  const run = (content: SliceSource, call: (source: number) => number): string => {
    if (source) throw new Error("drive-core chunk module is busy");
    source = content;
    readerFailure = undefined;
    try {
      const status = call(0);
      const answer = takeAnswer();
      // Set by the host function during the call, which the compiler cannot see.
      const failure = readerFailure as { error: unknown } | undefined;
      if (failure) throw failure.error;
      if (status !== 0) throw new Error(answer);
      return answer;
    } finally {
      source = undefined;
    }
  };
  const chunkSource = (content: SliceSource): ChunkedFile => JSON.parse(run(content, exports.chunkBlob)) as ChunkedFile;

  return {
    chunkSource,
    chunkBlob: (blob, reader) => chunkSource(blobSource(blob, reader)),
    blockHash: (blob, reader) => run(blobSource(blob, reader), exports.blockHash),
    memoryBytes: () => exports.memory.buffer.byteLength,
    coreVersion: () => {
      const memory = new Uint8Array(exports.memory.buffer);
      const start = exports.coreVersion();
      let end = start;
      while (memory[end] !== 0) end += 1;
      return new TextDecoder().decode(memory.subarray(start, end));
    },
  };
}

/**
 * Fetches and compiles the module: while streaming when it is served as "application/wasm",
 * from the downloaded bytes otherwise.
 */
export async function loadChunkModule(url: string, fetcher: typeof fetch = fetch): Promise<WebAssembly.Module> {
  const response = await fetcher(url);
  if (!response.ok) throw new Error(`drive-core module could not be loaded (status ${response.status})`);
  const type = response.headers.get("content-type") ?? "";
  if (type.split(";")[0]?.trim().toLowerCase() === "application/wasm") {
    return WebAssembly.compileStreaming(response);
  }
  return WebAssembly.compile(await response.arrayBuffer());
}

// A file cut into content-defined blocks, with the keys of the native chunker's answer.
export interface BlockRef {
  hash: string;
  offset: number;
  size: number;
}

export interface ChunkedFile {
  contentHash: string;
  size: number;
  blocks: BlockRef[];
}

export interface Chunker {
  chunk(file: File): Promise<ChunkedFile>;
  dispose(): void;
}

// Until the upload pipeline brings its worker, a chunk request fails plainly rather than
// producing blocks that would not match the native side's.
export function createUnavailableChunker(): Chunker {
  return {
    chunk: () => Promise.reject(new Error("the chunker is not available in this build")),
    dispose: () => undefined,
  };
}

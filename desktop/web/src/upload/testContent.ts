// Contents for the chunker's tests, made the same way as the native tests' known-answer data.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const repository = fileURLToPath(new URL("../../../..", import.meta.url));

/** The chunk module scripts/web built for this run. */
export function chunkModuleBytes(): Uint8Array<ArrayBuffer> {
  return new Uint8Array(readFileSync(process.env.DRIVE_CORE_WASM || join(repository, "build", "core-wasm", "drive-core.wasm")));
}

export function fastcdcData(name: string): Uint8Array {
  return readFileSync(join(repository, "..", "shared", "data", "fastcdc-2020", name));
}

/** splitmix64 from seed 0x5eed, each output 8 bytes little-endian. */
export function splitmixBytes(size: number): Uint8Array {
  const bytes = new Uint8Array(Math.ceil(size / 8) * 8);
  const view = new DataView(bytes.buffer);
  const mask = (1n << 64n) - 1n;
  let state = 0x5eedn;
  for (let offset = 0; offset < bytes.length; offset += 8) {
    state = (state + 0x9e3779b97f4a7c15n) & mask;
    let z = state;
    z = ((z ^ (z >> 30n)) * 0xbf58476d1ce4e5b9n) & mask;
    z = ((z ^ (z >> 27n)) * 0x94d049bb133111ebn) & mask;
    z ^= z >> 31n;
    view.setBigUint64(offset, z, true);
  }
  return bytes.subarray(0, size);
}

/** A Blob whose bytes can be read synchronously, as FileReaderSync reads a Blob in a worker. */
export class MemoryBlob {
  constructor(readonly bytes: Uint8Array) {}
  get size(): number {
    return this.bytes.length;
  }
  slice(start = 0, end = this.bytes.length): MemoryBlob {
    return new MemoryBlob(this.bytes.subarray(start, end));
  }
  asBlob(): Blob {
    return this as unknown as Blob;
  }
}

/** A synchronous reader of MemoryBlobs that counts and bounds what it is asked for. */
export class MemoryReader {
  reads: number[] = [];
  readAsArrayBuffer(blob: Blob): ArrayBuffer {
    const bytes = (blob as unknown as MemoryBlob).bytes;
    this.reads.push(bytes.length);
    return bytes.slice().buffer;
  }
}

import { beforeAll, describe, expect, test, vi } from "vitest";
import { instantiateChunkModule, sliceLimit, type ChunkedFile } from "./chunkModule";
import nativeManifests from "./testdata/nativeManifests.json";
import { chunkModuleBytes, fastcdcData, MemoryBlob, MemoryReader, splitmixBytes } from "./testContent";

// Megabytes of content are made and chunked here; a machine busy with a parallel build is slow at it.
vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });

let module: WebAssembly.Module;
let splitmix: Uint8Array;
beforeAll(async () => {
  module = await WebAssembly.compile(chunkModuleBytes());
  splitmix = splitmixBytes(25165824);
});

const min = 262144;
const max = 4194304;

// Each content's manifest by the native core, in nativeManifests.json under the same name.
const contents: [string, () => Uint8Array][] = [
  ["empty", () => new Uint8Array(0)],
  ["100 KiB", () => splitmix.subarray(0, 102400)],
  ["minimum - 1", () => splitmix.subarray(0, min - 1)],
  ["minimum", () => splitmix.subarray(0, min)],
  ["minimum + 1", () => splitmix.subarray(0, min + 1)],
  ["maximum - 1", () => splitmix.subarray(0, max - 1)],
  ["maximum", () => splitmix.subarray(0, max)],
  ["maximum + 1", () => splitmix.subarray(0, max + 1)],
  ["twice the maximum + 1", () => splitmix.subarray(0, 2 * max + 1)],
  ["splitmix 24 MiB", () => splitmix],
  ["10 MiB of zeros", () => new Uint8Array(10485760)],
  ["a 1 MiB stretch three times", () => {
    const bytes = new Uint8Array(3 * 1048576);
    for (let copy = 0; copy < 3; copy += 1) bytes.set(splitmix.subarray(0, 1048576), copy * 1048576);
    return bytes;
  }],
  ["SekienAkashita.jpg", () => fastcdcData("SekienAkashita.jpg")],
];

const expected = nativeManifests as Record<string, ChunkedFile>;

describe("the chunk module", () => {
  test.each(contents)("cuts and hashes %s as the native core does", (name, make) => {
    const bytes = make();
    const reader = new MemoryReader();
    const result = instantiateChunkModule(module).chunkBlob(new MemoryBlob(bytes).asBlob(), reader);
    expect(JSON.stringify(result)).toBe(JSON.stringify(expected[name]));
    // Never the whole file at once: slices of at most the largest block, each asked for once.
    expect(Math.max(0, ...reader.reads)).toBeLessThanOrEqual(sliceLimit);
    expect(reader.reads.reduce((sum, length) => sum + length, 0)).toBe(bytes.length);
  });

  test("an empty file has no blocks, a file below the minimum is one block, a block may repeat", () => {
    expect(expected["empty"]).toEqual({
      contentHash: "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
      size: 0,
      blocks: [],
    });
    const small = expected["100 KiB"];
    expect(small?.blocks).toEqual([{ hash: small?.contentHash, offset: 0, size: 102400 }]);
    const zeros = expected["10 MiB of zeros"]?.blocks ?? [];
    expect(zeros.map((block) => block.size)).toEqual([4194304, 4194304, 2097152]);
    expect(zeros[1]?.hash).toBe(zeros[0]?.hash);
  });

  test("one instance chunks file after file and names its core", () => {
    const instance = instantiateChunkModule(module);
    expect(instance.coreVersion()).toBe("0.1.0");
    for (const [name, make] of [contents[9], contents[1], contents[11]] as [string, () => Uint8Array][]) {
      const result = instance.chunkSource({ size: make().length, read: (start, end) => make().slice(start, end).buffer });
      expect(result, name).toEqual(expected[name]);
    }
  });

  test("memory does not grow with the file's length", () => {
    const instance = instantiateChunkModule(module);
    // Made slice by slice as they are asked for, so only the module could hold a whole file.
    let state = 1;
    const read = (start: number, end: number) => {
      const words = new Uint32Array(Math.ceil((end - start) / 4));
      for (let index = 0; index < words.length; index += 1) {
        state = (Math.imul(state, 1664525) + 1013904223) | 0;
        words[index] = state ^ (state >>> 15);
      }
      return words.buffer.slice(0, end - start);
    };
    expect(instance.chunkSource({ size: 12 << 20, read }).size).toBe(12 << 20);
    const afterSmall = instance.memoryBytes();
    const result = instance.chunkSource({ size: 64 << 20, read });
    expect(result.size).toBe(64 << 20);
    expect(result.blocks.length).toBeGreaterThan(16);
    expect(instance.memoryBytes()).toBe(afterSmall);
    expect(afterSmall).toBeLessThanOrEqual(16 << 20);
  });

  test.each([
    ["a short slice", () => new ArrayBuffer(10), /source returned a short slice/],
    ["an empty slice", () => new ArrayBuffer(0), /source returned a short slice/],
    [
      "the reader's own failure",
      () => {
        throw new DOMException("The file changed on disk", "NotReadableError");
      },
      /^The file changed on disk$/,
    ],
  ] as const)("fails on %s and chunks the next file all the same", (_name, read, message) => {
    const instance = instantiateChunkModule(module);
    expect(() => instance.chunkSource({ size: 5 << 20, read })).toThrow(message);
    expect(instance.chunkBlob(new MemoryBlob(splitmix.subarray(0, 102400)).asBlob(), new MemoryReader())).toEqual(
      expected["100 KiB"],
    );
  });

  test("hashes each block of a file to the hash the native manifest gives it, and a changed byte to another", () => {
    const instance = instantiateChunkModule(module);
    const bytes = splitmix.subarray(0, 2 * max + 1);
    const blocks = expected["twice the maximum + 1"]?.blocks ?? [];
    expect(blocks.length).toBeGreaterThan(1);
    for (const block of blocks) {
      const slice = bytes.slice(block.offset, block.offset + block.size);
      expect(instance.blockHash(new MemoryBlob(slice).asBlob(), new MemoryReader())).toBe(block.hash);
      slice[slice.length >> 1]! ^= 1;
      expect(instance.blockHash(new MemoryBlob(slice).asBlob(), new MemoryReader())).not.toBe(block.hash);
    }
    expect(instance.blockHash(new MemoryBlob(new Uint8Array(0)).asBlob(), new MemoryReader())).toBe(expected["empty"]?.contentHash);
    // A block the reader cannot give whole is a failure, never a hash of part of it.
    expect(() => instance.blockHash(new MemoryBlob(bytes.subarray(0, 1000)).asBlob(), { readAsArrayBuffer: () => new ArrayBuffer(10) }))
      .toThrow(/source returned a short slice/);
  });
});

import { describe, expect, test } from "vitest";
import { createIdGenerator, newId } from "./newId";

const UUID_V7 = /^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function millisecondOf(id: string): number {
  return Number.parseInt(id.replace(/-/g, "").slice(0, 12), 16);
}

function randomFill(seed: number) {
  let state = seed;
  return (bytes: Uint8Array<ArrayBuffer>) => {
    for (let index = 0; index < bytes.length; index += 1) {
      state = (state * 1103515245 + 12345) % 2 ** 31;
      bytes[index] = state & 0xff;
    }
  };
}

describe("newId", () => {
  test("is a lowercase UUID version 7 with the current millisecond first", () => {
    const before = Date.now();
    const id = newId();
    expect(id).toMatch(UUID_V7);
    expect(millisecondOf(id)).toBeGreaterThanOrEqual(before);
    expect(millisecondOf(id)).toBeLessThanOrEqual(Date.now());
  });

  test("1000 ids made in one millisecond keep that millisecond and increase", () => {
    const make = createIdGenerator(() => 1_767_225_600_123, randomFill(1));
    const ids = Array.from({ length: 1000 }, make);
    for (const id of ids) {
      expect(id).toMatch(UUID_V7);
      expect(millisecondOf(id)).toBe(1_767_225_600_123);
    }
    for (let index = 1; index < ids.length; index += 1) expect(ids[index]! > ids[index - 1]!).toBe(true);
  });

  test("a clock that steps back does not make a smaller id", () => {
    const times = [5_000, 5_000, 4_000, 4_999, 5_001, 5_001];
    const make = createIdGenerator(() => times.shift()!, randomFill(7));
    const ids = Array.from({ length: 6 }, make);
    expect([...ids].sort()).toEqual(ids);
    expect(new Set(ids).size).toBe(6);
    expect(millisecondOf(ids[2]!)).toBe(5_000);
    expect(millisecondOf(ids[5]!)).toBe(5_001);
  });

  test("the counter carries from the variant's field into the version's field", () => {
    // Random bytes all 0xff start the counter at its highest fresh value, 2^32 - 1: its 12 high
    // bits sit after the version digit, its next 30 after the variant bits.
    const make = createIdGenerator(() => 9_000, (bytes) => bytes.fill(0xff));
    const first = make();
    const second = make();
    expect(first.slice(14, 28)).toBe("7003-bfff-ffff");
    expect(second.slice(14, 28)).toBe("7004-8000-0000");
    expect(second > first).toBe(true);
  });
});

// Identifiers the client chooses itself (folders, files, revisions, upload items) are UUID
// version 7: the millisecond first, so that the service's indexes stay in creation order. Ids made
// in the same millisecond, or after the clock stepped back, still increase: a counter of 42 bits
// (the 12 bits after the version and the first 30 bits of the variant's field) starts at a random
// value among its lowest 2^32 on each new millisecond and counts up; when it runs over, the id
// borrows the next millisecond.

export type IdClock = () => number;
export type RandomFill = (bytes: Uint8Array<ArrayBuffer>) => void;

const COUNTER_BITS = 42;
const COUNTER_LIMIT = 2 ** COUNTER_BITS;

export function createIdGenerator(
  now: IdClock = Date.now,
  fillRandom: RandomFill = (bytes) => crypto.getRandomValues(bytes),
): () => string {
  // Guarded by the page's single thread.
  let lastMillisecond = -1;
  let counter = 0;
  const random = new Uint8Array(10);

  return () => {
    fillRandom(random);
    const clock = Math.max(0, Math.floor(now()));
    if (clock > lastMillisecond) {
      lastMillisecond = clock;
      // A random start among the lowest 2^32 values leaves room for 2^41 more in this millisecond.
      counter = random[0]! * 2 ** 24 + random[1]! * 2 ** 16 + random[2]! * 2 ** 8 + random[3]!;
    } else {
      counter += 1;
      if (counter >= COUNTER_LIMIT) {
        lastMillisecond += 1;
        counter = 0;
      }
    }
    return formatUuid(lastMillisecond, counter, random);
  };
}

function hex(value: number, digits: number): string {
  return value.toString(16).padStart(digits, "0");
}

function formatUuid(millisecond: number, counter: number, random: Uint8Array): string {
  const time = hex(millisecond % 2 ** 48, 12);
  const counterHigh = Math.floor(counter / 2 ** 30); // 12 bits
  const counterLow = counter % 2 ** 30; // 30 bits
  const randA = 0x7000 | counterHigh;
  // Variant 10, then the counter's low 30 bits, then 32 random bits.
  const variantWord = 0x8000 | (counterLow >>> 16);
  const counterTail = counterLow & 0xffff;
  const tail = hex(random[6]!, 2) + hex(random[7]!, 2) + hex(random[8]!, 2) + hex(random[9]!, 2);
  return `${time.slice(0, 8)}-${time.slice(8)}-${hex(randA, 4)}-${hex(variantWord, 4)}-${hex(counterTail, 4)}${tail}`;
}

// The page's one generator, so ids increase across every caller in this window.
export const newId: () => string = createIdGenerator();

// Line comparison of a conflicted copy with its original. The limits keep the work bounded:
// a 1,000 × 1,000 line table of 16-bit cells is about 2 MB and fills in a few milliseconds, and
// no longest common subsequence of 1,000 lines can overflow 16 bits.

export const COMPARE_CHARACTER_LIMIT = 256_000;
export const COMPARE_BYTE_LIMIT = 256_000;
export const COMPARE_LINE_LIMIT = 1_000;

export type DiffKind = "same" | "removed" | "added";

export interface DiffLine {
  kind: DiffKind;
  text: string;
}

export interface Comparison {
  lines: DiffLine[];
  // Part of either text was left out, so the comparison must not be used to merge.
  truncated: boolean;
}

// Whether the UTF-8 encoding of a text is longer than `limit` bytes. Counts without encoding,
// and stops as soon as the answer is known, so a huge text costs no copy.
export function utf8LongerThan(text: string, limit: number): boolean {
  if (text.length > limit) {
    // Every UTF-16 code unit takes at least one byte.
    return true;
  }
  let bytes = 0;
  for (let index = 0; index < text.length; index++) {
    const unit = text.charCodeAt(index);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && isLowSurrogate(text.charCodeAt(index + 1))) {
      bytes += 4;
      index++;
    } else {
      // Other units, including a lone surrogate, which the encoder writes as U+FFFD.
      bytes += 3;
    }
    if (bytes > limit) return true;
  }
  return false;
}

function isLowSurrogate(unit: number): boolean {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

// Whether two revisions may be fetched for comparison at all; an unknown size counts as too large.
export function comparableSizes(original: number | null | undefined, copy: number | null | undefined): boolean {
  return (
    original != null && copy != null && original >= 0 && copy >= 0 && original <= COMPARE_BYTE_LIMIT && copy <= COMPARE_BYTE_LIMIT
  );
}

function splitLines(text: string): string[] {
  return text.slice(0, COMPARE_CHARACTER_LIMIT).replace(/\r\n/g, "\n").split("\n");
}

export function compareTexts(a: string, b: string): Comparison {
  let before = splitLines(a);
  let after = splitLines(b);
  const truncated =
    utf8LongerThan(a, COMPARE_BYTE_LIMIT) ||
    utf8LongerThan(b, COMPARE_BYTE_LIMIT) ||
    before.length > COMPARE_LINE_LIMIT ||
    after.length > COMPARE_LINE_LIMIT;
  before = before.slice(0, COMPARE_LINE_LIMIT);
  after = after.slice(0, COMPARE_LINE_LIMIT);

  // Lines become small numbers first, so the table's million comparisons compare numbers.
  const numbers = new Map<string, number>();
  const number = (line: string): number => {
    let found = numbers.get(line);
    if (found === undefined) {
      found = numbers.size;
      numbers.set(line, found);
    }
    return found;
  };
  const x = Int32Array.from(before, number);
  const y = Int32Array.from(after, number);
  const n = x.length;
  const m = y.length;
  const width = m + 1;

  // table[i * width + j]: length of the longest common subsequence of x[i..] and y[j..].
  // Row n and column m stay 0.
  const table = new Uint16Array((n + 1) * width);
  for (let i = n - 1; i >= 0; i--) {
    const row = i * width;
    const below = row + width;
    const xi = x[i];
    for (let j = m - 1; j >= 0; j--) {
      table[row + j] =
        xi === y[j] ? table[below + j + 1]! + 1 : Math.max(table[below + j]!, table[row + j + 1]!);
    }
  }

  const lines: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && x[i] === y[j]) {
      lines.push({ kind: "same", text: before[i]! });
      i++;
      j++;
    } else if (i < n && (j >= m || table[(i + 1) * width + j]! >= table[i * width + j + 1]!)) {
      // On a tie the removal comes first, so a changed line reads old-then-new.
      lines.push({ kind: "removed", text: before[i]! });
      i++;
    } else {
      lines.push({ kind: "added", text: after[j]! });
      j++;
    }
  }
  return { lines, truncated };
}

export interface SideBySideRow {
  // null: an empty cell padding the shorter side of a change.
  original: DiffLine | null;
  copy: DiffLine | null;
}

// Rows for the two-column view: a removed run followed by an added run is a change, paired
// line by line.
export function pairSideBySide(lines: readonly DiffLine[]): SideBySideRow[] {
  const rows: SideBySideRow[] = [];
  let index = 0;
  while (index < lines.length) {
    const line = lines[index]!;
    if (line.kind === "same") {
      rows.push({ original: line, copy: line });
      index++;
      continue;
    }
    const removed: DiffLine[] = [];
    while (index < lines.length && lines[index]!.kind === "removed") removed.push(lines[index++]!);
    const added: DiffLine[] = [];
    while (index < lines.length && lines[index]!.kind === "added") added.push(lines[index++]!);
    for (let pair = 0; pair < Math.max(removed.length, added.length); pair++) {
      rows.push({ original: removed[pair] ?? null, copy: added[pair] ?? null });
    }
  }
  return rows;
}

// Bidirectional embedding, override and isolate controls can make a line read differently
// from what it holds (a reordered "rm -rf"), so the comparison shows them as visible marks.
const bidiControls = /[\u202A-\u202E\u2066-\u2069]/g;

export function revealBidiControls(text: string): string {
  return text.replace(bidiControls, (control) => `⟦U+${control.charCodeAt(0).toString(16).toUpperCase()}⟧`);
}

const rightToLeftLetters = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF]/;

// Lines holding right-to-left letters read better in the proportional font.
export function hasRightToLeft(text: string): boolean {
  return rightToLeftLetters.test(text);
}

// The marker before a line: U+2212 for removed, so it is not read as a hyphen in the text.
export function diffPrefix(kind: DiffKind): string {
  return kind === "added" ? "+ " : kind === "removed" ? "\u2212 " : "  ";
}

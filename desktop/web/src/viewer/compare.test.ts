import { describe, expect, test } from "vitest";
import {
  comparableSizes,
  compareTexts,
  COMPARE_BYTE_LIMIT,
  COMPARE_CHARACTER_LIMIT,
  COMPARE_LINE_LIMIT,
  type DiffLine,
  diffPrefix,
  hasRightToLeft,
  pairSideBySide,
  revealBidiControls,
  utf8LongerThan,
} from "./compare";

const same = (text: string): DiffLine => ({ kind: "same", text });
const removed = (text: string): DiffLine => ({ kind: "removed", text });
const added = (text: string): DiffLine => ({ kind: "added", text });

describe("compareTexts", () => {
  test.each<[string, string, string, DiffLine[]]>([
    ["a swap", "a\nb", "b\na", [removed("a"), same("b"), added("a")]],
    ["a changed line reads old, then new", "x", "y", [removed("x"), added("y")]],
    ["CR LF equals LF", "one\r\ntwo\r\n", "one\ntwo\n", [same("one"), same("two"), same("")]],
    ["a lone CR is kept", "a\rb", "a\rb", [same("a\rb")]],
    ["empty texts", "", "", [same("")]],
    ["everything added", "", "a\nb", [removed(""), added("a"), added("b")]],
    ["a final line end is a last empty line", "a", "a\n", [same("a"), added("")]],
    [
      "an insertion in the middle",
      "1\n2\n3\n4",
      "1\n2\nnew\n3\n4",
      [same("1"), same("2"), added("new"), same("3"), same("4")],
    ],
    [
      "a change among equal lines",
      "keep\nold one\nold two\nkeep too",
      "keep\nnew\nkeep too",
      [same("keep"), removed("old one"), removed("old two"), added("new"), same("keep too")],
    ],
  ])("%s", (_, a, b, lines) => {
    expect(compareTexts(a, b)).toEqual({ lines, truncated: false });
  });

  test("the result is a longest common subsequence of both texts", () => {
    // Repeated lines are where a greedy walk goes wrong.
    const a = "x\na\nb\nx\nc\na\nb\nx";
    const b = "a\nb\nx\nx\nc\nb\na\nx\nx";
    const { lines } = compareTexts(a, b);
    expect(lines.filter((line) => line.kind !== "added").map((line) => line.text)).toEqual(a.split("\n"));
    expect(lines.filter((line) => line.kind !== "removed").map((line) => line.text)).toEqual(b.split("\n"));
    expect(lines.filter((line) => line.kind === "same")).toHaveLength(6);
  });

  const numbered = (count: number, tag = "") => Array.from({ length: count }, (_, index) => `line ${index}${tag}`).join("\n");

  test.each([
    ["1,000 lines on each side", numbered(COMPARE_LINE_LIMIT), numbered(COMPARE_LINE_LIMIT, "!"), false],
    ["1,001 lines in the copy", numbered(COMPARE_LINE_LIMIT), numbered(COMPARE_LINE_LIMIT + 1), true],
    ["1,001 lines in the original", numbered(COMPARE_LINE_LIMIT + 1), "", true],
  ])("%s: truncated %s", (_, a, b, truncated) => {
    const result = compareTexts(a, b);
    expect(result.truncated).toBe(truncated);
    expect(result.lines.filter((line) => line.kind !== "added")).toHaveLength(Math.min(a.split("\n").length, COMPARE_LINE_LIMIT));
    expect(result.lines.filter((line) => line.kind !== "removed")).toHaveLength(Math.min(b.split("\n").length, COMPARE_LINE_LIMIT));
  });

  test("all 1,000 × 1,000 lines differing fills the table without overflow", () => {
    const result = compareTexts(numbered(COMPARE_LINE_LIMIT, "a"), numbered(COMPARE_LINE_LIMIT, "b"));
    expect(result.lines).toHaveLength(2 * COMPARE_LINE_LIMIT);
    expect(result.lines.slice(0, 2)).toEqual([removed("line 0a"), removed("line 1a")]);
  });

  test("1,000 equal lines: the longest common subsequence is 1,000 long", () => {
    const text = numbered(COMPARE_LINE_LIMIT);
    const result = compareTexts(text, text);
    expect(result.lines.every((line) => line.kind === "same")).toBe(true);
    expect(result.lines).toHaveLength(COMPARE_LINE_LIMIT);
  });

  test.each([
    ["256,000 ASCII bytes", "a".repeat(COMPARE_BYTE_LIMIT), false],
    ["256,001 ASCII bytes", "a".repeat(COMPARE_BYTE_LIMIT + 1), true],
    // 128,000 two-byte letters are 256,000 bytes; one more is past the limit by bytes, not by
    // characters.
    ["128,000 Arabic letters", "ب".repeat(COMPARE_BYTE_LIMIT / 2), false],
    ["128,001 Arabic letters", "ب".repeat(COMPARE_BYTE_LIMIT / 2 + 1), true],
    ["64,000 four-byte characters", "😀".repeat(COMPARE_BYTE_LIMIT / 4), false],
    ["64,001 four-byte characters", "😀".repeat(COMPARE_BYTE_LIMIT / 4 + 1), true],
  ])("%s: truncated %s", (_, text, truncated) => {
    expect(compareTexts(text, "").truncated).toBe(truncated);
    expect(compareTexts("", text).truncated).toBe(truncated);
  });

  test("a text is cut at 256,000 characters before splitting", () => {
    const text = "a".repeat(COMPARE_CHARACTER_LIMIT) + "TAIL";
    const { lines, truncated } = compareTexts(text, text);
    expect(truncated).toBe(true);
    expect(lines).toEqual([same("a".repeat(COMPARE_CHARACTER_LIMIT))]);
  });
});

test.each([
  ["", 0, false],
  ["a", 0, true],
  ["ab", 2, false],
  ["é", 1, true],
  ["é", 2, false],
  ["€", 2, true],
  ["€", 3, false],
  ["😀", 3, true],
  ["😀", 4, false],
  // A lone surrogate is written as U+FFFD: three bytes.
  ["\ud800", 3, false],
  ["\ud800", 2, true],
  ["\udc00\ud800", 6, false],
])("%j longer than %i bytes: %s", (text, limit, longer) => {
  expect(utf8LongerThan(text, limit)).toBe(longer);
  expect(new TextEncoder().encode(text).length > limit).toBe(longer);
});

test.each<[number | null | undefined, number | null | undefined, boolean]>([
  [COMPARE_BYTE_LIMIT, COMPARE_BYTE_LIMIT, true],
  [0, 10, true],
  [COMPARE_BYTE_LIMIT + 1, 10, false],
  [10, COMPARE_BYTE_LIMIT + 1, false],
  [undefined, 10, false],
  [10, null, false],
  [-1, 10, false],
])("sizes %s and %s comparable: %s", (original, copy, comparable) => {
  expect(comparableSizes(original, copy)).toBe(comparable);
});

test.each<[string, DiffLine[], [DiffLine | null, DiffLine | null][]]>([
  ["same lines fill both sides", [same("a"), same("b")], [[same("a"), same("a")], [same("b"), same("b")]]],
  [
    "a change pairs removed and added lines, the shorter side padded",
    [same("a"), removed("b"), removed("c"), added("B"), same("d")],
    [[same("a"), same("a")], [removed("b"), added("B")], [removed("c"), null], [same("d"), same("d")]],
  ],
  ["more added than removed", [removed("x"), added("y"), added("z")], [[removed("x"), added("y")], [null, added("z")]]],
  ["an addition alone", [same("a"), added("b")], [[same("a"), same("a")], [null, added("b")]]],
  ["a removal alone", [removed("a"), same("b")], [[removed("a"), null], [same("b"), same("b")]]],
  // An addition before a removal is not one change.
  ["added, then removed", [added("a"), removed("b")], [[null, added("a")], [removed("b"), null]]],
  ["nothing", [], []],
])("%s", (_, lines, rows) => {
  expect(pairSideBySide(lines).map((row) => [row.original, row.copy])).toEqual(rows);
});

test.each([
  ["plain", "plain"],
  ["rm -rf /\u202E", "rm -rf /⟦U+202E⟧"],
  ["\u202A\u202B\u202C\u202D", "⟦U+202A⟧⟦U+202B⟧⟦U+202C⟧⟦U+202D⟧"],
  ["a\u2066b\u2067c\u2068d\u2069", "a⟦U+2066⟧b⟦U+2067⟧c⟦U+2068⟧d⟦U+2069⟧"],
  // Marks and Arabic letters are ordinary text.
  ["\u200Fمرحبا\u200E", "\u200Fمرحبا\u200E"],
  ["\u2065\u2070\u2029", "\u2065\u2070\u2029"],
])("%j is shown as %j", (text, shown) => {
  expect(revealBidiControls(text)).toBe(shown);
});

test.each([
  ["hello", false],
  ["مرحبا", true],
  ["שלום", true],
  ["ﷺ", true],
  ["\uFEFF", true],
  ["\u08FF", true],
  ["\u0900", false],
])("%j has right-to-left letters: %s", (text, rtl) => {
  expect(hasRightToLeft(text)).toBe(rtl);
});

test("line markers", () => {
  expect(["added", "removed", "same"].map((kind) => diffPrefix(kind as DiffLine["kind"]))).toEqual(["+ ", "\u2212 ", "  "]);
});

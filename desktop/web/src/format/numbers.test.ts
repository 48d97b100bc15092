import { describe, expect, test } from "vitest";
import { formatBytes, formatMinorUnits, formatMoney, formatNumber, initials, isolate } from "./numbers";

describe("formatBytes", () => {
  test.each([
    [0, "en", "0 B"],
    [1023, "en", "1,023 B"],
    [1024, "en", "1 KB"],
    [1536, "en", "1.5 KB"],
    [1048576, "en", "1 MB"],
    [104857600, "en", "100 MB"],
    [1024 ** 4 * 2.25, "en", "2.3 TB"],
    // Beyond the petabyte the value stays in PB.
    [1024 ** 6, "en", "1,024 PB"],
    [1536, "ar", "١٫٥ KB"],
    [1023, "ar", "١٬٠٢٣ B"],
  ])("%d in %s → %s", (bytes, language, text) => expect(formatBytes(bytes, language)).toBe(text));
});

describe("formatNumber and money", () => {
  test.each([
    [() => formatNumber(1234567, "en"), "1,234,567"],
    [() => formatNumber(1234567, "ar"), "١٬٢٣٤٬٥٦٧"],
    [() => formatMoney(20, "en", "USD"), "$20"],
    [() => formatMoney(19.5, "en", "USD"), "$19.50"],
    [() => formatMinorUnits(1999, "USD", "en"), "$19.99"],
    [() => formatMinorUnits(2000, "USD", "en"), "$20"],
    // The yen has no minor unit and the Kuwaiti dinar has three decimals.
    [() => formatMinorUnits(500, "JPY", "en"), "¥500"],
    [() => formatMinorUnits(1250, "KWD", "en"), "KWD 1.250"],
    // A currency the platform refuses is shown as number and code instead of failing the screen.
    [() => formatMoney(5, "en", "not a currency"), "5 not a currency"],
    [() => formatMinorUnits(500, "??", "en"), "5 ??"],
  ])("%s → %s", (format, text) => expect(format().replace(/\u00a0/g, " ")).toBe(text));

  test("Arabic money has Arabic-Indic digits", () => {
    expect(formatMoney(20, "ar", "SAR")).toMatch(/٢٠/);
  });
});

describe("initials and isolate", () => {
  test.each([
    ["Ada Lovelace", "AL"],
    ["  ada   king  lovelace ", "ak"],
    ["Plato", "P"],
    ["", ""],
    ["   ", ""],
    ["سارة أحمد", "سأ"],
    // A letter outside the basic plane is one character, never half of a pair.
    ["𝒜da 𝓑ee", "𝒜𝓑"],
  ])("initials(%j) → %j", (name, text) => expect(initials(name)).toBe(text));

  test("isolate wraps the text in first-strong and pop isolates", () => {
    expect(isolate("report.pdf")).toBe("\u2068report.pdf\u2069");
  });
});

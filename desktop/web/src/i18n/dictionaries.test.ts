import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, test } from "vitest";
import { statusErrorKey, WAIT_KEYS } from "../api/driveError";
import { FILE_FAMILIES, refusalText } from "../api/problemReaders";
import { PROBLEM_CODE_KEYS } from "../api/problemCodes";
import ar from "./dictionaries/ar.json";
import en from "./dictionaries/en.json";
import { NOTIFICATION_TEXT_KEYS, OVERLAY_LABEL_KEYS, TRAY_LABEL_KEYS } from "./nativeTexts";

type Tree = { [key: string]: string | Tree };

function leaves(tree: Tree, prefix = ""): Map<string, string> {
  const found = new Map<string, string>();
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === "string") found.set(key, value);
    else for (const [inner, text] of leaves(value, key)) found.set(inner, text);
  }
  return found;
}

const english = leaves(en as Tree);
const arabic = leaves(ar as Tree);

// The top-level groups in dictionary order, with the number of keys each will hold once every
// screen is written.
const GROUPS: [string, number][] = [
  ["status", 69], ["abuse", 146], ["localStorage", 30], ["notifications", 170], ["desktopNotifications", 14],
  ["syncStreaming", 17], ["syncOverlays", 4], ["syncDetails", 22], ["conflictDiff", 14], ["app", 27], ["policy", 107],
  ["nav", 23], ["auth", 97], ["files", 55], ["uploads", 16], ["downloads", 3], ["storage", 21], ["actions", 27],
  ["dialogs", 155], ["viewer", 77], ["plans", 4], ["upsell", 3], ["pages", 1093], ["upload", 4], ["sync", 35],
  ["shares", 13], ["fileRequests", 173], ["publicShare", 46], ["organizationLoss", 5], ["chooseSync", 52],
  ["desktop", 80], ["account", 143], ["errors", 187], ["teamDrives", 66], ["invite", 23], ["archive", 21],
  ["itemLink", 3], ["uploadFolder", 18], ["commandPalette", 14], ["search", 91], ["favorites", 4], ["tagFilter", 6],
  ["manageTags", 30], ["tags", 9], ["clock", 1], ["dates", 25], ["audit", 253], ["activity", 79], ["home", 23],
  ["help", 8], ["errorPages", 18], ["mobileAdmin", 44], ["mobile", 218],
];

const doubleBraces = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((match) => match[1]).sort();
const singleBraces = (text: string) => [...text.replace(/\{\{\s*\w+\s*\}\}/g, "").matchAll(/\{(\w+)\}/g)].map((match) => match[1]).sort();
const NATIVE_PREFIXES = ["desktop.tray.", "desktop.overlay.", "desktop.notify."];

describe("the dictionaries", () => {
  test("have the same keys in both languages, and no empty text", () => {
    expect([...arabic.keys()].sort()).toEqual([...english.keys()].sort());
    for (const [key, text] of [...english, ...arabic]) expect(text.trim(), key).not.toBe("");
  });

  test("use the same placeholders for each key in both languages", () => {
    for (const [key, text] of english) {
      expect(doubleBraces(arabic.get(key)!), key).toEqual(doubleBraces(text));
      expect(singleBraces(arabic.get(key)!), key).toEqual(singleBraces(text));
    }
  });

  test("keep single-brace placeholders to the texts the native side fills", () => {
    for (const [key, text] of [...english, ...arabic]) {
      if (singleBraces(text).length > 0) expect(NATIVE_PREFIXES.some((prefix) => key.startsWith(prefix)), key).toBe(true);
    }
  });

  test("keep the groups in their order and within their sizes, and print the census", () => {
    const order = GROUPS.map(([group]) => group);
    const present = Object.keys(en);
    expect(present.filter((group) => !order.includes(group))).toEqual([]);
    expect(present).toEqual(order.filter((group) => present.includes(group)));
    const lines: string[] = [];
    let total = 0;
    for (const [group, expected] of GROUPS) {
      const count = [...english.keys()].filter((key) => key.startsWith(`${group}.`)).length;
      total += count;
      expect(count, group).toBeLessThanOrEqual(expected);
      lines.push(`${group.padEnd(22)} ${String(count).padStart(5)} of ${expected}`);
    }
    lines.push(`${"all groups".padEnd(22)} ${String(total).padStart(5)} of 3886, in ${present.length} of 53 groups`);
    console.log(`dictionary census (each language):\n${lines.join("\n")}`);
  });

  test("hold the native texts, 24 + 16 + 8, with their single-brace placeholders", () => {
    for (const [prefix, keys] of [["desktop.tray.", TRAY_LABEL_KEYS], ["desktop.overlay.", OVERLAY_LABEL_KEYS], ["desktop.notify.", NOTIFICATION_TEXT_KEYS]] as const) {
      expect([...english.keys()].filter((key) => key.startsWith(prefix))).toEqual(keys.map((key) => prefix + key));
    }
    expect(TRAY_LABEL_KEYS.length + OVERLAY_LABEL_KEYS.length + NOTIFICATION_TEXT_KEYS.length).toBe(48);
    expect(english.get("desktop.tray.folder")).toBe("{name}: {state}");
    expect(arabic.get("desktop.notify.conflictBody")).toBe("{drive}: نسخ متعارضة جديدة: {count}. راجعها في Tarvik Drive.");
  });
});

describe("every key the code uses exists", () => {
  test("the error keys of the service layer", () => {
    const used = new Set<string>([
      ...PROBLEM_CODE_KEYS.values(),
      ...WAIT_KEYS.keys(),
      ...WAIT_KEYS.values(),
      ...[0, 400, 402, 403, 404, 409, 412, 507].map(statusErrorKey),
      "errors.network",
      "errors.nameTakenArchived",
      ...FILE_FAMILIES.map((family) => `policy.familiesLower.${family}`),
    ]);
    for (const reason of ["hidden_extension", "executable_content", "not_allowed", "too_large", "other"]) {
      for (const extension of ["", "exe"]) {
        used.add(refusalText({ code: "file_type_blocked", reason, extension, family: "video" }).key);
        used.add(refusalText({ code: "file_type_blocked", reason, extension }).key);
      }
    }
    const missing = [...used].filter((key) => !english.has(key));
    expect(missing).toEqual([]);
  });

  test("every key written in the sources", () => {
    const groups = new Set(GROUPS.map(([group]) => group));
    const source = fileURLToPath(new URL("..", import.meta.url));
    const missing: string[] = [];
    const walk = (folder: string) => {
      for (const entry of readdirSync(folder, { withFileTypes: true })) {
        const path = join(folder, entry.name);
        if (entry.isDirectory()) walk(path);
        else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) && !entry.name.endsWith(".gen.ts")) {
          // A quoted dotted key of a known group; a key that ends with "." or "${" is a prefix the
          // code completes, and its completions are checked where they are built.
          for (const [, key] of readFileSync(path, "utf8").matchAll(/["'`]([a-z][A-Za-z]*\.[A-Za-z0-9_.]+)["'`]/g)) {
            const group = key!.split(".")[0]!;
            if (groups.has(group) && !key!.endsWith(".") && !english.has(key!)) missing.push(`${path}: ${key}`);
          }
        }
      }
    };
    walk(source);
    expect(missing).toEqual([]);
  });
});

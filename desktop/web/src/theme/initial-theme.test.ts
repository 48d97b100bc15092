import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, test } from "vitest";

// The entry page's inline script sets the theme before the first paint. These cases run the
// script exactly as the page carries it, against a stand-in of the few browser objects it uses.
const page = readFileSync(fileURLToPath(new URL("../../index.html", import.meta.url)), "utf8");
const inlineScripts = [...page.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)].map((match) => match[1] ?? "");

type Surroundings = {
  stored: string | null | Error;
  prefersDark: boolean | Error;
  classes?: string[];
};

function runThemeScript({ stored, prefersDark, classes = [] }: Surroundings) {
  const classList = new Set(classes);
  const root = {
    classList: {
      toggle(name: string, force?: boolean) {
        const on = force ?? !classList.has(name);
        if (on) classList.add(name);
        else classList.delete(name);
        return on;
      },
    },
    style: {} as { colorScheme?: string },
  };
  const localStorage = {
    getItem(key: string) {
      if (stored instanceof Error) throw stored;
      return key === "drive.theme" ? stored : null;
    },
  };
  const matchMedia = (query: string) => {
    if (prefersDark instanceof Error) throw prefersDark;
    return { matches: query === "(prefers-color-scheme: dark)" && prefersDark };
  };
  const script = inlineScripts[0] ?? "";
  new Function("localStorage", "matchMedia", "document", script)(localStorage, matchMedia, { documentElement: root });
  return { dark: classList.has("dark"), colorScheme: root.style.colorScheme };
}

describe("the entry page's theme script", () => {
  test("is the page's only inline script and comes before every other script and style sheet", () => {
    expect(inlineScripts).toHaveLength(1);
    const themeAt = page.indexOf("<script>");
    const others = [page.indexOf('<script type="module"'), page.indexOf("<link rel=\"stylesheet\"")].filter((at) => at >= 0);
    for (const at of others) expect(themeAt).toBeLessThan(at);
  });

  test.each([
    { name: "nothing stored", stored: null, prefersDark: true, dark: false },
    { name: "dark", stored: "dark", prefersDark: false, dark: true },
    { name: "light", stored: "light", prefersDark: true, dark: false },
    { name: "system, dark scheme", stored: "system", prefersDark: true, dark: true },
    { name: "system, light scheme", stored: "system", prefersDark: false, dark: false },
    { name: "a value in capitals", stored: "Dark", prefersDark: true, dark: false },
    { name: "a value with a space", stored: "dark ", prefersDark: true, dark: false },
    { name: "a JSON-quoted value", stored: '"dark"', prefersDark: true, dark: false },
    { name: "storage that cannot be read", stored: new Error("SecurityError"), prefersDark: true, dark: false },
    { name: "system with no media queries", stored: "system", prefersDark: new Error("no matchMedia"), dark: false },
  ])("$name", ({ stored, prefersDark, dark }) => {
    const result = runThemeScript({ stored, prefersDark });
    expect(result.dark).toBe(dark);
    // A failed read leaves the page as it starts: light, with no colour scheme forced.
    const failed = stored instanceof Error || (stored === "system" && prefersDark instanceof Error);
    expect(result.colorScheme).toBe(failed ? undefined : dark ? "dark" : "light");
  });

  test("a light choice removes a dark class the root already has", () => {
    expect(runThemeScript({ stored: "light", prefersDark: false, classes: ["dark", "other"] }).dark).toBe(false);
  });
});

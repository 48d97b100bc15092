// Matching and keys of the command palette, apart from its screen.

export const PALETTE_MAX_LENGTH = 100;
export const PALETTE_SEARCH_DELAY_MS = 200;

// Lower case, compatibility forms, no diacritics or other combining marks, and the Arabic
// letters people type interchangeably folded together, so "اعدادات" finds "إعدادات".
export function normalizeForMatch(text: string): string {
  return text
    .toLowerCase()
    .normalize("NFKD")
    .replace(/\p{M}/gu, "")
    .replace(/[أإآ]/g, "ا")
    .replace(/ى/g, "ي")
    .replace(/ة/g, "ه");
}

export function matchesAllWords(label: string, query: string): boolean {
  const words = normalizeForMatch(query).split(/\s+/u).filter((word) => word !== "");
  if (words.length === 0) return true;
  const haystack = normalizeForMatch(label);
  return words.every((word) => haystack.includes(word));
}

export interface ShortcutKeys {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  code?: string;
}

// Meta+K or Ctrl+K, never with Alt (Ctrl+Alt+K types a letter on some layouts). The physical key
// counts too, so the shortcut works while an Arabic layout is active.
export function isPaletteShortcut(event: ShortcutKeys): boolean {
  return (event.metaKey || event.ctrlKey) && !event.altKey && (event.key.toLowerCase() === "k" || event.code === "KeyK");
}

// The highlight after Arrow Down (+1) or Arrow Up (-1), wrapping at both ends.
export function moveHighlight(index: number, step: 1 | -1, count: number): number {
  if (count <= 0) return 0;
  return (((index + step) % count) + count) % count;
}

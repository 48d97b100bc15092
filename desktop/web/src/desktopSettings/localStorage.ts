import type { CacheClearing, CacheEntry, CacheKind } from "../platform/records";

export const CACHE_KIND_ORDER: readonly CacheKind[] = [
  "downloadedFiles", "webView", "statistics", "unusedStores", "keptFolders", "stores",
];

// Always listed, even when empty: the databases every drive needs and the window's own data.
const ALWAYS_SHOWN: ReadonlySet<CacheKind> = new Set<CacheKind>(["stores", "webView"]);

const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0);

// The entries the section lists, in its order. A report is the program's to write, but one kind
// listed twice or a size that is not a number must not double a total or print "NaN". Kinds in
// `keep` stay listed when empty, so an entry just cleared to nothing still shows its outcome.
export function shownEntries(report: unknown, keep: ReadonlySet<CacheKind> = new Set()): CacheEntry[] {
  if (!Array.isArray(report)) return [];
  const byKind = new Map<CacheKind, CacheEntry>();
  for (const item of report) {
    if (typeof item !== "object" || item === null) continue;
    const fields = item as Record<string, unknown>;
    const kind = fields.kind as CacheKind;
    if (!CACHE_KIND_ORDER.includes(kind) || byKind.has(kind)) continue;
    byKind.set(kind, {
      kind,
      bytes: count(fields.bytes),
      items: count(fields.items),
      partial: fields.partial === true,
      clearable: fields.clearable === true,
      held: count(fields.held),
    });
  }
  return CACHE_KIND_ORDER.flatMap((kind) => {
    const entry = byKind.get(kind);
    if (!entry) return [];
    return ALWAYS_SHOWN.has(kind) || keep.has(kind) || entry.items > 0 || entry.bytes > 0 ? [entry] : [];
  });
}

export interface UsedTotal {
  bytes: number;
  // A measure that stopped early makes the sum a lower bound too.
  partial: boolean;
}

export function usedTotal(entries: readonly CacheEntry[]): UsedTotal {
  return entries.reduce<UsedTotal>(
    (total, entry) => ({ bytes: total.bytes + entry.bytes, partial: total.partial || entry.partial }),
    { bytes: 0, partial: false },
  );
}

export type ClearOutcome =
  | { tone: "warning"; key: "localStorage.held"; number: number }
  | { tone: "success"; key: "localStorage.cleared" }
  | { tone: "danger"; key: "localStorage.clearFailed" };

export function clearOutcome(result: CacheClearing | null): ClearOutcome {
  if (result === null) return { tone: "danger", key: "localStorage.clearFailed" };
  const held = count(result.held);
  return held > 0 ? { tone: "warning", key: "localStorage.held", number: held } : { tone: "success", key: "localStorage.cleared" };
}

// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, test } from "vitest";
import { initLocalization } from "../i18n/localization";
import type { CacheEntry } from "../platform/records";
import { installHostDouble, settle, type HostDouble } from "../platform/testing/hostDouble";
import { CACHE_KIND_ORDER, clearOutcome, shownEntries, usedTotal } from "./localStorage";
import { LocalStorageSection } from "./LocalStorageSection";
import { renderInWindow } from "./rendering.testing";

const GB = 1024 ** 3;
const entry = (kind: CacheEntry["kind"], fields: Partial<CacheEntry> = {}): CacheEntry => ({
  kind, bytes: 0, items: 0, partial: false, clearable: false, held: 0, ...fields,
});
// Sizes are isolated for right-to-left text; the tests read them without the marks.
const plain = (text: string | null | undefined) => (text ?? "").replace(/[\u2068\u2069]/g, "");

beforeAll(async () => {
  await initLocalization("en");
});
afterEach(() => {
  cleanup();
  delete (globalThis as { __drive?: unknown }).__drive;
});

describe("the listed entries and their total", () => {
  test.each<[string, unknown, string[], { bytes: number; partial: boolean }]>([
    ["the section's order; empty kinds hidden except the databases and the window's data",
      [entry("stores", { bytes: 5 }), entry("statistics"), entry("webView"), entry("keptFolders", { items: 1 }), entry("downloadedFiles", { bytes: 7 }),
        entry("unusedStores", { bytes: 2 })],
      ["downloadedFiles", "webView", "unusedStores", "keptFolders", "stores"], { bytes: 14, partial: false }],
    ["two partial entries of 1 GB and an exact one of 2 GB: a lower bound of 4 GB",
      [entry("stores", { bytes: GB, partial: true }), entry("unusedStores", { bytes: GB, partial: true }), entry("downloadedFiles", { bytes: 2 * GB })],
      ["downloadedFiles", "unusedStores", "stores"], { bytes: 4 * GB, partial: true }],
    ["a partial entry hidden for being empty does not make the total a lower bound",
      [entry("stores", { bytes: 10 }), entry("statistics", { partial: true })], ["stores"], { bytes: 10, partial: false }],
    ["a kind listed twice counts once; unknown kinds and sizes that are not numbers are dropped",
      [entry("stores", { bytes: 10 }), entry("stores", { bytes: 10 }), { kind: "secrets", bytes: 99 }, { kind: "webView", bytes: "lots", items: -3 }, null],
      ["webView", "stores"], { bytes: 10, partial: false }],
    ["not a list", { stores: 1 }, [], { bytes: 0, partial: false }],
  ])("%s", (_, report, kinds, total) => {
    const shown = shownEntries(report);
    expect(shown.map((item) => item.kind)).toEqual(kinds);
    expect(usedTotal(shown)).toEqual(total);
  });

  test("a kind just cleared stays listed to show its outcome", () => {
    expect(shownEntries([entry("statistics")], new Set(["statistics"])).map((item) => item.kind)).toEqual(["statistics"]);
    expect(CACHE_KIND_ORDER).toEqual(["downloadedFiles", "webView", "statistics", "unusedStores", "keptFolders", "stores"]);
  });

  test.each([
    [{ kind: "unusedStores", cleared: 3, held: 2 }, { tone: "warning", key: "localStorage.held", number: 2 }],
    [{ kind: "statistics", cleared: 3, held: 0 }, { tone: "success", key: "localStorage.cleared" }],
    [null, { tone: "danger", key: "localStorage.clearFailed" }],
  ] as const)("clearing %j", (result, outcome) => {
    expect(clearOutcome(result)).toEqual(outcome);
  });
});

function program(report: unknown, free: unknown = 50 * GB): HostDouble {
  const host = installHostDouble();
  host.answer("cache_report", () => report);
  host.answer("sync_free_space", () => free);
  host.answer("sync_open_folder", () => null);
  return host;
}

const row = (kind: string) => document.querySelector<HTMLElement>(`[data-kind=${kind}]`)!;
const field = (name: string) => plain(document.querySelector(`[data-section=localStorage] [data-field=${name}]`)?.textContent);

describe("the storage section", () => {
  test("outside the window it is not there", async () => {
    renderInWindow(<LocalStorageSection />, { desktop: false, host: program([]) });
    await act(settle);
    expect(document.querySelector("[data-section=localStorage]")).toBeNull();
  });

  test("sizes, lower bounds, items, the folder button and what cannot be cleared here", async () => {
    const host = program([
      entry("stores", { bytes: GB, partial: true, items: 2 }),
      entry("unusedStores", { bytes: GB, partial: true, items: 3, clearable: true }),
      entry("downloadedFiles", { bytes: 2 * GB, items: 40 }),
      entry("webView", { items: 9, clearable: true }),
      entry("keptFolders", { bytes: 10, items: 1 }),
    ]);
    renderInWindow(<LocalStorageSection />, { host });
    await act(settle);
    expect(field("free")).toBe("Free on this disk: 50 GB");
    expect(field("used")).toBe("Used by Tarvik Drive: at least 4 GB");
    expect(plain(within(row("stores")).getByText(/GB/).textContent)).toBe("at least 1 GB");
    expect(plain(within(row("downloadedFiles")).getByText(/GB/).textContent)).toBe("2 GB");
    expect(plain(within(row("downloadedFiles")).getByText(/Items/).textContent)).toBe("Items: 40");
    expect(within(row("webView")).queryByText(/Items/)).toBeNull();
    expect(within(row("stores")).getByText("Not cleared here")).toBeTruthy();
    expect(within(row("keptFolders")).getByText("Not cleared here")).toBeTruthy();
    expect(within(row("downloadedFiles")).queryByText("Not cleared here")).toBeNull();
    expect(within(row("downloadedFiles")).queryByRole("button")).toBeNull();
    fireEvent.click(within(row("keptFolders")).getByRole("button", { name: "Open Tarvik Drive folder" }));
    expect(host.calls.find((call) => call.name === "sync_open_folder")?.args).toEqual({ namespaceId: null });
    expect(screen.getByText("Keeping files offline")).toBeTruthy();
  });

  test("clearing: one at a time, kept items in warning, a failure reported, and the sizes read again", async () => {
    const host = program([entry("stores"), entry("webView", { bytes: 100, clearable: true }), entry("unusedStores", { bytes: 3 * GB, clearable: true })], null);
    let finish!: (result: unknown) => void;
    host.answer("cache_clear", () => new Promise((resolve) => (finish = resolve)));
    const { reportError } = renderInWindow(<LocalStorageSection />, { host });
    await act(settle);
    expect(field("free")).toBe("Free space on this disk is unknown");
    const reads = () => host.calls.filter((call) => call.name === "cache_report").length;
    const readsBefore = reads();

    fireEvent.click(within(row("unusedStores")).getByRole("button", { name: "Clear" }));
    expect(within(row("unusedStores")).getByRole("button", { name: "Clearing…" })).toBeTruthy();
    expect((within(row("webView")).getByRole("button", { name: "Clear" }) as HTMLButtonElement).disabled).toBe(true);
    host.answer("cache_report", () => [entry("stores"), entry("webView", { bytes: 100, clearable: true }), entry("unusedStores", { bytes: GB, clearable: true })]);
    await act(async () => {
      finish({ kind: "unusedStores", cleared: 4, held: 2 });
      await settle();
    });
    expect(host.calls.find((call) => call.name === "cache_clear")?.args).toEqual({ kind: "unusedStores" });
    const kept = row("unusedStores").querySelector<HTMLElement>("[data-outcome]")!;
    expect(plain(kept.textContent)).toBe("Some were kept (2) because they hold changes that have not uploaded.");
    expect(kept.dataset.tone).toBe("warning");
    expect(reads()).toBe(readsBefore + 1);
    expect(field("used")).toBe("Used by Tarvik Drive: 1 GB");

    host.answer("cache_clear", () => {
      throw "no window";
    });
    fireEvent.click(within(row("webView")).getByRole("button", { name: "Clear" }));
    await act(settle);
    const failed = row("webView").querySelector<HTMLElement>("[data-outcome]")!;
    expect([failed.textContent, failed.dataset.tone]).toEqual(["Could not clear this. Try again.", "danger"]);
    expect(reportError).toHaveBeenCalledWith("no window", "cache.clear");
    expect(reads()).toBe(readsBefore + 2);
    // The other entry keeps its own outcome and stays usable.
    expect(row("unusedStores").querySelector("[data-outcome]")).not.toBeNull();
    expect((within(row("unusedStores")).getByRole("button", { name: "Clear" }) as HTMLButtonElement).disabled).toBe(false);
  });

  test("a report that cannot be read offers to try again", async () => {
    const host = program([]);
    host.answer("cache_report", () => {
      throw "walk failed";
    });
    renderInWindow(<LocalStorageSection />, { host });
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 1500));
      await settle();
    });
    const alert = screen.getByRole("alert");
    expect(within(alert).getByText("Sizes could not be read.")).toBeTruthy();
    host.answer("cache_report", () => [entry("stores", { bytes: 2048 })]);
    fireEvent.click(within(alert).getByRole("button", { name: "Try again" }));
    await act(settle);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(field("used")).toBe("Used by Tarvik Drive: 2 KB");
  });
});

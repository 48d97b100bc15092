import { describe, expect, test } from "vitest";
import ar from "../i18n/dictionaries/ar.json";
import en from "../i18n/dictionaries/en.json";
import type { NamespaceStatus } from "../platform/records";
import { readDriveList } from "./conflictsQuery";
import {
  cacheLimitFromOption, cacheLimitOption, formatRate, isOnDemandDrive, kbToLimit, limitToKb, migrationPhase,
  reasonActionKind, reasonKey, stateKey, stateTone, STREAM_CACHE_LIMITS, streamingAvailability, sumSpeed, sumStats, syncErrorKey,
  syncTotals, SYNC_REASONS, SYNC_STATES,
} from "./syncLogic";

const GIB = 1024 ** 3;
type Tree = { [key: string]: string | Tree };
const lookup = (tree: Tree, key: string): unknown => key.split(".").reduce<unknown>((node, part) => (node as Tree | undefined)?.[part], tree);

const counts = (uploadBytes: number) => ({ uploadBytes, downloadBytes: 1, uploadFiles: 2, downloadFiles: 3, conflicts: 4 });
const drive = (lastFullSync: number | null, stats = true) =>
  ({ stats: stats ? { today: counts(10), week: counts(20), total: counts(30), lastFullSync } : undefined }) as unknown as NamespaceStatus;

describe("rates and limits", () => {
  test.each([
    [-5, "en", "0"],
    [0, "en", "0"],
    [1234, "en", "1.2"],
    [999, "en", "1"],
    [1_500_000, "en", "1,500"],
    [Number.NaN, "en", "0"],
    [1234, "ar", "١٫٢"],
  ])("%d B/s in %s → %s", (rate, language, text) => {
    expect(formatRate(rate, language)).toBe(text);
  });

  test("speed sums read only the chosen drives, missing entries as 0, and may go negative before formatting", () => {
    const speeds = { a: { upload: 1000, download: -6, averageUpload: 0, averageDownload: 0 }, b: { upload: 234, download: 1, averageUpload: 0, averageDownload: 0 } };
    expect(sumSpeed(speeds, ["a", "b", "gone"], "upload")).toBe(1234);
    expect(formatRate(sumSpeed(speeds, ["a", "b"], "download"), "en")).toBe("0");
    expect(sumSpeed(speeds, ["__proto__"], "upload")).toBe(0);
  });

  test.each([
    ["1000000", 1_000_000_000],
    ["0", 0],
    [" 12 ", 12_000],
    ["1000001", null],
    ["-1", null],
    ["1.5", null],
    ["1e3", null],
    ["", null],
  ])("the form's %j KB/s sends %j", (text, sent) => {
    expect(kbToLimit(text)).toBe(sent);
  });

  test.each([
    [1_000_000_000, 1_000_000],
    [0, 0],
    [1500, 2],
    [-3, 0],
  ])("a stored %d B/s shows as %d KB/s", (stored, shown) => {
    expect(limitToKb(stored)).toBe(shown);
  });
});

describe("statistics of the chosen drives", () => {
  test.each([
    ["every drive finished: the oldest", [drive(300), drive(100)], 100],
    ["one drive never finished", [drive(300), drive(null)], null],
    ["a drive without statistics", [drive(300), drive(null, false)], null],
    ["no drive chosen", [], null],
  ])("last full sync: %s", (_, drives, expected) => {
    expect(sumStats(drives).lastFullSync).toBe(expected);
  });

  test("counters add up per period; drives without statistics add nothing", () => {
    const sum = sumStats([drive(1), drive(2), drive(null, false)]);
    expect(sum.today).toEqual({ uploadBytes: 20, downloadBytes: 2, uploadFiles: 4, downloadFiles: 6, conflicts: 8 });
    expect(sum.total.uploadBytes).toBe(60);
  });

  test("totals over drives, with the error entries counted", () => {
    const rows = [
      { uploads: 1, downloads: 2, pending: 3, conflicts: 4, errors: [{ path: "a", message: "x", at: "" }] },
      { uploads: 10, downloads: 20, pending: 30, conflicts: 40, errors: [] },
    ] as unknown as NamespaceStatus[];
    expect(syncTotals(rows)).toEqual({ uploads: 11, downloads: 22, pending: 33, conflicts: 44, errors: 1 });
    expect(syncTotals([])).toEqual({ uploads: 0, downloads: 0, pending: 0, conflicts: 0, errors: 0 });
  });
});

describe("files on demand", () => {
  test.each([
    [true, true, "available"],
    [true, false, "needsBuild"],
    [false, true, "needsMacos"],
    [false, false, "needsMacos"],
  ])("supported %s, bundled %s → %s", (supported, bundled, expected) => {
    expect(streamingAvailability({ supported, bundled })).toBe(expected);
  });

  test.each([
    [null, "idle"],
    [undefined, "idle"],
    [true, "toStreaming"],
    [false, "toMirror"],
    ["true", "idle"],
  ])("migrating %j → %s", (migrating, phase) => {
    expect(migrationPhase(migrating)).toBe(phase);
  });

  test("the cache limits are 5, 10, 25, 50 and 100 GiB", () => {
    expect(STREAM_CACHE_LIMITS).toEqual([5 * GIB, 10 * GIB, 25 * GIB, 50 * GIB, 100 * GIB]);
  });

  test.each([
    [null, "none"],
    [5 * GIB, String(5 * GIB)],
    [7 * GIB, ""],
    [0, ""],
  ])("a stored limit of %j selects %j", (limit, option) => {
    expect(cacheLimitOption(limit)).toBe(option);
  });

  test.each([
    ["none", null],
    [String(100 * GIB), 100 * GIB],
    [String(7 * GIB), null],
    ["-5368709120", null],
    ["", null],
  ])("choosing %j sends %j", (option, sent) => {
    expect(cacheLimitFromOption(option)).toBe(sent);
  });

  test.each([
    [{ streaming: true, migrating: null }, "up_to_date", true],
    [{ streaming: true, migrating: undefined }, "syncing", true],
    [{ streaming: true, migrating: false }, "up_to_date", false],
    [{ streaming: true, migrating: null }, "not_synced", false],
    [{ streaming: false, migrating: null }, "up_to_date", false],
  ])("on-demand drive: %j in state %s → %s", (status, state, expected) => {
    expect(isOnDemandDrive(status, { state } as NamespaceStatus)).toBe(expected);
  });
});

describe("states and reasons", () => {
  const STATE_TEXTS: [string, string, string][] = [
    ["starting", "Starting…", "info"],
    ["up_to_date", "Up to date", "success"],
    ["syncing", "Syncing", "info"],
    ["paused", "Paused", "warning"],
    ["offline", "Offline", "warning"],
    ["error", "Sync error", "danger"],
    ["removed", "Access removed", "danger"],
    ["signed_out", "Signed out", "danger"],
    ["not_synced", "Not synced", "neutral"],
  ];
  test.each(STATE_TEXTS)("%s reads %j in the %s tone, in both languages", (state, text, tone) => {
    expect(lookup(en as Tree, stateKey(state))).toBe(text);
    expect(lookup(ar as Tree, stateKey(state))).toEqual(expect.any(String));
    expect(stateTone(state)).toBe(tone);
  });

  test("all nine states, and an unknown state reads as an error in a neutral chip", () => {
    expect(STATE_TEXTS.map(([state]) => state)).toEqual(SYNC_STATES);
    expect(stateKey("exploded")).toBe("sync.states.error");
    expect(stateTone("exploded")).toBe("neutral");
    expect(stateTone("__proto__")).toBe("neutral");
  });

  const REASON_TEXTS: [string, string, string | null][] = [
    ["user", "Sync is paused. Resume it to continue.", null],
    ["quota_exceeded", "Storage is full, so uploads are paused. Free space or upgrade the plan; downloads continue.", "plans"],
    ["member_quota_exceeded", "You reached your storage limit in this organization, so uploads are paused. Downloads continue.", null],
    ["plan_limit", "A file is larger than your plan allows, so it was not uploaded.", "plans"],
    ["mfa_required", "This organization requires two-factor authentication. Turn it on in Settings to keep syncing.", "security"],
    ["password_expired", "Your password expired for this organization. Change it in Settings to keep syncing.", "security"],
    ["ip_not_allowed", "This organization only allows access from its approved networks, so sync is paused on this network.", null],
    ["device_revoked", "This device was signed out, so sync stopped. Files stay in the folder.", null],
    ["device_wiped", "This device was wiped remotely, so sync stopped and its synced files were deleted.", null],
    ["account_suspended", "Your account was suspended, so sync stopped.", null],
    ["member_suspended", "This organization suspended your account, so its drives are paused. Files stay in the folder.", null],
    ["organization_suspended", "Tarvik suspended this organization, so its drives are paused. Files stay in the folder.", null],
    ["access_removed", "You no longer have access to this drive. Sync stopped and the files stay in the folder.", null],
    ["update_required", "This version of Tarvik Drive is no longer supported, so sync is paused until it updates.", "checkForUpdates"],
    ["read_only", "You can only view this drive, so your changes in its folder are not uploaded. Files from the drive keep downloading.", null],
  ];
  test.each(REASON_TEXTS)("%s: its text in both languages, and its action", (reason, text, action) => {
    expect(lookup(en as Tree, reasonKey(reason)!)).toBe(text);
    expect(lookup(ar as Tree, reasonKey(reason)!)).toEqual(expect.any(String));
    expect(reasonActionKind(reason)).toBe(action);
  });

  test("all fifteen reasons; no text and no action for none or an unknown code", () => {
    expect(REASON_TEXTS.map(([reason]) => reason)).toEqual([...SYNC_REASONS]);
    for (const reason of [null, undefined, "", "toString", "unheard_of"]) {
      expect(reasonKey(reason)).toBeUndefined();
      expect(reasonActionKind(reason)).toBeNull();
    }
  });

  test.each([
    ["not_allowed", "Not allowed by your organization"],
    ["too_large", "Too large for your organization"],
    ["plan_limit", "Larger than your plan allows"],
    ["quota", "Storage is full"],
    ["infected", "Malware found: not downloaded"],
  ])("the file error code %s reads %j", (code, text) => {
    expect(lookup(en as Tree, syncErrorKey(code)!)).toBe(text);
  });

  test("other file errors show as they came", () => {
    expect(syncErrorKey("Permission denied")).toBeUndefined();
    expect(syncErrorKey("constructor")).toBeUndefined();
  });
});

describe("the drive list as the service sends it", () => {
  test.each([
    ["a bare list", [{ id: "p", kind: "personal" }, { id: "t", kind: "team" }], ["p", "t"]],
    ["a page record", { items: [{ id: "p", kind: "personal" }] }, ["p"]],
    ["entries without an id or kind", { items: [{ id: 5, kind: "personal" }, { kind: "team" }, null] }, []],
    ["no list at all", { message: "nope" }, []],
  ])("%s", (_, body, ids) => {
    expect(readDriveList(body).map((drive) => drive.id)).toEqual(ids);
  });
});

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createDesktopBridge, createSyncBridge, type DesktopBridge, type SyncBridge } from "./bridges";
import { installHostDouble, settle, type HostDouble } from "./testing/hostDouble";

type Bridges = { desktop: DesktopBridge; sync: SyncBridge };
type Failure = "passed" | { fixed: string; source: string } | { resolves: unknown };

const SWITCHES = { conflicts: true, errors: false, quota: true, updates: true, server: false };
const LIMITS = { upload: 1000, download: 0 };

// Operation, the call, the command and its arguments, the native answer, what the caller gets,
// and what the caller sees when the command fails with "native text".
const OPERATIONS: [string, (bridges: Bridges) => Promise<unknown>, string, Record<string, unknown>, unknown, unknown, Failure][] = [
  ["desktop.about", (b) => b.desktop.about(), "app_about", {}, { version: "1.0.0" }, { version: "1.0.0" }, "passed"],
  ["desktop.caches", (b) => b.desktop.caches(), "cache_report", {}, [{ kind: "stores" }], [{ kind: "stores" }], "passed"],
  ["desktop.clearCache", (b) => b.desktop.clearCache("webView"), "cache_clear", { kind: "webView" }, { kind: "webView", cleared: 3, held: 1 }, { kind: "webView", cleared: 3, held: 1 }, "passed"],
  ["desktop.notifications", (b) => b.desktop.notifications(), "notifications_get", {}, SWITCHES, SWITCHES, "passed"],
  ["desktop.setNotifications", (b) => b.desktop.setNotifications(SWITCHES), "notifications_set", { switches: SWITCHES }, null, undefined,
    { fixed: "Notification settings could not be saved", source: "notifications.settings" }],
  ["desktop.showNotification", (b) => b.desktop.showNotification({ id: "n1", title: "T", body: "B" }), "notification_show", { id: "n1", title: "T", body: "B" }, true, true, { resolves: false }],
  ["desktop.setLaunchAtLogin", (b) => b.desktop.setLaunchAtLogin(true), "launch_at_login_set", { enabled: true }, false, false, "passed"],
  ["desktop.updateStatus", (b) => b.desktop.updateStatus(), "update_status", {}, { phase: { idle: null } }, { phase: { idle: null } }, "passed"],
  ["desktop.checkForUpdates", (b) => b.desktop.checkForUpdates(), "update_check", {}, null, undefined, "passed"],
  ["desktop.installUpdate", (b) => b.desktop.installUpdate(), "update_install", {}, null, undefined, "passed"],
  ["desktop.setChannel", (b) => b.desktop.setChannel("beta"), "update_set_channel", { channel: "beta" }, null, undefined, "passed"],
  ["sync.bandwidth", (b) => b.sync.bandwidth(), "sync_bandwidth", {}, LIMITS, LIMITS, "passed"],
  ["sync.setBandwidth", (b) => b.sync.setBandwidth(LIMITS), "sync_set_bandwidth", { limits: LIMITS }, null, undefined,
    { fixed: "Bandwidth settings could not be saved", source: "sync.bandwidth" }],
  ["sync.getStatus", (b) => b.sync.getStatus(), "sync_status", {}, { state: "up_to_date" }, { state: "up_to_date" }, "passed"],
  ["sync.pause", (b) => b.sync.pause(), "sync_pause", {}, null, undefined, "passed"],
  ["sync.resume", (b) => b.sync.resume(), "sync_resume", {}, null, undefined, "passed"],
  ["sync.retry", (b) => b.sync.retry(), "sync_retry", {}, null, undefined, "passed"],
  ["sync.refresh", (b) => b.sync.refresh(), "sync_refresh", {}, null, undefined, "passed"],
  ["sync.openFolder()", (b) => b.sync.openFolder(), "sync_open_folder", { namespaceId: null }, null, undefined, "passed"],
  ["sync.openFolder(id)", (b) => b.sync.openFolder("ns1"), "sync_open_folder", { namespaceId: "ns1" }, null, undefined, "passed"],
  ["sync.drives", (b) => b.sync.drives(), "sync_drives", {}, { setUp: true, drives: [] }, { setUp: true, drives: [] }, "passed"],
  ["sync.setDrive(id, false)", (b) => b.sync.setDrive("ns1", false), "sync_set_drive", { namespaceId: "ns1", enabled: false, keep: null, exclusions: null }, null, undefined, "passed"],
  ["sync.setDrive(id, true, options)", (b) => b.sync.setDrive("ns1", true, { keep: true, exclusions: ["n1"] }), "sync_set_drive",
    { namespaceId: "ns1", enabled: true, keep: true, exclusions: ["n1"] }, null, undefined, "passed"],
  ["sync.exclusions", (b) => b.sync.exclusions("ns1"), "sync_exclusions", { namespaceId: "ns1" }, [{ id: "n1", name: "a", path: "/a" }], [{ id: "n1", name: "a", path: "/a" }], "passed"],
  ["sync.setExclusions", (b) => b.sync.setExclusions("ns1", ["n1", "n2"]), "sync_set_exclusions", { namespaceId: "ns1", exclusions: ["n1", "n2"] }, null, undefined, "passed"],
  ["sync.setNewTeamDrives", (b) => b.sync.setNewTeamDrives(true), "sync_set_new_team_drives", { enabled: true }, null, undefined, "passed"],
  ["sync.dismissNotices()", (b) => b.sync.dismissNotices(), "sync_dismiss_notices", { namespaceIds: null }, null, undefined, "passed"],
  ["sync.dismissNotices(ids)", (b) => b.sync.dismissNotices(["ns1"]), "sync_dismiss_notices", { namespaceIds: ["ns1"] }, null, undefined, "passed"],
  ["sync.finishSetup", (b) => b.sync.finishSetup(), "sync_finish_setup", {}, null, undefined, "passed"],
  ["sync.freeSpace", (b) => b.sync.freeSpace(), "sync_free_space", {}, 123456789, 123456789, "passed"],
  ["sync.overlays", (b) => b.sync.overlays(), "sync_overlays", {}, { enabled: true, supported: false }, { enabled: true, supported: false }, "passed"],
  ["sync.setOverlays", (b) => b.sync.setOverlays(false), "sync_set_overlays", { enabled: false }, null, undefined,
    { fixed: "Overlay settings could not be saved", source: "sync.overlays" }],
  ["sync.streaming", (b) => b.sync.streaming(), "sync_streaming", {}, { supported: true, enabled: false }, { supported: true, enabled: false }, "passed"],
  ["sync.setStreaming", (b) => b.sync.setStreaming(true, false), "sync_set_streaming", { enabled: true, keepCopy: false }, null, undefined,
    { fixed: "Streaming could not be changed", source: "sync.streaming" }],
  ["sync.setStreamCache(null)", (b) => b.sync.setStreamCache(null), "sync_set_stream_cache", { limit: null }, null, undefined, "passed"],
  ["sync.setStreamCache(bytes)", (b) => b.sync.setStreamCache(5_000_000_000), "sync_set_stream_cache", { limit: 5_000_000_000 }, null, undefined, "passed"],
];

let host: HostDouble;
let reportError: ReturnType<typeof vi.fn<(error: unknown, source: string) => void>>;
let reload: ReturnType<typeof vi.fn<() => Promise<boolean>>>;
let bridges: Bridges;

beforeEach(() => {
  host = installHostDouble();
  reportError = vi.fn<(error: unknown, source: string) => void>();
  reload = vi.fn<() => Promise<boolean>>();
  bridges = { desktop: createDesktopBridge({ reportError, reloadSession: reload }), sync: createSyncBridge({ reportError }) };
});
afterEach(() => host.remove());

describe("each native operation", () => {
  test("the tables have 13 and 22 operations", () => {
    expect(Object.keys(bridges.desktop)).toHaveLength(13);
    expect(Object.keys(bridges.sync)).toHaveLength(22);
  });

  test.each(OPERATIONS)("%s sends %s and reads its answer", async (_, call, command, args, reply, result) => {
    host.answer(command, { value: reply });
    await expect(call(bridges)).resolves.toEqual(result);
    expect(host.calls).toEqual([{ name: command, args }]);
    expect(reportError).not.toHaveBeenCalled();
  });

  test.each(OPERATIONS)("%s when %s fails", async (_, call, command, _args, _reply, _result, failure) => {
    host.answer(command, { error: "native text" });
    const outcome = call(bridges);
    if (failure === "passed") {
      await expect(outcome).rejects.toBe("native text");
      expect(reportError).not.toHaveBeenCalled();
    } else if ("resolves" in failure) {
      await expect(outcome).resolves.toBe(failure.resolves);
    } else {
      const error = await outcome.then(() => undefined, (thrown: unknown) => thrown);
      expect(error).toBeInstanceOf(Error);
      expect((error as Error).message).toBe(failure.fixed);
      expect(reportError).toHaveBeenCalledExactlyOnceWith(error, failure.source);
    }
  });

  test("showNotification reads anything but true as not shown", async () => {
    host.answer("notification_show", { value: "yes" });
    await expect(bridges.desktop.showNotification({ id: "n", title: "t", body: "b" })).resolves.toBe(false);
  });

  test.each([
    ["a session", () => Promise.resolve(true), true],
    ["no session", () => Promise.resolve(false), false],
    ["a failed reload", () => Promise.reject(new Error("x")), false],
  ])("retrySession with %s sends nothing of its own", async (_, outcome, expected) => {
    reload.mockImplementation(outcome);
    await expect(bridges.desktop.retrySession()).resolves.toBe(expected);
    expect(host.calls).toEqual([]);
  });
});

describe("the status subscriptions", () => {
  test.each([
    ["sync.subscribe", "sync://status", (handler: (payload: unknown) => void) => bridges.sync.subscribe(handler)],
    ["desktop.subscribeUpdates", "update://status", (handler: (payload: unknown) => void) => bridges.desktop.subscribeUpdates(handler)],
  ])("%s hands each %s payload to the handler until unsubscribed", async (_, event, subscribe) => {
    const seen: unknown[] = [];
    const unsubscribe = subscribe((payload) => seen.push(payload));
    await settle();
    host.emit(event, { state: "syncing" });
    host.emit(event, { state: "up_to_date" });
    unsubscribe();
    host.emit(event, { state: "paused" });
    await settle();
    expect(seen).toEqual([{ state: "syncing" }, { state: "up_to_date" }]);
    expect(host.listeners(event)).toBe(0);
  });

  test("an unsubscribe before the registration completed undoes it once it completes", async () => {
    host.holdRegistrations();
    const seen: unknown[] = [];
    const unsubscribe = bridges.sync.subscribe((payload) => seen.push(payload));
    unsubscribe();
    await host.completeRegistrations();
    host.emit("sync://status", { state: "syncing" });
    await settle();
    expect(host.listeners("sync://status")).toBe(0);
    expect(seen).toEqual([]);
  });
});

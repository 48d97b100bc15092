import { describe, expect, test, vi } from "vitest";
import { createTypedClient } from "../api/client";
import type { Route } from "../routes/route";
import {
  describeNotification,
  NOTIFICATION_KINDS,
  notificationKind,
  notificationRoute,
  pushDesktopNotification,
  type NotificationItem,
} from "./notifications";

const DRIVE = "0190a5b2-0000-7000-8000-0000000000d1";
const NODE = "0190a5b2-0000-7000-8000-0000000000e1";
const PARENT = "0190a5b2-0000-7000-8000-0000000000f1";

const item = (event: string, data: Record<string, unknown> = {}, namespaceId?: string): NotificationItem => ({
  id: "n1",
  type: event,
  event,
  data,
  ...(namespaceId ? { namespaceId } : {}),
});

describe("notificationKind", () => {
  test.each([
    ["storage_warning", { scope: "member", level: 90 }, "storage_warning_member"],
    ["storage_warning", { scope: "member", level: 100 }, "storage_warning_member_full"],
    ["storage_warning", { level: 80 }, "storage_warning_organization"],
    ["storage_warning", { scope: "organization", level: 120 }, "storage_warning_organization_full"],
    ["trash_purge_soon", {}, "trash_purge_soon"],
    ["trash_purge_soon", { name: "Design" }, "trash_purge_soon_team"],
    ["trash_purge_failed", { name: "Design" }, "trash_purge_failed_team"],
    ["something_new", {}, "unknown"],
    ["", {}, "unknown"],
    ["conflict", {}, "conflict"],
  ])("%s with %j is %s", (event, data, kind) => {
    expect(notificationKind(item(event, data))).toBe(kind);
  });

  test("knows the 41 kinds", () => {
    expect(NOTIFICATION_KINDS).toHaveLength(41);
    for (const kind of NOTIFICATION_KINDS) {
      if (kind.startsWith("storage_warning") || kind === "unknown") continue;
      const data = kind.endsWith("_team") ? { name: "Team" } : {};
      expect(notificationKind(item(kind.replace(/_team$/, ""), data))).toBe(kind);
    }
  });
});

describe("notificationRoute", () => {
  const withBoth = { nodeId: NODE };
  const cases: [string, Record<string, unknown>, string | undefined, Route][] = [
    ["items_shared", {}, DRIVE, { name: "shared" }],
    ["item_shared", withBoth, DRIVE, { name: "sharedItem", namespaceId: DRIVE, rootId: NODE }],
    ["item_shared", withBoth, undefined, { name: "shared" }],
    ["team_drive_added", {}, DRIVE, { name: "files", drive: DRIVE }],
    ["team_drive_added", {}, undefined, { name: "teamDrives" }],
    ["comment", withBoth, DRIVE, { name: "sharedItem", namespaceId: DRIVE, rootId: NODE, comments: true }],
    ["comment_reply", withBoth, DRIVE, { name: "sharedItem", namespaceId: DRIVE, rootId: NODE, comments: true }],
    ["mention", {}, DRIVE, { name: "notifications" }],
    ["storage_warning", { scope: "member", level: 50 }, DRIVE, { name: "trash" }],
    ["storage_warning", { scope: "member", level: 100 }, undefined, { name: "trash" }],
    ["trash_purge_soon", {}, DRIVE, { name: "trash", drive: DRIVE }],
    ["trash_purge_soon", { name: "Team" }, undefined, { name: "trash" }],
    ["trash_purge_failed", { name: "Team" }, DRIVE, { name: "trash", drive: DRIVE }],
    ["trash_purged_by_admin", {}, DRIVE, { name: "trash", drive: DRIVE }],
    ["storage_warning", { scope: "organization", level: 100 }, DRIVE, { name: "billing" }],
    ["storage_warning", { level: 80 }, undefined, { name: "billing" }],
    ["billing_receipt", {}, undefined, { name: "billing" }],
    ["payment_failed", {}, undefined, { name: "billing" }],
    ["trial_started", {}, undefined, { name: "billing" }],
    ["trial_ending", {}, undefined, { name: "billing" }],
    ["subscription_canceled", {}, undefined, { name: "billing" }],
    ["conflict", {}, DRIVE, { name: "conflicts" }],
    ["files_received", withBoth, DRIVE, { name: "files", nodeId: NODE, drive: DRIVE }],
    ["files_received", withBoth, undefined, { name: "fileRequests" }],
    ["download_limit_reached", {}, DRIVE, { name: "notifications" }],
    ["download_limit_reached", { nodeId: NODE, parentId: PARENT }, DRIVE, { name: "files", drive: DRIVE, nodeId: PARENT, share: NODE }],
    ["link_edits", { nodeId: NODE, parentId: DRIVE }, DRIVE, { name: "files", drive: DRIVE, share: NODE }],
    ["link_edits", { nodeId: NODE }, DRIVE, { name: "files", drive: DRIVE, share: NODE }],
    ["malware_found", { nodeId: NODE, parentId: PARENT }, DRIVE, { name: "files", drive: DRIVE, nodeId: PARENT, select: NODE }],
    ["malware_found", { nodeId: NODE }, DRIVE, { name: "files", drive: DRIVE, select: NODE }],
    ["malware_found", {}, undefined, { name: "notifications" }],
    ["ip_allowlist", {}, undefined, { name: "organization" }],
    ["impersonation_started", {}, undefined, { name: "audit" }],
    ["audit_alert", { eventId: "e-9" }, undefined, { name: "audit", event: "e-9" }],
    ["audit_alert", {}, undefined, { name: "audit" }],
    ["abuse_link_disabled", {}, undefined, { name: "orgTakedowns" }],
    ["abuse_content_removed", {}, undefined, { name: "orgTakedowns" }],
    ["abuse_action_lifted", {}, undefined, { name: "orgTakedowns" }],
    ["abuse_appeal_rejected", {}, undefined, { name: "orgTakedowns" }],
    ["role_changed", {}, undefined, { name: "home" }],
    ["broadcast", {}, undefined, { name: "notifications" }],
    ["invitation", {}, undefined, { name: "notifications" }],
    ["member_removed", {}, undefined, { name: "notifications" }],
    ["member_suspended", {}, undefined, { name: "notifications" }],
    ["organization_unsuspended", {}, undefined, { name: "notifications" }],
    ["made_up_event", withBoth, DRIVE, { name: "notifications" }],
  ];
  test.each(cases)("%s with %j in %s opens %j", (event, data, drive, route) => {
    expect(notificationRoute(item(event, data, drive))).toEqual(route);
  });

  test("a data field that is not text never becomes part of a route", () => {
    expect(notificationRoute(item("item_shared", { nodeId: 42 }, DRIVE))).toEqual({ name: "shared" });
    expect(notificationRoute({ id: "n", event: "audit_alert", data: null })).toEqual({ name: "audit" });
  });
});

// The keys with their values, so the test reads what was asked for, not a translation.
const t = (key: string, values: Record<string, string | number> = {}) =>
  Object.keys(values).length === 0 ? key : `${key} ${JSON.stringify(values)}`;
const strip = (text: string) => text.replace(/[\u2068\u2069]/g, "");

describe("describeNotification", () => {
  test.each([
    [item("item_shared", { actor: "Rana", name: "Plan.pdf" }), "notifications.events.item_shared", { actor: "Rana", name: "Plan.pdf" }, ""],
    [item("files_received", { name: "Inbox", count: 3, names: ["a", "b"], bytes: 2048 }), "notifications.events.files_received", { actor: "fileRequests.anUploader" }, 'notifications.details.receivedMore {"size":"2 KB","names":"a, b","more":"1"}'],
    [item("comment", { name: "Doc", excerpt: "Looks good" }), "notifications.events.comment", { actor: "notifications.someone" }, "Looks good"],
    [item("role_changed", { role: "admin", organization: "Acme" }), "notifications.events.role_changed", { role: "notifications.roles.admin" }, ""],
    [item("role_changed", { role: "auditor" }), "notifications.events.role_changed", { role: "auditor" }, ""],
    [item("storage_warning", { scope: "member", level: 85, usedBytes: 1024, limitBytes: 2048 }), "notifications.events.storage_warning_member", { level: "85%" }, 'notifications.details.usedOf {"used":"1 KB","limit":"2 KB"}'],
    [item("items_shared", { group: "Design", names: ["x"], count: 1 }), "notifications.events.items_shared", { count: "1" }, 'notifications.details.group {"group":"Design"} · notifications.details.names {"names":"x"}'],
    [item("malware_found", { name: "a.exe", signature: "EICAR" }), "notifications.events.malware_found", {}, 'notifications.details.malwarePersonal {"signature":"EICAR"}'],
    [item("audit_alert", { rule: "failed_sign_ins", count: 5, windowMinutes: 10 }), "notifications.events.audit_alert", {}, 'notifications.details.failedSignIns {"count":"5","window":"10 minutes"}'],
    [item("made_up", { organization: "Acme" }), "notifications.events.unknown", { organization: "Acme" }, ""],
  ])("%# %j", (notification, titleKey, values, detail) => {
    const { title, detail: shown } = describeNotification(notification, { t, language: "en" });
    const [key, json] = [strip(title).split(" ")[0], strip(title).slice(strip(title).indexOf(" ") + 1)];
    expect(key).toBe(titleKey);
    expect(JSON.parse(json)).toMatchObject(values);
    expect(strip(shown)).toBe(detail);
  });

  test("Arabic joins names with the Arabic comma", () => {
    const { detail } = describeNotification(item("items_shared", { names: ["أ", "ب"], count: 2 }), { t, language: "ar" });
    expect(strip(detail)).toContain("أ، ب");
  });
});

describe("pushDesktopNotification", () => {
  const ORG = "0190a5b2-0000-7000-8000-0000000000a1";
  function service(items: unknown[]) {
    const asked: string[] = [];
    const api = createTypedClient({
      baseUrl: "https://api.test",
      fetch: async (request) => {
        asked.push(request.url);
        return new Response(JSON.stringify({ items }), { status: 200, headers: { "content-type": "application/json" } });
      },
    });
    return { api, asked };
  }
  const describe = () => ({ title: "Title", detail: "" });

  test.each([
    ["pushed with push on", [{ id: "n1", type: "item_shared", data: { organization: "Acme" } }], true, { id: "n1", title: "Title", body: "Acme" }],
    ["not pushed with push off", [{ id: "n1", type: "comment" }], false, null],
    ["not pushed when no longer among the ten newest unread", [{ id: "other", type: "item_shared" }], false, null],
  ])("%s", async (_name, items, shown, request) => {
    const { api, asked } = service(items);
    const showNotification = vi.fn(async () => true);
    const preferences = async () => [
      { type: "item_shared", push: true },
      { type: "comment", push: false },
    ];
    expect(await pushDesktopNotification({ id: "n1", organizationId: ORG, type: "x" }, { api, showNotification, preferences, describe })).toBe(shown);
    expect(showNotification.mock.calls).toEqual(request ? [[request]] : []);
    expect(asked).toEqual([`https://api.test/v1/notifications?organizationId=${ORG}&filter=unread&limit=10`]);
  });

  test("nothing is asked for a payload without an id or organization, or without native notifications", async () => {
    const { api, asked } = service([]);
    const preferences = vi.fn(async () => []);
    expect(await pushDesktopNotification({ organizationId: ORG }, { api, showNotification: async () => true, preferences, describe })).toBe(false);
    expect(await pushDesktopNotification({ id: "n1", organizationId: ORG }, { api, preferences, describe })).toBe(false);
    expect(asked).toEqual([]);
  });

  test("a failing service or native call is dropped quietly", async () => {
    const api = createTypedClient({ baseUrl: "https://api.test", fetch: async () => Promise.reject(new TypeError("offline")) });
    await expect(pushDesktopNotification({ id: "n1", organizationId: ORG }, { api, showNotification: async () => true, preferences: async () => [], describe })).resolves.toBe(false);
    const { api: working } = service([{ id: "n1", type: "t" }]);
    const failing = async () => Promise.reject(new Error("native gone"));
    await expect(pushDesktopNotification({ id: "n1", organizationId: ORG }, { api: working, showNotification: failing, preferences: async () => [{ type: "t", push: true }], describe })).resolves.toBe(false);
  });
});

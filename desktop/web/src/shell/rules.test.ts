import { describe, expect, test } from "vitest";
import { DriveError } from "../api/driveError";
import type { Namespace, Organization } from "../api/reads";
import type { Route } from "../routes/route";
import {
  firstLiveBroadcast, maintenanceChoice, passwordExpiresSoon, readStatusEvents, readUsage, storageFullVariant, storageLevelChip,
  storageView, UPCOMING_MAINTENANCE_WINDOW_MS,
} from "./bannerRules";
import { savedSearchRoute } from "./CommandPalette";
import { errorPageKind } from "./errorPageKind";
import { gateFor } from "./gates";
import { pageForRoute, sectionForRoute } from "./navigation";
import { canEditIn, currentDriveOf, currentOrganizationOf } from "./organizations";
import { isPaletteShortcut, matchesAllWords, moveHighlight, normalizeForMatch } from "./paletteMatch";

describe("errorPageKind", () => {
  test.each<[string, unknown, boolean, ReturnType<typeof errorPageKind>]>([
    ["a thrown text while online", "boom", true, { kind: "server" }],
    ["a thrown text while offline", "boom", false, { kind: "offline" }],
    ["nothing at all", null, true, { kind: "server" }],
    ["an address refusal wins over its 403", new DriveError("errors.forbidden", { status: 403, code: "ip_not_allowed" }), true, { kind: "ipNotAllowed" }],
    ["401", new DriveError("errors.generic", { status: 401 }), true, { kind: "unauthorized" }],
    ["403", new DriveError("errors.forbidden", { status: 403 }), true, { kind: "forbidden" }],
    ["404", new DriveError("errors.notFound", { status: 404 }), true, { kind: "notFound" }],
    ["410", new DriveError("errors.generic", { status: 410 }), true, { kind: "notFound" }],
    ["429 with a wait", new DriveError("errors.tooManyRequests", { status: 429, retryAfter: 30 }), true, { kind: "rateLimited", retryAfter: 30 }],
    ["429 with a useless wait", { status: 429, retryAfter: -4 }, true, { kind: "rateLimited" }],
    ["503", new DriveError("errors.generic", { status: 503 }), true, { kind: "server" }],
    ["a status wins over being offline", new DriveError("errors.notFound", { status: 404 }), false, { kind: "notFound" }],
    ["no answer at all", new DriveError("errors.network", { status: 0 }), true, { kind: "offline" }],
    ["a render error while offline", new Error("broken"), false, { kind: "offline" }],
    ["a render error while online", new Error("broken"), true, { kind: "server" }],
  ])("%s", (_, error, online, expected) => {
    expect(errorPageKind(error, online)).toEqual(expected);
  });

  test("is online unless told", () => {
    expect(errorPageKind("boom")).toEqual({ kind: "server" });
  });
});

const NOW = Date.parse("2026-03-01T12:00:00Z");
const iso = (offset: number) => new Date(NOW + offset).toISOString();

describe("the banner conditions", () => {
  const event = (id: string, kind: string, state: string, extra: Record<string, unknown> = {}) => ({
    id, kind, state, impact: "minor", title: { en: `title ${id}`, ar: `عنوان ${id}` }, components: ["api"], ...extra,
  });

  test.each<[string, unknown[], string[], string | null]>([
    ["nothing live or planned", [], [], null],
    ["a major live incident outranks live maintenance", [event("m", "maintenance", "live"), event("i", "incident", "live", { impact: "major" })], [], "outage:i"],
    ["a minor incident shows nothing of its own", [event("i", "incident", "live")], [], null],
    ["live maintenance outranks planned", [event("u", "maintenance", "upcoming", { startsAt: iso(3_600_000) }), event("m", "maintenance", "live")], [], "maintenance:m"],
    ["planned within 48 hours", [event("u", "maintenance", "upcoming", { startsAt: iso(UPCOMING_MAINTENANCE_WINDOW_MS) })], [], "upcoming:u"],
    ["planned just beyond 48 hours", [event("u", "maintenance", "upcoming", { startsAt: iso(UPCOMING_MAINTENANCE_WINDOW_MS + 1) })], [], null],
    ["planned but already started", [event("u", "maintenance", "upcoming", { startsAt: iso(0) })], [], null],
    ["planned and dismissed", [event("u", "maintenance", "upcoming", { startsAt: iso(60_000) })], ["u"], null],
    ["entries of another shape are skipped", [{ id: 4, kind: "maintenance", state: "live" }, "text"], [], null],
  ])("maintenance: %s", (_, incidents, dismissed, expected) => {
    const choice = maintenanceChoice(readStatusEvents({ incidents }, "en"), NOW, dismissed);
    expect(choice ? `${choice.kind}:${choice.event.id}` : null).toBe(expected);
  });

  test("the maintenance title follows the language", () => {
    expect(readStatusEvents({ incidents: [event("m", "maintenance", "live")] }, "ar")[0]!.title).toBe("عنوان m");
  });

  test.each<[string, string | null | undefined, boolean]>([
    ["no expiry", null, false],
    ["already expired", iso(-1), false],
    ["tomorrow", iso(86_400_000), true],
    ["in exactly 14 days", iso(1_209_600_000), true],
    ["in 15 days", iso(1_296_000_000), false],
    ["not a date", "soon", false],
  ])("password expiry: %s", (_, expiresAt, shown) => {
    expect(passwordExpiresSoon(expiresAt, NOW)).toBe(shown);
  });

  test.each<[string, Record<string, unknown>, boolean, string | null, string | null]>([
    ["below the warnings", { warningLevel: 0 }, true, null, null],
    ["80", { warningLevel: 80 }, true, "storage.level.80:warning", null],
    ["90", { warningLevel: 90 }, true, "storage.level.90:warning", null],
    ["a member limit reached", { warningLevel: 100, scope: "member" }, true, "storage.level.100:danger", "member"],
    ["the organization full, for a manager", { warningLevel: 100 }, true, "storage.level.100:danger", "organization:true"],
    ["the organization full, for a member", { warningLevel: 100 }, false, "storage.level.100:danger", "organization:false"],
  ])("storage: %s", (_, answer, manager, chip, banner) => {
    const usage = readUsage({ usedBytes: 10, limitBytes: 10, ...answer })!;
    const level = storageLevelChip(usage.warningLevel);
    expect(level ? `${level.key}:${level.tone}` : null).toBe(chip);
    const variant = storageFullVariant(usage, manager);
    expect(variant ? (variant.kind === "member" ? "member" : `organization:${variant.manager}`) : null).toBe(banner);
  });

  test("the storage card shows the member's own limit only when there is one", () => {
    expect(storageView(readUsage({ scope: "member", memberLimitBytes: 5, limitBytes: 50 })!)).toEqual({ mine: true, limit: 5 });
    expect(storageView(readUsage({ scope: "member", memberLimitBytes: -1, limitBytes: 50 })!)).toEqual({ mine: false, limit: 50 });
    expect(storageView(readUsage({ scope: "organization", memberLimitBytes: 5, limitBytes: -1 })!)).toEqual({ mine: false, limit: -1 });
    expect(readUsage("nonsense")).toBeUndefined();
  });

  test("the broadcast shown is the first live one not dismissed", () => {
    const items = [
      { id: "old", title: "Ended", endsAt: iso(-1) },
      { id: "seen", title: "Dismissed", live: true },
      { id: "new", title: "Shown", body: "line one\nline two", authorName: "Mona", live: true },
      { id: "later", title: "Also live", live: true },
    ];
    expect(firstLiveBroadcast({ items }, ["seen"], NOW)).toEqual({ id: "new", title: "Shown", body: "line one\nline two", author: "Mona" });
    expect(firstLiveBroadcast({ items }, ["seen", "new", "later"], NOW)).toBeNull();
    expect(firstLiveBroadcast({ items: "nope" }, [], NOW)).toBeNull();
  });
});

const org = (flags: Partial<Organization> = {}): Organization => ({ id: "o1", name: "Acme", ...flags });

describe("the gates", () => {
  const settings: Route = { name: "settings" };
  const devices: Route = { name: "devices" };
  const files: Route = { name: "files" };
  const all = { suspended: true, ipBlocked: true, mfaEnrollmentRequired: true, passwordExpired: true };
  test.each<[string, Route, boolean, Partial<Organization> | undefined, string | null]>([
    ["nothing wrong", files, false, {}, null],
    ["no organization yet", files, false, undefined, null],
    ["a 401 outranks everything, even on settings", settings, true, all, "unauthorized"],
    ["suspension outranks the rest", files, false, all, "suspended"],
    ["a suspended membership", files, false, { memberSuspended: true }, "suspended"],
    ["devices stay open to the suspended", devices, false, { suspended: true }, null],
    ["devices do not escape the address block", devices, false, { suspended: true, ipBlocked: true }, "ipBlocked"],
    ["settings stay open to every gate", settings, false, all, null],
    ["the address block outranks enrolment", files, false, { ipBlocked: true, mfaEnrollmentRequired: true, passwordExpired: true }, "ipBlocked"],
    ["enrolment outranks an expired password", files, false, { mfaEnrollmentRequired: true, passwordExpired: true }, "mfaEnrollment"],
    ["an expired password", files, false, { passwordExpired: true }, "passwordExpired"],
  ])("%s", (_, route, unauthorized, flags, expected) => {
    expect(gateFor({ route, unauthorized, organization: flags ? org(flags) : undefined })).toBe(expected);
  });
});

describe("the palette keys", () => {
  const keys = (key: string, modifiers: Partial<{ metaKey: boolean; ctrlKey: boolean; altKey: boolean; code: string }> = {}) => ({
    key, metaKey: false, ctrlKey: false, altKey: false, ...modifiers,
  });
  test.each<[string, ReturnType<typeof keys>, boolean]>([
    ["Ctrl+K", keys("k", { ctrlKey: true }), true],
    ["Meta+K", keys("k", { metaKey: true }), true],
    ["Ctrl+Shift+K", keys("K", { ctrlKey: true }), true],
    ["Ctrl+K on an Arabic layout", keys("ن", { ctrlKey: true, code: "KeyK" }), true],
    ["Ctrl+Alt+K", keys("k", { ctrlKey: true, altKey: true }), false],
    ["Meta+Alt+K", keys("k", { metaKey: true, altKey: true }), false],
    ["K alone", keys("k"), false],
    ["Ctrl+J", keys("j", { ctrlKey: true, code: "KeyJ" }), false],
  ])("%s", (_, event, opens) => {
    expect(isPaletteShortcut(event)).toBe(opens);
  });

  test.each<[string, string, string, boolean]>([
    ["a query without diacritics finds a label with them", "الإعدادات", "الاعدادات", true],
    ["vowel marks are ignored on both sides", "مَلَفّاتِي", "ملفاتي", true],
    ["alef maqsura and ta marbuta fold", "المحذوفة مؤقتًا", "المحذوفه", true],
    ["both words must occur", "Audit log", "log audit", true],
    ["one missing word fails", "Audit log", "audit trash", false],
    ["case and accents do not count", "Résumé Files", "resume FILES", true],
    ["an empty query matches", "Anything", "   ", true],
  ])("%s", (_, label, query, matches) => {
    expect(matchesAllWords(label, query)).toBe(matches);
  });

  test("normalising folds the alef forms", () => {
    expect(normalizeForMatch("أإآا")).toBe("اااا");
  });

  test.each<[number, 1 | -1, number, number]>([
    [0, 1, 3, 1],
    [2, 1, 3, 0],
    [0, -1, 3, 2],
    [0, 1, 0, 0],
  ])("the highlight moves from %i by %i among %i to %i", (from, step, count, to) => {
    expect(moveHighlight(from, step, count)).toBe(to);
  });
});

describe("a saved search's route", () => {
  test.each<[string, unknown, Route]>([
    ["an address query", "q=report&tag=red&type=pdf", { name: "search", q: "report", tags: ["red"], types: ["pdf"] }],
    ["a bare text", "quarterly report", { name: "search", q: "quarterly report" }],
    ["members", { q: "x", tag: ["a", "b"], archived: "1" }, { name: "search", q: "x", tags: ["a", "b"], archived: true }],
    ["a stored route name cannot lead elsewhere", { name: "pay", q: "x", organization: "o" }, { name: "search", q: "x" }],
    ["unknown types are dropped", "type=folder&type=rocket", { name: "search", types: ["folder"] }],
    ["nothing usable", 42, { name: "search" }],
  ])("%s", (_, query, route) => {
    expect(savedSearchRoute(query)).toEqual(route);
  });
});

describe("the navigation", () => {
  test.each<[Route, string | undefined, string | undefined]>([
    [{ name: "home" }, "drive", "home"],
    [{ name: "sharedItem", namespaceId: "n", rootId: "r" }, "drive", "shared"],
    [{ name: "conflicts" }, "sync", "conflicts"],
    [{ name: "notifications" }, "notifications", undefined],
    [{ name: "auditAlerts" }, "settings", "audit"],
    [{ name: "orgMember", userId: "u" }, "settings", "organization"],
    [{ name: "notificationSettings" }, "settings", "notificationSettings"],
    [{ name: "admin" }, "admin", undefined],
    [{ name: "search" }, undefined, undefined],
    [{ name: "chooseSync" }, undefined, undefined],
    [{ name: "help" }, undefined, undefined],
  ])("%j is in section %s on page %s", (route, section, page) => {
    expect(sectionForRoute(route)?.key).toBe(section);
    expect(pageForRoute(route)?.key).toBe(page);
  });
});

describe("the organization context", () => {
  const drives: Namespace[] = [
    { id: "p1", organizationId: "o1", kind: "personal", rootNodeId: "r1" },
    { id: "t1", organizationId: "o1", kind: "team", rootNodeId: "r2", role: "viewer" },
    { id: "t2", organizationId: "o2", kind: "team", rootNodeId: "r3" },
  ];
  test("a stored organization no longer listed gives way to the first", () => {
    const list = [org(), org({ id: "o2", name: "Beta" })];
    expect(currentOrganizationOf(list, "o2")?.id).toBe("o2");
    expect(currentOrganizationOf(list, "gone")?.id).toBe("o1");
    expect(currentOrganizationOf([], "o1")).toBeUndefined();
  });

  test.each<[string, string | undefined, string | undefined, string | undefined]>([
    ["nothing remembered", "o1", undefined, "p1"],
    ["a team drive of the organization", "o1", "t1", "t1"],
    ["a team drive of another organization", "o1", "t2", "p1"],
    ["the personal drive is not a team drive", "o1", "p1", "p1"],
    ["an organization without a personal drive uses its first", "o2", undefined, "t2"],
    ["a drive no longer listed", "o1", "gone", "p1"],
  ])("the current drive: %s", (_, organizationId, remembered, expected) => {
    expect(currentDriveOf(drives, organizationId, remembered)?.id).toBe(expected);
  });

  test.each<[string, boolean]>([["owner", true], ["editor", true], ["viewer", false], ["commenter", false]])("role %s can edit: %s", (role, editable) => {
    expect(canEditIn({ role })).toBe(editable);
  });

  test("no drive cannot be edited", () => {
    expect(canEditIn(undefined)).toBe(false);
  });
});

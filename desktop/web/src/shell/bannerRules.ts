import { member } from "../api/driveError";
import type { Language } from "../i18n/languages";

// The conditions of the shell's banners, as pure functions of what the service answered. The
// records are read member by member: an answer of another shape shows no banner rather than a
// broken one.

export const UPCOMING_MAINTENANCE_WINDOW_MS = 172_800_000;
export const PASSWORD_EXPIRY_WARNING_MS = 1_209_600_000;

export interface StatusEvent {
  id: string;
  kind: "incident" | "maintenance";
  impact: string;
  live: boolean;
  title: string;
  components: string[];
  startsAt: number | undefined;
  endsAt: number | undefined;
}

const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);
const time = (value: unknown): number | undefined => {
  const parsed = typeof value === "string" ? Date.parse(value) : Number.NaN;
  return Number.isFinite(parsed) ? parsed : undefined;
};

// A title in the current language: a text, or {ar, en}.
function localized(value: unknown, language: Language): string {
  if (typeof value === "string") return value;
  return text(member(value, language)) ?? text(member(value, "en")) ?? text(member(value, "ar")) ?? "";
}

export function readStatusEvents(status: unknown, language: Language): StatusEvent[] {
  const listed = member(status, "incidents");
  if (!Array.isArray(listed)) return [];
  const events: StatusEvent[] = [];
  for (const item of listed) {
    const id = text(member(item, "id"));
    const kind = member(item, "kind");
    if (!id || (kind !== "incident" && kind !== "maintenance")) continue;
    const components = member(item, "components");
    events.push({
      id,
      kind,
      impact: text(member(item, "impact")) ?? "",
      live: member(item, "state") === "live",
      title: localized(member(item, "title"), language),
      components: Array.isArray(components) ? components.filter((name): name is string => typeof name === "string") : [],
      startsAt: time(member(item, "startsAt")),
      endsAt: time(member(item, "endsAt")),
    });
  }
  return events;
}

export type MaintenanceChoice = { tone: "danger" | "warning" | "info"; kind: "outage" | "maintenance" | "upcoming"; event: StatusEvent };

export function maintenanceChoice(events: readonly StatusEvent[], fetchedAt: number, dismissed: readonly string[]): MaintenanceChoice | null {
  const outage = events.find((event) => event.kind === "incident" && event.live && event.impact === "major");
  if (outage) return { tone: "danger", kind: "outage", event: outage };
  const maintenance = events.find((event) => event.kind === "maintenance" && event.live);
  if (maintenance) return { tone: "warning", kind: "maintenance", event: maintenance };
  const upcoming = events.find(
    (event) =>
      event.kind === "maintenance" &&
      !event.live &&
      event.startsAt !== undefined &&
      event.startsAt > fetchedAt &&
      event.startsAt - fetchedAt <= UPCOMING_MAINTENANCE_WINDOW_MS &&
      !dismissed.includes(event.id),
  );
  return upcoming ? { tone: "info", kind: "upcoming", event: upcoming } : null;
}

export function passwordExpiresSoon(passwordExpiresAt: string | null | undefined, mountedAt: number): boolean {
  const at = time(passwordExpiresAt);
  return at !== undefined && at > mountedAt && at - mountedAt <= PASSWORD_EXPIRY_WARNING_MS;
}

export interface UsageRecord {
  scope: "member" | "organization";
  usedBytes: number;
  limitBytes: number;
  memberLimitBytes: number;
  warningLevel: number;
  canManage: boolean;
}

const count = (value: unknown, fallback: number): number => (typeof value === "number" && Number.isFinite(value) ? value : fallback);

export function readUsage(usage: unknown): UsageRecord | undefined {
  if (typeof usage !== "object" || usage === null) return undefined;
  return {
    scope: member(usage, "scope") === "member" ? "member" : "organization",
    usedBytes: Math.max(0, count(member(usage, "usedBytes"), 0)),
    limitBytes: count(member(usage, "limitBytes"), -1),
    memberLimitBytes: count(member(usage, "memberLimitBytes"), -1),
    warningLevel: count(member(usage, "warningLevel"), 0),
    canManage: member(usage, "canManage") === true,
  };
}

// The storage card shows the member's own share when the member has a limit of its own.
export function storageView(usage: UsageRecord): { mine: boolean; limit: number } {
  const mine = usage.scope === "member" && usage.memberLimitBytes !== -1;
  return { mine, limit: mine ? usage.memberLimitBytes : usage.limitBytes };
}

export function storageLevelChip(level: number): { key: string; tone: "danger" | "warning" } | null {
  if (level <= 0) return null;
  if (level >= 100) return { key: "storage.level.100", tone: "danger" };
  if (level >= 90) return { key: "storage.level.90", tone: "warning" };
  return { key: "storage.level.80", tone: "warning" };
}

export type StorageFullVariant = { kind: "member" } | { kind: "organization"; manager: boolean };

export function storageFullVariant(usage: UsageRecord | undefined, manager: boolean): StorageFullVariant | null {
  if (!usage || usage.warningLevel < 100) return null;
  return usage.scope === "member" ? { kind: "member" } : { kind: "organization", manager };
}

export interface Broadcast {
  id: string;
  title: string;
  body: string;
  author: string | undefined;
}

export function firstLiveBroadcast(answer: unknown, dismissed: readonly string[], now: number): Broadcast | null {
  const listed = Array.isArray(answer) ? answer : member(answer, "items");
  if (!Array.isArray(listed)) return null;
  for (const item of listed) {
    const id = text(member(item, "id"));
    if (!id || dismissed.includes(id)) continue;
    const endsAt = time(member(item, "endsAt"));
    const live = member(item, "live") === true || (member(item, "live") === undefined && (endsAt === undefined || endsAt > now));
    if (!live) continue;
    return { id, title: text(member(item, "title")) ?? "", body: text(member(item, "body")) ?? "", author: text(member(item, "authorName")) };
  }
  return null;
}

export const MANAGER_ROLES: ReadonlySet<string> = new Set(["owner", "admin"]);

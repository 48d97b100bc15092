// What a notification is called and where it leads: its kind, its title and detail in the user's
// language, the screen it opens, and the native notification the desktop raises for it.
import type { DriveApi } from "../api/client";
import { isRecord } from "../api/driveError";
import { formatBytes, formatNumber, isolate } from "../format/numbers";
import { intlLocaleTag } from "../i18n/languages";
import type { Route } from "../routes/route";

export const NOTIFICATION_KINDS = [
  "item_shared", "items_shared", "team_drive_added", "storage_warning_organization", "storage_warning_organization_full",
  "storage_warning_member", "storage_warning_member_full", "conflict", "broadcast", "comment", "comment_reply", "mention",
  "invitation", "role_changed", "member_removed", "ip_allowlist", "impersonation_started", "member_suspended",
  "member_unsuspended", "organization_suspended", "organization_unsuspended", "billing_receipt", "payment_failed",
  "trial_started", "trial_ending", "subscription_canceled", "trash_purge_soon", "trash_purge_soon_team", "trash_purge_failed",
  "trash_purge_failed_team", "trash_purged_by_admin", "files_received", "download_limit_reached", "link_edits", "audit_alert",
  "malware_found", "abuse_link_disabled", "abuse_content_removed", "abuse_action_lifted", "abuse_appeal_rejected", "unknown",
] as const;
export type NotificationKind = (typeof NOTIFICATION_KINDS)[number];
const KNOWN: ReadonlySet<string> = new Set(NOTIFICATION_KINDS);

/** A notification of the lists, as far as the client reads it. */
export type NotificationItem = {
  id: string;
  type?: string;
  event?: string;
  data?: Record<string, unknown> | null;
  namespaceId?: string | null;
  createdAt?: string;
  read?: boolean;
};

function data(item: NotificationItem): Record<string, unknown> {
  return isRecord(item.data) ? item.data : {};
}

function text(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

function count(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

export function notificationKind(item: NotificationItem): NotificationKind {
  const event = item.event ?? "";
  const details = data(item);
  if (event === "storage_warning") {
    const scope = details.scope === "member" ? "storage_warning_member" : "storage_warning_organization";
    return (count(details.level) ?? 0) >= 100 ? `${scope}_full` : scope;
  }
  if (event === "trash_purge_soon" || event === "trash_purge_failed") {
    return text(details.name) ? `${event}_team` : event;
  }
  return KNOWN.has(event) ? (event as NotificationKind) : "unknown";
}

const TRASH_KINDS: ReadonlySet<NotificationKind> = new Set([
  "trash_purge_soon", "trash_purge_soon_team", "trash_purge_failed", "trash_purge_failed_team", "trash_purged_by_admin",
]);
const BILLING_KINDS: ReadonlySet<NotificationKind> = new Set([
  "storage_warning_organization", "storage_warning_organization_full", "billing_receipt", "payment_failed", "trial_started",
  "trial_ending", "subscription_canceled",
]);
const ABUSE_KINDS: ReadonlySet<NotificationKind> = new Set([
  "abuse_link_disabled", "abuse_content_removed", "abuse_action_lifted", "abuse_appeal_rejected",
]);

// The folder of a shared item with its share dialog (or its selection) open.
function sharedItemFolder(drive: string | undefined, node: string | undefined, parent: string | undefined, field: "share" | "select"): Route {
  if (!drive || !node) return { name: "notifications" };
  if (parent && parent !== drive) return { name: "files", drive, nodeId: parent, [field]: node };
  return { name: "files", drive, [field]: node };
}

/** The screen a notification opens. */
export function notificationRoute(item: NotificationItem): Route {
  const kind = notificationKind(item);
  const details = data(item);
  const node = text(details.nodeId);
  const drive = text(item.namespaceId);
  switch (kind) {
    case "items_shared":
      return { name: "shared" };
    case "item_shared":
      return drive && node ? { name: "sharedItem", namespaceId: drive, rootId: node } : { name: "shared" };
    case "team_drive_added":
      return drive ? { name: "files", drive } : { name: "teamDrives" };
    case "comment":
    case "comment_reply":
    case "mention":
      return drive && node ? { name: "sharedItem", namespaceId: drive, rootId: node, comments: true } : { name: "notifications" };
    case "storage_warning_member":
    case "storage_warning_member_full":
      return { name: "trash" };
    case "conflict":
      return { name: "conflicts" };
    case "files_received":
      return drive && node ? { name: "files", nodeId: node, drive } : { name: "fileRequests" };
    case "download_limit_reached":
    case "link_edits":
      return sharedItemFolder(drive, node, text(details.parentId), "share");
    case "malware_found":
      return sharedItemFolder(drive, node, text(details.parentId), "select");
    case "ip_allowlist":
      return { name: "organization" };
    case "impersonation_started":
      return { name: "audit" };
    case "audit_alert": {
      const event = text(details.eventId);
      return event ? { name: "audit", event } : { name: "audit" };
    }
    case "role_changed":
      return { name: "home" };
    default:
      if (TRASH_KINDS.has(kind)) return drive ? { name: "trash", drive } : { name: "trash" };
      if (BILLING_KINDS.has(kind)) return { name: "billing" };
      if (ABUSE_KINDS.has(kind)) return { name: "orgTakedowns" };
      return { name: "notifications" };
  }
}

export type Translate = (key: string, values?: Record<string, string | number>) => string;

export type DescribeOptions = {
  t: Translate;
  language: string;
  /** A date and time in the user's settings; the platform's own form of the language otherwise. */
  formatDateTime?: (value: string) => string;
};

const ROLES: ReadonlySet<string> = new Set(["owner", "admin", "member", "billing", "guest"]);
const STORAGE_KINDS: ReadonlySet<NotificationKind> = new Set([
  "storage_warning_organization", "storage_warning_organization_full", "storage_warning_member", "storage_warning_member_full",
]);

function names(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((name): name is string => typeof name === "string" && name !== "") : [];
}

/** The title and the detail (empty when the kind has none) of a notification. */
export function describeNotification(item: NotificationItem, options: DescribeOptions): { title: string; detail: string } {
  const { t, language } = options;
  const kind = notificationKind(item);
  const d = data(item);
  const number = (value: unknown) => formatNumber(count(value) ?? 0, language);
  const dateTime = (value: unknown) => {
    const given = text(value);
    if (!given) return "";
    if (options.formatDateTime) return options.formatDateTime(given);
    const date = new Date(given);
    return Number.isNaN(date.getTime()) ? given : date.toLocaleString(intlLocaleTag(language));
  };
  const named = (value: unknown) => isolate(text(value) ?? "");
  const role = text(d.role);
  const actor = text(d.actor);
  const values = {
    actor: isolate(actor ?? t(kind === "files_received" ? "fileRequests.anUploader" : "notifications.someone")),
    organization: named(d.organization),
    name: named(d.name),
    title: named(d.title),
    role: isolate(role && ROLES.has(role) ? t(`notifications.roles.${role}`) : (role ?? "")),
    level: new Intl.NumberFormat(intlLocaleTag(language), { style: "percent", maximumFractionDigits: 0 }).format((count(d.level) ?? 0) / 100),
    count: number(d.count),
    until: isolate(dateTime(d.until)),
  };
  const title = t(`notifications.events.${kind}`, values);

  const separator = language === "ar" ? "، " : ", ";
  // A list of names, with "and n more" when the count says there were more than were named.
  const nameList = (key: string, extra: Record<string, string | number> = {}) => {
    const listed = names(d.names);
    const total = count(d.count) ?? listed.length;
    const joined = isolate(listed.join(separator));
    return total > listed.length
      ? t(`notifications.details.${key}More`, { ...extra, names: joined, more: formatNumber(total - listed.length, language) })
      : t(`notifications.details.${key}`, { ...extra, names: joined });
  };
  const reason = () => (text(d.note) ? t("notifications.details.abuseNote", { note: isolate(text(d.note) as string) }) : "");

  let detail = "";
  if (kind === "broadcast") detail = text(d.body) ?? "";
  else if (STORAGE_KINDS.has(kind)) {
    const used = count(d.usedBytes);
    const limit = count(d.limitBytes);
    if (used !== undefined && limit !== undefined) {
      detail = t("notifications.details.usedOf", { used: formatBytes(used, language), limit: formatBytes(limit, language) });
    }
  } else if (kind === "ip_allowlist") detail = t("notifications.details.allowlist", { added: number(d.added), removed: number(d.removed) });
  else if (kind === "invitation") detail = t("notifications.details.invitation");
  else if (kind === "impersonation_started") {
    detail = text(d.ticket)
      ? t("notifications.details.impersonationTicket", { ticket: named(d.ticket) })
      : t("notifications.details.impersonation");
  } else if (kind === "malware_found") {
    detail = text(d.drive)
      ? t("notifications.details.malwareTeam", { signature: named(d.signature), drive: named(d.drive) })
      : t("notifications.details.malwarePersonal", { signature: named(d.signature) });
  } else if (ABUSE_KINDS.has(kind)) detail = reason();
  else if (kind === "audit_alert") {
    const rule = text(d.rule);
    if (rule === "failed_sign_ins") {
      const minutes = count(d.windowMinutes) ?? 0;
      const window = new Intl.NumberFormat(intlLocaleTag(language), { style: "unit", unit: "minute", unitDisplay: "long" }).format(minutes);
      detail = t("notifications.details.failedSignIns", { count: number(d.count), window });
    } else if (rule) detail = text(d.ruleTitle) ?? "";
  } else if (kind === "item_shared") {
    if (text(d.group)) detail = t("notifications.details.group", { group: named(d.group) });
  } else if (kind === "items_shared") {
    const list = nameList("names");
    detail = text(d.group) ? `${t("notifications.details.group", { group: named(d.group) })} · ${list}` : list;
  } else if (kind === "member_removed") {
    if (count(d.retainedDays) !== undefined) detail = t("notifications.details.retained", { days: number(d.retainedDays) });
  } else if (kind === "conflict") detail = t("notifications.details.conflict");
  else if (kind === "trash_purge_soon" || kind === "trash_purge_soon_team") detail = nameList("purgeSoon", { date: isolate(dateTime(d.date)) });
  else if (kind === "trash_purge_failed" || kind === "trash_purge_failed_team") detail = t("notifications.details.purgeFailed");
  else if (kind === "trash_purged_by_admin") detail = t("notifications.details.purgedByAdmin");
  else if (kind === "files_received") detail = nameList("received", { size: formatBytes(count(d.bytes) ?? 0, language) });
  else if (kind === "download_limit_reached") detail = t("notifications.details.downloadLimit", { max: number(d.maxDownloads) });
  else if (kind === "link_edits") {
    detail = t("notifications.details.linkEdits", { uploaded: number(d.uploaded), replaced: number(d.replaced), deleted: number(d.deleted) });
  } else if (kind === "comment" || kind === "comment_reply" || kind === "mention") detail = text(d.excerpt) ?? "";
  return { title, detail };
}

/** The payload of a "notification" stream event, as far as it is read. */
export type NotificationPayload = { id?: unknown; organizationId?: unknown; type?: unknown };

export type NotificationPreference = { type: string; inApp?: boolean; email?: boolean; push?: boolean; locked?: boolean };

export type PushDependencies = {
  api: DriveApi;
  /** The native notification; absent where the platform shows none. */
  showNotification?: ((notification: { id: string; title: string; body: string }) => Promise<boolean>) | undefined;
  /** The user's notification preferences (cached by the caller). */
  preferences: () => Promise<readonly NotificationPreference[]>;
  describe: (item: NotificationItem) => { title: string; detail: string };
};

/**
 * Raises the native notification of a payload when the user still has it unread among the ten
 * newest and wants it pushed. Every failure is dropped: a missed desktop notification is better
 * than an error the user cannot act on.
 */
export async function pushDesktopNotification(payload: NotificationPayload, dependencies: PushDependencies): Promise<boolean> {
  const { api, showNotification } = dependencies;
  if (!showNotification || typeof payload.id !== "string" || typeof payload.organizationId !== "string") return false;
  try {
    const { data } = await api.GET("/v1/notifications", {
      params: { query: { organizationId: payload.organizationId, filter: "unread", limit: 10 } },
    });
    const items = isRecord(data) && Array.isArray(data.items) ? (data.items as unknown[]) : [];
    const item = items.find((candidate): candidate is NotificationItem => isRecord(candidate) && candidate.id === payload.id);
    if (!item) return false;
    const preference = (await dependencies.preferences()).find((entry) => entry.type === item.type);
    if (preference?.push !== true) return false;
    const { title, detail } = dependencies.describe(item);
    const organization = text(data && isRecord(item.data) ? item.data.organization : undefined);
    return await showNotification({ id: item.id, title, body: detail || organization || "" });
  } catch {
    return false;
  }
}

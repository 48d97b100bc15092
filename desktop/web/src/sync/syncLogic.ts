import { cachedNumberFormat } from "../format/numbers";
import { intlLocaleTag } from "../i18n/languages";
import type { Counts, NamespaceStatus, StreamingInfo, SyncState, SyncStatus } from "../platform/records";

export type Tone = "success" | "info" | "warning" | "neutral" | "danger";

const STATE_TONES: Record<SyncState, Tone> = {
  up_to_date: "success",
  syncing: "info",
  starting: "info",
  paused: "warning",
  offline: "warning",
  not_synced: "neutral",
  error: "danger",
  removed: "danger",
  signed_out: "danger",
};

// A state the native side invents later still gets a chip rather than breaking the screen.
export function stateTone(state: string): Tone {
  return Object.hasOwn(STATE_TONES, state) ? STATE_TONES[state as SyncState] : "neutral";
}

export const SYNC_STATES: readonly SyncState[] = [
  "starting", "up_to_date", "syncing", "paused", "offline", "error", "removed", "signed_out", "not_synced",
];

export const SYNC_REASONS = [
  "user", "quota_exceeded", "member_quota_exceeded", "plan_limit", "mfa_required", "password_expired", "ip_not_allowed",
  "device_revoked", "device_wiped", "account_suspended", "member_suspended", "organization_suspended", "access_removed",
  "update_required", "read_only",
] as const;

// Unknown codes fall back to the state's own text, so a newer native side never shows a raw key.
export function stateKey(state: string): string {
  return SYNC_STATES.includes(state as SyncState) ? `sync.states.${state}` : "sync.states.error";
}

export function reasonKey(reason: string | null | undefined): string | undefined {
  return reason && (SYNC_REASONS as readonly string[]).includes(reason) ? `sync.reasons.${reason}` : undefined;
}

export interface SyncTotals {
  uploads: number;
  downloads: number;
  pending: number;
  conflicts: number;
  errors: number;
}

export function syncTotals(namespaces: readonly NamespaceStatus[]): SyncTotals {
  const totals: SyncTotals = { uploads: 0, downloads: 0, pending: 0, conflicts: 0, errors: 0 };
  for (const drive of namespaces) {
    totals.uploads += drive.uploads ?? 0;
    totals.downloads += drive.downloads ?? 0;
    totals.pending += drive.pending ?? 0;
    totals.conflicts += drive.conflicts ?? 0;
    totals.errors += drive.errors?.length ?? 0;
  }
  return totals;
}

export function isOnDemandDrive(status: Pick<SyncStatus, "streaming" | "migrating">, drive: Pick<NamespaceStatus, "state">): boolean {
  return status.streaming === true && (status.migrating === null || status.migrating === undefined) && drive.state !== "not_synced";
}

type Translate = (key: string, values?: Record<string, string | number>) => string;

// The statistics section names a personal drive "My files"; the drive list names it by its
// organization alone.
export function statsDriveLabel(drive: Pick<NamespaceStatus, "organizationName" | "driveName" | "kind">, t: Translate): string {
  const name = drive.kind === "personal" ? t("pages.sync.myFiles") : (drive.driveName ?? t("pages.sync.myFiles"));
  return t("pages.sync.teamDrive", { organization: drive.organizationName, drive: name });
}

export function listDriveLabel(drive: { organizationName: string; driveName: string | null }, t: Translate): string {
  return drive.driveName ? t("pages.sync.teamDrive", { organization: drive.organizationName, drive: drive.driveName }) : drive.organizationName;
}

export type StatsPeriod = "today" | "week" | "total";
export const STATS_PERIODS: readonly StatsPeriod[] = ["today", "week", "total"];

export interface StatsSum {
  today: Counts;
  week: Counts;
  total: Counts;
  // null: "Not yet".
  lastFullSync: number | null;
}

const zeroCounts = (): Counts => ({ uploadBytes: 0, downloadBytes: 0, uploadFiles: 0, downloadFiles: 0, conflicts: 0 });
const COUNT_KEYS: readonly (keyof Counts)[] = ["uploadBytes", "downloadBytes", "uploadFiles", "downloadFiles", "conflicts"];

function finite(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

// The last full sync of a selection is the oldest of its drives', and only once every chosen
// drive has had one: a single drive that never finished keeps the whole selection at "Not yet".
export function sumStats(drives: readonly Pick<NamespaceStatus, "stats">[]): StatsSum {
  const sum: StatsSum = { today: zeroCounts(), week: zeroCounts(), total: zeroCounts(), lastFullSync: null };
  let oldest: number | null = null;
  let allDone = drives.length > 0;
  for (const drive of drives) {
    const stats = drive.stats;
    for (const period of STATS_PERIODS) {
      const counts = stats?.[period];
      if (!counts) continue;
      for (const key of COUNT_KEYS) sum[period][key] += finite(counts[key]);
    }
    const last = stats?.lastFullSync;
    if (typeof last !== "number" || !Number.isFinite(last)) allDone = false;
    else oldest = oldest === null ? last : Math.min(oldest, last);
  }
  sum.lastFullSync = allDone ? oldest : null;
  return sum;
}

export type SpeedKey = "upload" | "download" | "averageUpload" | "averageDownload";

export function sumSpeed(speeds: SyncStatus["speeds"] | undefined, namespaceIds: readonly string[], key: SpeedKey): number {
  let total = 0;
  for (const id of namespaceIds) {
    const entry = speeds && Object.hasOwn(speeds, id) ? speeds[id] : undefined;
    total += finite(entry?.[key]);
  }
  return total;
}

// Bytes per second as KB/s (1000 bytes), one fraction digit at most, digits of the UI language.
export function formatRate(bytesPerSecond: number, language: string): string {
  const value = Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond / 1000 : 0;
  return cachedNumberFormat(intlLocaleTag(language), { maximumFractionDigits: 1 }).format(value);
}

// The bandwidth form speaks KB/s; the native side stores bytes per second, and 0 means no limit.
export const BANDWIDTH_MAX_KB = 1_000_000;

export function limitToKb(bytesPerSecond: number): number {
  return Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? Math.round(bytesPerSecond / 1000) : 0;
}

// Returns null for what the form must not send: not a whole number, negative, or past the limit.
export function kbToLimit(text: string): number | null {
  if (!/^\d+$/.test(text.trim())) return null;
  const kb = Number(text.trim());
  return kb <= BANDWIDTH_MAX_KB ? kb * 1000 : null;
}

export type StreamingAvailability = "available" | "needsBuild" | "needsMacos";

export function streamingAvailability(info: Pick<StreamingInfo, "supported" | "bundled">): StreamingAvailability {
  if (!info.supported) return "needsMacos";
  return info.bundled ? "available" : "needsBuild";
}

export type MigrationPhase = "idle" | "toStreaming" | "toMirror";

export function migrationPhase(migrating: unknown): MigrationPhase {
  if (migrating === true) return "toStreaming";
  if (migrating === false) return "toMirror";
  return "idle";
}

const GIB = 1_073_741_824;
export const STREAM_CACHE_LIMITS: readonly number[] = [5, 10, 25, 50, 100].map((count) => count * GIB);

export const NO_CACHE_LIMIT = "none";

// The selector's value for a stored limit: "" (no option) for a limit the list does not offer.
export function cacheLimitOption(limit: number | null | undefined): string {
  if (limit === null || limit === undefined) return NO_CACHE_LIMIT;
  return STREAM_CACHE_LIMITS.includes(limit) ? String(limit) : "";
}

// Only the listed byte counts are ever sent; anything else means no limit.
export function cacheLimitFromOption(option: string): number | null {
  const value = Number(option);
  return /^\d+$/.test(option) && STREAM_CACHE_LIMITS.includes(value) ? value : null;
}

export type ReasonActionKind = "checkForUpdates" | "security" | "plans" | null;

export function reasonActionKind(reason: string | null | undefined): ReasonActionKind {
  switch (reason) {
    case "update_required":
      return "checkForUpdates";
    case "mfa_required":
    case "password_expired":
      return "security";
    case "quota_exceeded":
    case "plan_limit":
      return "plans";
    default:
      return null;
  }
}

export const SYNC_ERROR_CODES: Record<string, string> = {
  not_allowed: "policy.syncErrors.notAllowed",
  too_large: "policy.syncErrors.tooLarge",
  plan_limit: "policy.syncErrors.planLimit",
  quota: "policy.syncErrors.quota",
  infected: "policy.syncErrors.infected",
};

export function syncErrorKey(message: string): string | undefined {
  return Object.hasOwn(SYNC_ERROR_CODES, message) ? SYNC_ERROR_CODES[message] : undefined;
}

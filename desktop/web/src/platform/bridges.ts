import { invokeCommand, type Unsubscribe } from "./host";
import type {
  AppAbout, CacheClearing, CacheEntry, CacheKind, Channel, DrivesPayload, ExclusionItem, Limits, OverlaySettings,
  StreamingInfo, Switches, SyncStatus, UpdateStatus,
} from "./records";
import { subscribeNative } from "./subscription";

// The native operations of the desktop window, one command each. Errors reach the caller as the
// native side's short text, except for the settings whose screens show fixed words.

export type ReportError = (error: unknown, source: string) => void;

export interface NotificationRequest {
  id: string;
  title: string;
  body: string;
}

export interface DesktopBridge {
  about(): Promise<AppAbout>;
  caches(): Promise<CacheEntry[]>;
  clearCache(kind: CacheKind): Promise<CacheClearing>;
  notifications(): Promise<Switches>;
  setNotifications(switches: Switches): Promise<void>;
  showNotification(notification: NotificationRequest): Promise<boolean>;
  setLaunchAtLogin(enabled: boolean): Promise<boolean>;
  updateStatus(): Promise<UpdateStatus>;
  subscribeUpdates(handler: (status: UpdateStatus) => void): Unsubscribe;
  checkForUpdates(): Promise<void>;
  installUpdate(): Promise<void>;
  setChannel(channel: Channel): Promise<void>;
  retrySession(): Promise<boolean>;
}

export interface SetDriveOptions {
  keep?: boolean | null;
  exclusions?: string[] | null;
}

export interface SyncBridge {
  bandwidth(): Promise<Limits>;
  setBandwidth(limits: Limits): Promise<void>;
  getStatus(): Promise<SyncStatus>;
  subscribe(handler: (status: SyncStatus) => void): Unsubscribe;
  pause(): Promise<void>;
  resume(): Promise<void>;
  retry(): Promise<void>;
  refresh(): Promise<void>;
  openFolder(namespaceId?: string | null): Promise<void>;
  drives(): Promise<DrivesPayload>;
  setDrive(namespaceId: string, enabled: boolean, options?: SetDriveOptions): Promise<void>;
  exclusions(namespaceId: string): Promise<ExclusionItem[]>;
  setExclusions(namespaceId: string, exclusions: string[]): Promise<void>;
  setNewTeamDrives(enabled: boolean): Promise<void>;
  dismissNotices(namespaceIds?: string[] | null): Promise<void>;
  finishSetup(): Promise<void>;
  freeSpace(): Promise<number | null>;
  overlays(): Promise<OverlaySettings>;
  setOverlays(enabled: boolean): Promise<void>;
  streaming(): Promise<StreamingInfo>;
  setStreaming(enabled: boolean, keepCopy: boolean): Promise<void>;
  setStreamCache(limit: number | null): Promise<void>;
}

// Report sources are dotted names of the area that failed, written in two parts so that nothing
// mistakes them for dictionary keys: they are never shown.
const source = (area: string, name: string) => `${area}.${name}`;

export const FIXED_FAILURE_TEXTS = {
  notifications: { text: "Notification settings could not be saved", source: source("notifications", "settings") },
  bandwidth: { text: "Bandwidth settings could not be saved", source: source("sync", "bandwidth") },
  overlays: { text: "Overlay settings could not be saved", source: source("sync", "overlays") },
  streaming: { text: "Streaming could not be changed", source: source("sync", "streaming") },
} as const;

// Sends a command whose answer nobody reads.
async function run(name: string, args: Record<string, unknown> = {}): Promise<void> {
  await invokeCommand(name, args);
}

// The native text is kept for the report only; the caller sees the fixed words.
function withFixedFailure(
  failure: { text: string; source: string },
  reportError: ReportError,
  name: string,
  args: Record<string, unknown>,
): Promise<void> {
  return run(name, args).catch((native: unknown) => {
    const error = new Error(failure.text, { cause: native });
    reportError(error, failure.source);
    throw error;
  });
}

export function createDesktopBridge(options: { reportError: ReportError; reloadSession: () => Promise<boolean> }): DesktopBridge {
  const { reportError, reloadSession } = options;
  return {
    about: () => invokeCommand<AppAbout>("app_about"),
    caches: () => invokeCommand<CacheEntry[]>("cache_report"),
    clearCache: (kind) => invokeCommand<CacheClearing>("cache_clear", { kind }),
    notifications: () => invokeCommand<Switches>("notifications_get"),
    setNotifications: (switches) =>
      withFixedFailure(FIXED_FAILURE_TEXTS.notifications, reportError, "notifications_set", { switches }),
    showNotification: (notification) =>
      invokeCommand<unknown>("notification_show", { ...notification }).then(
        (shown) => shown === true,
        () => false,
      ),
    setLaunchAtLogin: (enabled) => invokeCommand<boolean>("launch_at_login_set", { enabled }),
    updateStatus: () => invokeCommand<UpdateStatus>("update_status"),
    subscribeUpdates: (handler) => subscribeNative<UpdateStatus>("update://status", handler),
    checkForUpdates: () => run("update_check"),
    installUpdate: () => run("update_install"),
    setChannel: (channel) => run("update_set_channel", { channel }),
    retrySession: () => reloadSession().catch(() => false),
  };
}

export function createSyncBridge(options: { reportError: ReportError }): SyncBridge {
  const { reportError } = options;
  return {
    bandwidth: () => invokeCommand<Limits>("sync_bandwidth"),
    setBandwidth: (limits) => withFixedFailure(FIXED_FAILURE_TEXTS.bandwidth, reportError, "sync_set_bandwidth", { limits }),
    getStatus: () => invokeCommand<SyncStatus>("sync_status"),
    subscribe: (handler) => subscribeNative<SyncStatus>("sync://status", handler),
    pause: () => run("sync_pause"),
    resume: () => run("sync_resume"),
    retry: () => run("sync_retry"),
    refresh: () => run("sync_refresh"),
    openFolder: (namespaceId) => run("sync_open_folder", { namespaceId: namespaceId ?? null }),
    drives: () => invokeCommand<DrivesPayload>("sync_drives"),
    setDrive: (namespaceId, enabled, options) =>
      run("sync_set_drive", { namespaceId, enabled, keep: options?.keep ?? null, exclusions: options?.exclusions ?? null }),
    exclusions: (namespaceId) => invokeCommand<ExclusionItem[]>("sync_exclusions", { namespaceId }),
    setExclusions: (namespaceId, exclusions) => run("sync_set_exclusions", { namespaceId, exclusions }),
    setNewTeamDrives: (enabled) => run("sync_set_new_team_drives", { enabled }),
    dismissNotices: (namespaceIds) => run("sync_dismiss_notices", { namespaceIds: namespaceIds ?? null }),
    finishSetup: () => run("sync_finish_setup"),
    freeSpace: () => invokeCommand<number | null>("sync_free_space"),
    overlays: () => invokeCommand<OverlaySettings>("sync_overlays"),
    setOverlays: (enabled) => withFixedFailure(FIXED_FAILURE_TEXTS.overlays, reportError, "sync_set_overlays", { enabled }),
    streaming: () => invokeCommand<StreamingInfo>("sync_streaming"),
    setStreaming: (enabled, keepCopy) =>
      withFixedFailure(FIXED_FAILURE_TEXTS.streaming, reportError, "sync_set_streaming", { enabled, keepCopy }),
    setStreamCache: (limit) => run("sync_set_stream_cache", { limit }),
  };
}

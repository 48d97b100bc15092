// The records the native side answers with, under the JSON keys it sends.

export type SyncState =
  | "starting" | "up_to_date" | "syncing" | "paused" | "offline" | "error" | "removed" | "signed_out" | "not_synced";

export interface Counts {
  uploadBytes: number;
  downloadBytes: number;
  uploadFiles: number;
  downloadFiles: number;
  conflicts: number;
}

export interface NamespaceStatus {
  namespaceId: string;
  organizationId: string;
  organizationName: string;
  kind: "personal" | "team";
  driveName: string | null;
  folder: string | null;
  state: SyncState;
  reason: string | null;
  message: string | null;
  uploads: number;
  downloads: number;
  pending: number;
  blocked: number;
  conflicts: number;
  errors: { path: string; message: string; at: string }[];
  lastSyncedAt: string | null;
  excluded: number;
  removing: boolean;
  cleared: number;
  stats: { today: Counts; week: Counts; total: Counts; lastFullSync: number | null };
}

export interface NewDrive {
  namespaceId: string;
  organizationName: string;
  driveName: string;
  syncing: boolean;
}

export interface SyncStatus {
  state: SyncState;
  reason: string | null;
  paused: boolean;
  namespaces: NamespaceStatus[];
  setupNeeded: boolean;
  newDrives: NewDrive[];
  speeds: Record<string, { upload: number; download: number; averageUpload: number; averageDownload: number }>;
  streaming: boolean;
  migrating: unknown;
}

export interface StreamingInfo {
  supported: boolean;
  bundled: boolean;
  enabled: boolean;
  migrating: boolean | null;
  cacheBytes: number;
  cacheLimit: number | null;
  waiting: number;
}

// The update phase and its fields belong to the updater; screens read them as sent.
export type UpdateStatus = { phase?: unknown } & Record<string, unknown>;

export interface AppInfo {
  coreVersion: string;
  dataDir: string;
  syncFolder: string;
}

export interface AppAbout {
  version: string;
  channel: "stable" | "beta";
  sessionStorage: "keychain" | "file" | "locked";
  launchAtLogin: boolean | null;
  updatesEnabled: boolean;
  selfUpdating: boolean;
}

export type CacheKind = "stores" | "unusedStores" | "statistics" | "keptFolders" | "webView" | "downloadedFiles";

export interface CacheEntry {
  kind: CacheKind;
  bytes: number;
  items: number;
  partial: boolean;
  clearable: boolean;
  held: number;
}

export interface CacheClearing {
  kind: CacheKind;
  cleared: number;
  held: number;
}

export interface Switches {
  conflicts: boolean;
  errors: boolean;
  quota: boolean;
  updates: boolean;
  server: boolean;
}

export interface Limits {
  upload: number;
  download: number;
}

export interface DriveSetting {
  namespaceId: string;
  organizationId: string;
  organizationName: string;
  kind: "personal" | "team";
  driveName: string | null;
  folder: string | null;
  enabled: boolean;
  kept: boolean;
  removing: boolean;
  notice: boolean;
  uploads: number;
  pending: number;
  excluded: number;
}

export interface DrivesPayload {
  setUp: boolean;
  syncNewTeamDrives: boolean;
  base: string;
  drives: DriveSetting[];
}

export interface ExclusionItem {
  id: string;
  name: string | null;
  // Ids of the folder's ancestors below the drive's root, top first.
  path: string[];
}

export interface OverlaySettings {
  enabled: boolean;
  supported: boolean;
}

export interface DropItem {
  id: string;
  name: string;
  size: number;
}

export interface DeepLink {
  kind: "checkoutReturn";
  organizationId: string;
  checkoutId: string;
  canceled: boolean;
}

export type Channel = "stable" | "beta";

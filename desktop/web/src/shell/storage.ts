import { useSyncExternalStore } from "react";
import { ORGANIZATION_STORAGE_KEY } from "../session/signOut";
import { LOCALE_STORAGE_KEY, safeLocalStorage } from "../i18n/localization";
import { IMPERSONATION_STORAGE_KEY } from "../session/impersonation";
import { safeSessionStorage } from "../session/storage";

// What the shell keeps in the web view's storage. Every access is guarded: a store that is
// missing or throws reads as empty, and a write that fails still changes this run's state.
export const STORAGE_KEYS = {
  theme: "drive.theme",
  locale: LOCALE_STORAGE_KEY,
  organization: ORGANIZATION_STORAGE_KEY,
  teamDrive: "drive.teamDrive",
  contextPanel: "drive.contextPanel",
  dismissedBroadcasts: "drive.dismissedBroadcasts",
  dismissedMaintenance: "drive.dismissedMaintenance",
  activity: "drive.activity",
  invitation: "drive.invitation",
  impersonation: IMPERSONATION_STORAGE_KEY,
  refreshToken: "drive.refreshToken",
} as const;

// The two kept in session storage; the rest live in local storage.
export const SESSION_STORAGE_KEYS: ReadonlySet<string> = new Set([STORAGE_KEYS.invitation, STORAGE_KEYS.impersonation]);

export type StoreSource = () => Storage | undefined;

let localSource: StoreSource = safeLocalStorage;
let sessionSource: StoreSource = safeSessionStorage;

// Tests hand in a store that fails on purpose.
export function setStorageSources(local: StoreSource, session: StoreSource = safeSessionStorage): () => void {
  const previous = [localSource, sessionSource] as const;
  localSource = local;
  sessionSource = session;
  return () => {
    [localSource, sessionSource] = previous;
  };
}

function storeFor(key: string): Storage | undefined {
  try {
    return SESSION_STORAGE_KEYS.has(key) ? sessionSource() : localSource();
  } catch {
    return undefined;
  }
}

export function readKey(key: string): string | null {
  try {
    return storeFor(key)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string | null): boolean {
  try {
    const store = storeFor(key);
    if (!store) return false;
    if (value === null) store.removeItem(key);
    else store.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

function readJson(key: string): unknown {
  const text = readKey(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// Theme and panel.

export type ThemePreference = "light" | "dark" | "system";

export function readThemePreference(): ThemePreference {
  const stored = readKey(STORAGE_KEYS.theme);
  return stored === "dark" || stored === "system" ? stored : "light";
}

export function readContextPanelOpen(): boolean {
  return readKey(STORAGE_KEYS.contextPanel) !== "closed";
}

export function writeContextPanelOpen(open: boolean): void {
  writeKey(STORAGE_KEYS.contextPanel, open ? "open" : "closed");
}

// Dismissed lists: ids of texts only, the newest kept.

export const DISMISSED_BROADCASTS_KEPT = 50;
export const DISMISSED_MAINTENANCE_KEPT = 20;

export function readIdList(key: string): string[] {
  const value = readJson(key);
  return Array.isArray(value) ? value.filter((id): id is string => typeof id === "string") : [];
}

export function addToIdList(key: string, id: string, kept: number): string[] {
  const next = [...readIdList(key).filter((known) => known !== id), id].slice(-kept);
  writeKey(key, JSON.stringify(next));
  return next;
}

// The organization context: the current organization and the team drive last chosen in each.
// Writers tell every subscriber afterwards, also when the write failed, so the in-memory copy
// below is what this run uses.

interface OrganizationStorage {
  organization: string | null;
  teamDrives: Readonly<Record<string, string>>;
}

let memory: OrganizationStorage | null = null;
const subscribers = new Set<() => void>();
const leftOrganizations = new Set<string>();

function readTeamDrives(): Record<string, string> {
  const value = readJson(STORAGE_KEYS.teamDrive);
  const map: Record<string, string> = {};
  if (typeof value !== "object" || value === null || Array.isArray(value)) return map;
  for (const [organization, drive] of Object.entries(value)) if (typeof drive === "string") map[organization] = drive;
  return map;
}

function snapshot(): OrganizationStorage {
  memory ??= { organization: readKey(STORAGE_KEYS.organization), teamDrives: readTeamDrives() };
  return memory;
}

function tell(next: OrganizationStorage) {
  memory = next;
  for (const subscriber of [...subscribers]) subscriber();
}

export function subscribeOrganizationStorage(subscriber: () => void): () => void {
  subscribers.add(subscriber);
  return () => void subscribers.delete(subscriber);
}

export function storedOrganizationId(): string | null {
  return snapshot().organization;
}

export function rememberedTeamDrive(organizationId: string): string | undefined {
  return snapshot().teamDrives[organizationId];
}

export function setCurrentOrganization(organizationId: string | null): void {
  writeKey(STORAGE_KEYS.organization, organizationId);
  tell({ ...snapshot(), organization: organizationId });
}

export function rememberTeamDrive(organizationId: string, driveId: string | null): void {
  const teamDrives = { ...snapshot().teamDrives };
  if (driveId === null) delete teamDrives[organizationId];
  else teamDrives[organizationId] = driveId;
  writeKey(STORAGE_KEYS.teamDrive, JSON.stringify(teamDrives));
  tell({ ...snapshot(), teamDrives });
}

// Registers an organization the user left by choice, so the watch that notices it missing does
// not also report it as a removal.
export function markOrganizationLeft(organizationId: string): void {
  leftOrganizations.add(organizationId);
  tell({ ...snapshot() });
}

export function consumeOrganizationLeft(organizationId: string): boolean {
  return leftOrganizations.delete(organizationId);
}

// Forgets the copy in memory without telling anyone: the shell does this as it goes (at sign-out),
// so the next user's shell starts from what the store holds then.
export function dropOrganizationMemory(): void {
  memory = null;
  leftOrganizations.clear();
}

// Forgets the copy in memory and tells the subscribers (tests).
export function reloadOrganizationStorage(): void {
  memory = null;
  leftOrganizations.clear();
  for (const subscriber of [...subscribers]) subscriber();
}

export function useOrganizationStorage(): OrganizationStorage {
  return useSyncExternalStore(subscribeOrganizationStorage, snapshot, snapshot);
}

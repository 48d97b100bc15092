import { useSyncExternalStore } from "react";
import { removeStored, safeSessionStorage } from "./storage";

// A support session's access to an organization: its token replaces the user's own while the
// grant lasts.
export interface ImpersonationGrant {
  id: string;
  token: string;
  organizationId: string;
  organizationName: string;
  memberName: string;
  memberEmail: string;
  // Date-time text.
  endsAt: string;
  returnOrganizationId: string;
}

// Where an older release kept the grant, token included. The grant is a credential, so it now
// lives in memory only and ends with the page; a copy left behind is removed.
export const IMPERSONATION_STORAGE_KEY = "drive.impersonation";

let grant: ImpersonationGrant | null = null;
const watchers = new Set<() => void>();

function tell() {
  for (const watcher of [...watchers]) watcher();
}

function ended(candidate: ImpersonationGrant, now: number): boolean {
  const endsAt = Date.parse(candidate.endsAt);
  return !Number.isFinite(endsAt) || endsAt <= now;
}

export function startImpersonation(next: ImpersonationGrant, now: number = Date.now()): boolean {
  if (!next.token || ended(next, now)) return false;
  grant = { ...next };
  tell();
  return true;
}

export function endImpersonation(): void {
  const had = grant !== null;
  grant = null;
  forgetStoredImpersonation();
  if (had) tell();
}

export function forgetStoredImpersonation(): void {
  removeStored(safeSessionStorage(), IMPERSONATION_STORAGE_KEY);
}

// The active grant; one whose end has passed is ended first.
export function impersonationGrant(now: number = Date.now()): ImpersonationGrant | null {
  if (grant && ended(grant, now)) endImpersonation();
  return grant;
}

export function subscribeImpersonation(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => void watchers.delete(watcher);
}

const snapshot = () => grant;

export function useImpersonationGrant(): ImpersonationGrant | null {
  return useSyncExternalStore(subscribeImpersonation, snapshot, snapshot);
}

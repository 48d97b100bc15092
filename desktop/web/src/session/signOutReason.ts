import { useSyncExternalStore } from "react";

// Why the window was last signed out, for the sign-in page's warning. One value per page; a
// successful sign-in clears it.
let reason: string | null = null;
const watchers = new Set<() => void>();

export function setSignOutReason(next: string | null): void {
  if (next === reason) return;
  reason = next;
  for (const watcher of [...watchers]) watcher();
}

export function signOutReason(): string | null {
  return reason;
}

export function subscribeSignOutReason(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => void watchers.delete(watcher);
}

export function useSignOutReason(): string | null {
  return useSyncExternalStore(subscribeSignOutReason, signOutReason, signOutReason);
}

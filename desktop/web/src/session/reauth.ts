import { useSyncExternalStore } from "react";

// At most one re-authentication prompt is open; every request that meets a demand meanwhile waits
// for the same answer.
let pending: { promise: Promise<boolean>; resolve: (answer: boolean) => void } | null = null;
const watchers = new Set<() => void>();

function tell() {
  for (const watcher of [...watchers]) watcher();
}

export function requestReauth(): Promise<boolean> {
  if (pending) return pending.promise;
  let resolve!: (answer: boolean) => void;
  const promise = new Promise<boolean>((settle) => {
    resolve = settle;
  });
  pending = { promise, resolve };
  tell();
  return promise;
}

export function settleReauth(answer: boolean): void {
  const settling = pending;
  if (!settling) return;
  pending = null;
  settling.resolve(answer);
  tell();
}

export function isReauthPending(): boolean {
  return pending !== null;
}

export function subscribeReauth(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => void watchers.delete(watcher);
}

export function useReauthPending(): boolean {
  return useSyncExternalStore(subscribeReauth, isReauthPending, isReauthPending);
}

import { useEffect, useState } from "react";
import type { SyncBridge } from "../platform/bridges";
import { useDriveApp } from "../platform/config";
import type { SyncStatus } from "../platform/records";

export const STATUS_POLL_MS = 1000;

// Events can be lost while the window is hidden, so every element that shows the status also asks
// for it each second; whichever answer arrives last wins. Failed reads keep the last status.
export function watchSyncStatus(sync: SyncBridge, update: (status: SyncStatus) => void): () => void {
  let ended = false;
  const take = (status: SyncStatus) => {
    // Anything but a status record is dropped; the last status stays on screen.
    if (!ended && status && typeof status === "object" && !Array.isArray(status) && typeof status.state === "string") update(status);
  };
  const unsubscribe = sync.subscribe(take);
  const read = () => {
    sync.getStatus().then(take, () => undefined);
  };
  read();
  const timer = setInterval(read, STATUS_POLL_MS);
  return () => {
    ended = true;
    clearInterval(timer);
    unsubscribe();
  };
}

export function useSyncStatus(): SyncStatus | null {
  const { sync } = useDriveApp();
  const [status, setStatus] = useState<SyncStatus | null>(null);
  useEffect(() => {
    if (!sync) {
      setStatus(null);
      return undefined;
    }
    return watchSyncStatus(sync, setStatus);
  }, [sync]);
  return status;
}

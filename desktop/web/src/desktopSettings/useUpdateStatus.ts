import { useEffect, useState } from "react";
import type { DesktopBridge } from "../platform/bridges";
import { readUpdateStatus, type ReadUpdateStatus } from "./updateStatus";

type UpdateOperations = Pick<DesktopBridge, "updateStatus" | "subscribeUpdates">;

export function hasUpdateOperations(desktop: Partial<DesktopBridge> | undefined): desktop is UpdateOperations {
  return typeof desktop?.updateStatus === "function" && typeof desktop.subscribeUpdates === "function";
}

// The updater's status while the caller is on screen: the event, and one read at mount. The
// updater announces every change, so once an event has arrived the read's answer can only be as
// old or older and is dropped; nothing is polled.
export function useUpdateStatus(desktop: Partial<DesktopBridge> | undefined): ReadUpdateStatus | null {
  const [status, setStatus] = useState<ReadUpdateStatus | null>(null);
  const operations = hasUpdateOperations(desktop) ? desktop : undefined;
  useEffect(() => {
    if (!operations) return undefined;
    let active = true;
    let pushed = false;
    const stop = operations.subscribeUpdates((payload) => {
      if (!active) return;
      pushed = true;
      setStatus(readUpdateStatus(payload));
    });
    operations.updateStatus().then(
      (reply) => {
        if (active && !pushed) setStatus(readUpdateStatus(reply));
      },
      () => undefined,
    );
    return () => {
      active = false;
      stop();
    };
  }, [operations]);
  return operations ? status : null;
}

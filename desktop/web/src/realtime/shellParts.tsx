// The realtime loops, the bell and the uploads card as the shell's slots: the overlay runs the
// loops for the current drive and organization (they must run whether or not the bell shows) and
// registers the upload starter; the bell reads the stream's state from it.
import { useEffect, useSyncExternalStore } from "react";
import type { ShellSlots } from "../shell/slots";
import { useImpersonationGrant } from "../session/impersonation";
import { useCurrentDrive } from "../shell/organizations";
import { useDefaultFolderUpload } from "../upload/defaultFolder";
import { UploadPanel } from "../upload/UploadPanel";
import { NotificationBell } from "./NotificationBell";
import { useRealtime } from "./useRealtime";

// Whether the notification stream is open, shared by the overlay (which runs it) and the bell.
let connected = false;
const listeners = new Set<() => void>();
function setConnected(value: boolean) {
  if (connected === value) return;
  connected = value;
  for (const listener of [...listeners]) listener();
}
const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => listeners.delete(listener);
};

// Files handed over before an organization is current wait here rather than being dropped: the
// native side has already given them up.
let starter: ((files: File[]) => void) | undefined;
let waiting: File[][] = [];

/** The upload starter of dropped files and of the palette: to the default upload folder. */
export function startShellUpload(files: File[]): void {
  if (files.length === 0) return;
  if (starter) starter(files);
  else waiting.push(files);
}

function cursorOf(drive: unknown): number | undefined {
  const cursor = typeof drive === "object" && drive !== null ? (drive as { cursor?: unknown }).cursor : undefined;
  return typeof cursor === "number" && Number.isSafeInteger(cursor) && cursor > 0 ? cursor : undefined;
}

export function RealtimeOverlay() {
  const { drive, organization } = useCurrentDrive();
  const grant = useImpersonationGrant();
  const stream = useRealtime({ namespaceId: drive?.id, cursor: cursorOf(drive), impersonating: grant !== null });
  useEffect(() => setConnected(stream), [stream]);
  const { start } = useDefaultFolderUpload(organization?.id);
  const ready = organization !== undefined;
  useEffect(() => {
    if (!ready) return;
    starter = start;
    const held = waiting;
    waiting = [];
    for (const files of held) start(files);
    return () => {
      if (starter === start) starter = undefined;
    };
  }, [ready, start]);
  return <UploadPanel />;
}

export function ShellNotificationBell() {
  const { organization } = useCurrentDrive();
  const open = useSyncExternalStore(subscribe, () => connected);
  return <NotificationBell organizationId={organization?.id} connected={open} />;
}

/** The shell's slots these parts fill. */
export const REALTIME_SLOTS: ShellSlots = { notificationBell: <ShellNotificationBell />, overlay: <RealtimeOverlay /> };

// The upload queue's state for the pages: one queue per provider while there is a chunker, read
// through an external-store subscription so every change of the list renders.
import { useQueryClient } from "@tanstack/react-query";
import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import { useApi } from "../api/apiContext";
import { fileKeys, organizationKeys, otherKeys } from "../api/queryKeys";
import type { Chunker } from "./chunker";
import { UploadQueue, type UploadItem } from "./uploadQueue";

export type UploadsState = {
  /** True when files can be uploaded from this page (a chunker exists). */
  supported: boolean;
  items: readonly UploadItem[];
  enqueue(files: readonly File[], namespaceId: string, parentId: string): void;
  cancel(id: string): void;
  retry(id: string): void;
  clearFinished(): void;
};

const noItems: readonly UploadItem[] = [];
const unsupported: UploadsState = {
  supported: false,
  items: noItems,
  enqueue: () => undefined,
  cancel: () => undefined,
  retry: () => undefined,
  clearFinished: () => undefined,
};

const QueueContext = createContext<UploadQueue | null>(null);

/** The default upload folder as the service answered it, as far as the panel reads it. */
export type UploadFolder = {
  target: { namespaceId: string; nodeId: string; driveKind?: string; driveName?: string; path?: string; name?: string };
  status?: "trashed" | "unavailable";
  folder?: { name?: string };
};

type ActiveFolder = { folder: UploadFolder | null; setFolder(folder: UploadFolder | null): void };
const noActiveFolder: ActiveFolder = { folder: null, setFolder: () => undefined };
const ActiveFolderContext = createContext<ActiveFolder>(noActiveFolder);

/** Where files without a chosen folder go, once a drop or the palette sent some there. */
export function useActiveUploadFolder(): ActiveFolder {
  return useContext(ActiveFolderContext);
}
const neverChanges = () => () => undefined;

/** `chunker` is the platform record's; without one the pages get the unsupported state. */
export function UploadsProvider({ chunker, children }: { chunker: Chunker | null | undefined; children: ReactNode }) {
  const api = useApi();
  const queryClient = useQueryClient();
  const queue = useMemo(
    () =>
      chunker
        ? new UploadQueue(api, chunker, (item) => {
            for (const queryKey of [
              fileKeys.childrenOf(item.namespaceId, item.parentId),
              fileKeys.namespaces(),
              otherKeys.home(),
              otherKeys.people(),
              organizationKeys.all(),
            ]) {
              void queryClient.invalidateQueries({ queryKey });
            }
          })
        : null,
    [api, chunker, queryClient],
  );
  // Running uploads end with the provider.
  useEffect(() => () => queue?.dispose(), [queue]);
  const [folder, setFolder] = useState<UploadFolder | null>(null);
  const active = useMemo(() => ({ folder, setFolder }), [folder]);
  return (
    <QueueContext.Provider value={queue}>
      <ActiveFolderContext.Provider value={active}>{children}</ActiveFolderContext.Provider>
    </QueueContext.Provider>
  );
}

export function useUploads(): UploadsState {
  const queue = useContext(QueueContext);
  const items = useSyncExternalStore(queue?.subscribe ?? neverChanges, queue?.snapshot ?? (() => noItems));
  return useMemo(
    () =>
      queue
        ? {
            supported: true,
            items,
            enqueue: (files, namespaceId, parentId) => queue.enqueue(files, namespaceId, parentId),
            cancel: (id) => queue.cancel(id),
            retry: (id) => queue.retry(id),
            clearFinished: () => queue.clearFinished(),
          }
        : unsupported,
    [queue, items],
  );
}

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { useApi } from "../api/apiContext";
import { expectData } from "../api/driveError";
import { useDriveApp } from "../platform/config";
import type { SyncStatus } from "../platform/records";
import { readDriveList } from "./conflictsQuery";
import { liveDriveIds } from "./syncLogic";

// The ids of the drives the web client knows, sorted and joined.
export function knownDriveIds(body: unknown): string {
  return readDriveList(body)
    .map((drive) => drive.id)
    .sort()
    .join(",");
}

// Keeps the two lists of drives in step, for the shell to mount once: a drive the native side
// starts or stops listing makes the web read its drive list again, and a drive the web learns
// of makes the native side list its drives again. Each fires only when its list changes.
export function useSyncShellReactions(status: SyncStatus | null): void {
  const { sync } = useDriveApp();
  const api = useApi();
  const queryClient = useQueryClient();
  const known = useQuery({
    queryKey: ["namespaces", "drive-ids"],
    queryFn: async ({ signal }) => knownDriveIds(await expectData(api.GET("/v1/namespaces", { signal }))),
    enabled: Boolean(sync),
    staleTime: 30_000,
  });

  const nativeIds = liveDriveIds(status);
  const lastNative = useRef("");
  useEffect(() => {
    if (!nativeIds || nativeIds === lastNative.current) return;
    lastNative.current = nativeIds;
    void queryClient.invalidateQueries({ queryKey: ["namespaces"] });
  }, [nativeIds, queryClient]);

  const webIds = known.data ?? "";
  const lastWeb = useRef("");
  useEffect(() => {
    if (!sync || !webIds || webIds === lastWeb.current) return;
    lastWeb.current = webIds;
    void sync.refresh().catch(() => undefined);
  }, [webIds, sync]);
}

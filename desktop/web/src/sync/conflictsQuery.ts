import { useQuery } from "@tanstack/react-query";
import type { DriveApi } from "../api/client";
import { expectData, isRecord } from "../api/driveError";
import { useApi } from "../api/apiContext";
import { useCurrentDrive as useShellDrive } from "../shell/organizations";

export interface ConflictNode {
  id: string;
  parentId?: string | null;
  name?: string;
  updatedAt?: string;
  revision?: { size?: number } | null;
}

export interface Conflict {
  id: string;
  reason: "edit" | "name" | string;
  device: { name?: string; platform?: string } | null;
  createdBy: { displayName?: string } | null;
  createdAt?: string;
  original: ConflictNode | null;
  copy: ConflictNode;
}

export type ConflictChoice = "keep_both" | "keep_theirs" | "keep_mine";

export const conflictsKey = (namespaceId: string) => ["conflicts", namespaceId] as const;

// Entries without an id or a copy cannot be resolved or shown, so they are left out rather than
// breaking the list.
function readConflicts(body: unknown): Conflict[] {
  const items = isRecord(body) && Array.isArray(body.items) ? body.items : [];
  return items.filter(
    (item): item is Conflict => isRecord(item) && typeof item.id === "string" && isRecord(item.copy) && typeof item.copy.id === "string",
  );
}

export function fetchConflicts(api: DriveApi, namespaceId: string, signal?: AbortSignal): Promise<Conflict[]> {
  return expectData(
    api.GET("/v1/namespaces/{namespaceId}/conflicts", { params: { path: { namespaceId } }, ...(signal ? { signal } : {}) }),
  ).then(readConflicts);
}

export async function resolveConflict(api: DriveApi, namespaceId: string, conflictId: string, choice: ConflictChoice): Promise<void> {
  await expectData(
    api.POST("/v1/namespaces/{namespaceId}/conflicts/{conflictId}/resolve", {
      params: { path: { namespaceId, conflictId } },
      body: { choice },
    }),
  );
}

export function useConflicts(namespaceId: string | undefined) {
  const api = useApi();
  return useQuery({
    queryKey: conflictsKey(namespaceId ?? ""),
    queryFn: ({ signal }) => fetchConflicts(api, namespaceId!, signal),
    enabled: Boolean(namespaceId),
    staleTime: 15_000,
  });
}

export interface DriveChoice {
  id: string;
  kind: string;
}

// The namespace list as either shape the service has answered with: a bare list, or a page
// record with `items`.
export function readDriveList(body: unknown): DriveChoice[] {
  const items = Array.isArray(body) ? body : isRecord(body) && Array.isArray(body.items) ? body.items : [];
  return items.filter((item): item is DriveChoice => isRecord(item) && typeof item.id === "string" && typeof item.kind === "string");
}

// The drive these screens work on: the shell's current drive (the team drive chosen for the
// active organization, else its personal drive). While the shell's list cannot be read in its page
// shape, the personal drive of a plain list stands in, so the page still works against a service
// that answers the older shape.
export function useCurrentDrive() {
  const api = useApi();
  const shell = useShellDrive();
  const drives = useQuery({
    queryKey: ["namespaces", "drive-choice"],
    queryFn: async ({ signal }) => readDriveList(await expectData(api.GET("/v1/namespaces", { signal }))),
    staleTime: 30_000,
    enabled: !shell.namespaces.isPending && !shell.drive,
  });
  const fallback = drives.data?.find((drive) => drive.kind === "personal");
  const namespace = shell.drive ?? fallback;
  return {
    namespace,
    isPending: shell.namespaces.isPending || (!shell.drive && drives.isPending),
    refetch: () => {
      void shell.namespaces.refetch();
      void drives.refetch();
    },
  };
}

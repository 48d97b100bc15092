import { useQuery } from "@tanstack/react-query";
import type { DriveApi } from "../api/client";
import { expectData, isRecord } from "../api/driveError";
import { useApi } from "../api/apiContext";
import { useNamespaces } from "../api/queries";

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

// The drive these screens work on: the shell's chosen team drive when there is one, else the
// personal drive. Until the shell publishes its choice, the personal drive is used.
export function useCurrentDrive() {
  const namespaces = useNamespaces();
  const personal = namespaces.data?.find((namespace) => namespace.kind === "personal");
  return { namespace: personal, isPending: namespaces.isPending, isError: namespaces.isError || (namespaces.isSuccess && !personal), refetch: namespaces.refetch };
}

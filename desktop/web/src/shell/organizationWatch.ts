import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { createContext, useCallback, useContext, useEffect, useRef, useState } from "react";
import { expectData, isDriveError } from "../api/driveError";
import { listItems, useOrganizations } from "../api/queries";
import { fileKeys, keyMentions, organizationKeys } from "../api/queryKeys";
import type { Namespace, Organization } from "../api/reads";
import { useDriveApp } from "../platform/config";
import { consumeOrganizationLeft, markOrganizationLeft, setCurrentOrganization, storedOrganizationId } from "./storage";

export type OrganizationLossNotice = { kind: "left"; name: string } | { kind: "removed"; name: string | undefined };

// The organization and the ids of its drives known to the cache: everything cached under them
// goes when the user is no longer a member.
function idsOf(queryClient: QueryClient, organizationId: string): Set<string> {
  const ids = new Set([organizationId]);
  for (const drive of queryClient.getQueryData<Namespace[]>(fileKeys.namespaces()) ?? []) {
    if (drive.organizationId === organizationId) ids.add(drive.id);
  }
  return ids;
}

function forgetOrganization(queryClient: QueryClient, organizationId: string) {
  const ids = idsOf(queryClient, organizationId);
  queryClient.removeQueries({ predicate: (query) => keyMentions(query.queryKey, ids) });
  void queryClient.invalidateQueries({ queryKey: fileKeys.namespaces() });
  void queryClient.invalidateQueries({ queryKey: organizationKeys.all(), exact: true });
}

export function useOrganizationWatch() {
  const queryClient = useQueryClient();
  const { navigate } = useDriveApp();
  const organizations = useOrganizations();
  const [notice, setNotice] = useState<OrganizationLossNotice | null>(null);
  // The organization current after the previous list; the first time, the stored id unnamed.
  const remembered = useRef<{ id: string | null; name: string | undefined } | null>(null);

  useEffect(() => {
    const list = organizations.data;
    if (!list || organizations.dataUpdatedAt === 0) return;
    remembered.current ??= { id: storedOrganizationId(), name: undefined };
    const previous = remembered.current;
    if (previous.id && !list.some((organization) => organization.id === previous.id)) {
      forgetOrganization(queryClient, previous.id);
      if (!consumeOrganizationLeft(previous.id)) {
        setNotice({ kind: "removed", name: previous.name });
        setCurrentOrganization(list[0]?.id ?? null);
        navigate({ name: "home" });
      }
    }
    const stored = storedOrganizationId();
    const current = list.find((organization) => organization.id === stored) ?? list[0];
    remembered.current = { id: current?.id ?? null, name: current?.name };
  }, [organizations.data, organizations.dataUpdatedAt, queryClient, navigate]);

  // A 404 under the current organization may mean it is gone: read the list again.
  useEffect(() => {
    return queryClient.getQueryCache().subscribe((event) => {
      if (event.type !== "updated" || event.action.type !== "error") return;
      const error = event.action.error;
      if (!isDriveError(error) || error.status !== 404) return;
      const currentId = remembered.current?.id;
      if (!currentId) return;
      if (keyMentions(event.query.queryKey, idsOf(queryClient, currentId))) {
        void queryClient.invalidateQueries({ queryKey: organizationKeys.all(), exact: true });
      }
    });
  }, [queryClient]);

  const leave = useLeaveOrganization(setNotice);
  const dismiss = useCallback(() => setNotice(null), []);
  return { notice, dismiss, leave };
}

export type LeaveOrganization = (organization: Pick<Organization, "id" | "name">) => Promise<void>;

// The shell hands its leave action to the pages (the organization settings page offers it).
export const LeaveOrganizationContext = createContext<LeaveOrganization | null>(null);

export function useLeaveOrganizationAction(): LeaveOrganization {
  const leave = useContext(LeaveOrganizationContext);
  if (!leave) throw new Error("useLeaveOrganizationAction must be used inside the shell");
  return leave;
}

// Leaving by the user's own choice: the watch is told first, so it does not report a removal.
function useLeaveOrganization(setNotice: (notice: OrganizationLossNotice) => void) {
  const queryClient = useQueryClient();
  const { api, navigate } = useDriveApp();
  return useCallback(
    async (organization: Pick<Organization, "id" | "name">) => {
      await expectData(
        api.POST("/v1/organizations/{organizationId}/leave", { params: { path: { organizationId: organization.id } } }),
      );
      markOrganizationLeft(organization.id);
      forgetOrganization(queryClient, organization.id);
      const fresh = listItems<Organization>(await expectData(api.GET("/v1/organizations")));
      setCurrentOrganization(fresh.find((other) => other.id !== organization.id)?.id ?? null);
      setNotice({ kind: "left", name: organization.name });
      navigate({ name: "files" });
    },
    [api, queryClient, navigate, setNotice],
  );
}

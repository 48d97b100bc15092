import { useMemo } from "react";
import { useMe, useNamespaces, useOrganizations } from "../api/queries";
import type { Me, Namespace, Organization } from "../api/reads";
import { useOrganizationStorage } from "./storage";

// The organization the pages work in: the stored one while it is in the list, else the first.
export function currentOrganizationOf(organizations: readonly Organization[] | undefined, storedId: string | null): Organization | undefined {
  if (!organizations || organizations.length === 0) return undefined;
  return organizations.find((organization) => organization.id === storedId) ?? organizations[0];
}

// The organization's own drive: its personal drive, else its first.
export function personalDriveOf(namespaces: readonly Namespace[] | undefined, organizationId: string | undefined): Namespace | undefined {
  if (!namespaces || !organizationId) return undefined;
  const inOrganization = namespaces.filter((drive) => drive.organizationId === organizationId);
  return inOrganization.find((drive) => drive.kind === "personal") ?? inOrganization[0];
}

// The remembered team drive while it is still a team drive of that organization; else its own drive.
export function currentDriveOf(
  namespaces: readonly Namespace[] | undefined,
  organizationId: string | undefined,
  rememberedDriveId: string | undefined,
): Namespace | undefined {
  const remembered = namespaces?.find(
    (drive) => drive.id === rememberedDriveId && drive.kind === "team" && drive.organizationId === organizationId,
  );
  return remembered ?? personalDriveOf(namespaces, organizationId);
}

export function teamDrivesOf(namespaces: readonly Namespace[] | undefined, organizationId: string | undefined): Namespace[] {
  return (namespaces ?? []).filter((drive) => drive.kind === "team" && drive.organizationId === organizationId);
}

export function canEditIn(drive: Pick<Namespace, "role"> | undefined | null): boolean {
  return Boolean(drive) && drive!.role !== "viewer" && drive!.role !== "commenter";
}

export function isPlatformStaff(user: Pick<Me, "platformStaff"> | undefined | null): boolean {
  return user?.platformStaff === true;
}

export function useCurrentOrganization() {
  const organizations = useOrganizations();
  const { organization: storedId } = useOrganizationStorage();
  const current = useMemo(() => currentOrganizationOf(organizations.data, storedId), [organizations.data, storedId]);
  return { organization: current, organizations };
}

export function usePersonalDrive() {
  const { organization } = useCurrentOrganization();
  const namespaces = useNamespaces();
  return { drive: personalDriveOf(namespaces.data, organization?.id), namespaces };
}

export function useCurrentDrive() {
  const { organization } = useCurrentOrganization();
  const namespaces = useNamespaces();
  const { teamDrives } = useOrganizationStorage();
  const remembered = organization ? teamDrives[organization.id] : undefined;
  const drive = useMemo(() => currentDriveOf(namespaces.data, organization?.id, remembered), [namespaces.data, organization?.id, remembered]);
  return { drive, organization, namespaces };
}

export function useIsPlatformStaff(): boolean {
  return isPlatformStaff(useMe().data);
}

import type { DriveSetting } from "../platform/records";

export interface DriveGroup {
  key: string;
  name: string;
  drives: DriveSetting[];
}

// Drives by organization, groups in the order of their first drive; inside a group the personal
// drive first, then team drives by name in the language's collation.
export function groupDrives(drives: readonly DriveSetting[], locale: string): DriveGroup[] {
  const collator = new Intl.Collator(locale);
  const groups = new Map<string, DriveGroup>();
  for (const drive of drives) {
    const name = drive.organizationName || drive.organizationId;
    let group = groups.get(name);
    if (!group) {
      group = { key: name, name, drives: [] };
      groups.set(name, group);
    }
    group.drives.push(drive);
  }
  for (const group of groups.values()) {
    group.drives.sort((a, b) => {
      if (a.kind !== b.kind) return a.kind === "personal" ? -1 : 1;
      return collator.compare(a.driveName ?? "", b.driveName ?? "");
    });
  }
  return [...groups.values()];
}

export function sameSet(a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
  if (a.size !== b.size) return false;
  for (const id of a) if (!b.has(id)) return false;
  return true;
}

// What one drive's folders look like as far as listings have been loaded, and the rules that turn
// a click on a folder's check box into the set of folders left out of sync. Every function here is
// pure: the page keeps the trees and the selections, these only read them.

export interface FolderTree {
  // The drive's root folder, whose id is the drive's namespace id.
  root: string;
  // Bytes of the whole drive; null until the root's listing has arrived.
  size: number | null;
  parents: Map<string, string>;
  sizes: Map<string, number>;
  children: Map<string, string[]>;
}

export type FolderState = "on" | "partial" | "off";

export interface SpaceChange {
  frees: number;
  needs: number;
}

// A parent chain longer than any real drive's nesting means bad data; the walk stops there.
export const MAX_ANCESTOR_STEPS = 4096;

export function emptyTree(root: string): FolderTree {
  return { root, size: null, parents: new Map(), sizes: new Map(), children: new Map() };
}

// The folder's ancestors below the root, top first. The walk ends at the root, at a folder whose
// parent is unknown, after MAX_ANCESTOR_STEPS, or where the chain comes back to a folder it has
// already passed: a loop in the recorded parents must neither hang the page nor list a folder twice.
export function ancestorsOf(tree: FolderTree, folder: string): string[] {
  const chain: string[] = [];
  const seen = new Set<string>([folder]);
  let current = folder;
  for (let step = 0; step < MAX_ANCESTOR_STEPS; step += 1) {
    const parent = tree.parents.get(current);
    if (parent === undefined || parent === tree.root || seen.has(parent)) break;
    seen.add(parent);
    chain.push(parent);
    current = parent;
  }
  return chain.reverse();
}

function isBelow(tree: FolderTree, folder: string, ancestor: string): boolean {
  return ancestor === tree.root ? folder !== tree.root : ancestorsOf(tree, folder).includes(ancestor);
}

export function folderState(tree: FolderTree, excluded: ReadonlySet<string>, folder: string): FolderState {
  if (excluded.has(folder)) return "off";
  if (folder !== tree.root && ancestorsOf(tree, folder).some((ancestor) => excluded.has(ancestor))) return "off";
  for (const id of excluded) if (isBelow(tree, id, folder)) return "partial";
  return "on";
}

// The root cannot be left out (turning the whole drive off is the drive's switch), and a folder
// inside one already left out adds nothing.
export function normalizeExclusions(tree: FolderTree, excluded: Iterable<string>): Set<string> {
  const set = new Set(excluded);
  set.delete(tree.root);
  const result = new Set<string>();
  for (const id of set) if (!ancestorsOf(tree, id).some((ancestor) => set.has(ancestor))) result.add(id);
  return result;
}

export function toggleFolder(tree: FolderTree, excluded: ReadonlySet<string>, folder: string): Set<string> {
  const current = normalizeExclusions(tree, excluded);
  const state = folderState(tree, current, folder);
  if (state !== "off") {
    const next = new Set([...current].filter((id) => !isBelow(tree, id, folder)));
    next.add(folder);
    return normalizeExclusions(tree, next);
  }
  if (current.has(folder)) {
    const next = new Set(current);
    next.delete(folder);
    return next;
  }
  // Left out through an ancestor: open the path from the topmost excluded ancestor down to the
  // folder, keeping every sibling along the way out.
  const chain = [...ancestorsOf(tree, folder), folder];
  const top = chain.findIndex((id) => current.has(id));
  const next = new Set(current);
  next.delete(chain[top]!);
  for (let level = top; level < chain.length - 1; level += 1) {
    for (const child of tree.children.get(chain[level]!) ?? []) if (child !== chain[level + 1]) next.add(child);
  }
  return normalizeExclusions(tree, next);
}

export function excludedBytes(tree: FolderTree, excluded: Iterable<string>): number {
  let total = 0;
  for (const id of normalizeExclusions(tree, excluded)) total += tree.sizes.get(id) ?? 0;
  return total;
}

export function syncedBytes(tree: FolderTree, excluded: Iterable<string>): number | null {
  if (tree.size === null) return null;
  return Math.max(0, tree.size - excludedBytes(tree, excluded));
}

// Folders that come back need their bytes on disk; folders newly left out free theirs.
export function exclusionChange(tree: FolderTree, saved: Iterable<string>, selection: Iterable<string>): SpaceChange {
  const difference = excludedBytes(tree, saved) - excludedBytes(tree, selection);
  return difference >= 0 ? { needs: difference, frees: 0 } : { needs: 0, frees: -difference };
}

export function sumChanges(changes: Iterable<SpaceChange>): SpaceChange {
  let frees = 0;
  let needs = 0;
  for (const change of changes) {
    frees += change.frees;
    needs += change.needs;
  }
  if (needs > frees) return { needs: needs - frees, frees: 0 };
  if (frees > needs) return { needs: 0, frees: frees - needs };
  return { needs: 0, frees: 0 };
}

// Unknown free space never blocks: the guard is a warning, not a measurement we can trust.
export function exceedsFreeSpace(change: Pick<SpaceChange, "needs">, free: number | null): boolean {
  return free !== null && change.needs > free;
}

export interface FolderListingPage {
  folders: { id: string; name: string; size: number; hasFolders: boolean }[];
  size: number;
  nextPageToken?: string | null;
}

// A size the service got wrong (negative, missing, not a number) counts as nothing rather than
// turning every sum on the page into NaN.
function byteCount(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

// Records one listing's pages in the tree. The listing's own size comes from its first page.
export function mergeFolderPage(tree: FolderTree, parent: string, pages: readonly FolderListingPage[]): FolderTree {
  if (pages.length === 0) return tree;
  const children = [...(tree.children.get(parent) ?? [])];
  const known = new Set(children);
  for (const page of pages) {
    for (const folder of Array.isArray(page.folders) ? page.folders : []) {
      // A listing that names the folder itself or the root as a child would make a loop.
      if (typeof folder?.id !== "string" || folder.id === parent || folder.id === tree.root) continue;
      tree.parents.set(folder.id, parent);
      tree.sizes.set(folder.id, byteCount(folder.size));
      if (!known.has(folder.id)) {
        known.add(folder.id);
        children.push(folder.id);
      }
    }
  }
  tree.children.set(parent, children);
  const size = byteCount(pages[0]!.size);
  if (parent === tree.root) tree.size = size;
  else tree.sizes.set(parent, size);
  return tree;
}

export interface SavedExclusion {
  id: string;
  // Ids of the folder's ancestors below the root, top first.
  path: readonly string[];
}

// Saved exclusions deep in parts of the drive nobody listed still count as below their ancestors.
export function registerAncestry(tree: FolderTree, exclusions: readonly SavedExclusion[]): FolderTree {
  for (const exclusion of exclusions) {
    const chain = [tree.root, ...exclusion.path, exclusion.id];
    for (let index = 1; index < chain.length; index += 1) {
      const id = chain[index]!;
      if (id !== tree.root && !tree.parents.has(id)) tree.parents.set(id, chain[index - 1]!);
    }
  }
  return tree;
}

import { describe, expect, test } from "vitest";
import {
  ancestorsOf, emptyTree, exceedsFreeSpace, excludedBytes, exclusionChange, folderState, MAX_ANCESTOR_STEPS,
  mergeFolderPage, normalizeExclusions, registerAncestry, sumChanges, syncedBytes, toggleFolder, type FolderTree,
} from "./folderTree";

const GB = 1024 ** 3;

// root ─┬─ A ─┬─ B ── B1
//       │     ├─ C
//       │     └─ D
//       └─ E
function sampleTree(): FolderTree {
  const tree = emptyTree("root");
  mergeFolderPage(tree, "root", [{ folders: [folder("A", 6), folder("E", 4)], size: 10 }]);
  mergeFolderPage(tree, "A", [{ folders: [folder("B", 3), folder("C", 2)], size: 6, nextPageToken: "p2" }, { folders: [folder("D", 1)], size: 6 }]);
  mergeFolderPage(tree, "B", [{ folders: [folder("B1", 3)], size: 3 }]);
  return tree;
}

function folder(id: string, size: number) {
  return { id, name: id.toLowerCase(), size, hasFolders: false };
}

const ids = (set: Set<string>) => [...set].sort();

describe("toggleFolder", () => {
  test.each([
    { name: "an included folder is left out", from: [], click: "B", to: ["B"] },
    { name: "a folder left out comes back with everything below it", from: ["A"], click: "A", to: [] },
    { name: "the child of a left-out folder opens only its path", from: ["A"], click: "B", to: ["C", "D"] },
    { name: "a grandchild opens the path through every level", from: ["A"], click: "B1", to: ["C", "D"] },
    { name: "clicking a partial folder leaves it all out and forgets what was below", from: ["B1", "C"], click: "A", to: ["A"] },
    { name: "the topmost excluded ancestor is the one opened", from: ["A", "B"], click: "B1", to: ["C", "D"] },
    { name: "a sibling's exclusion is kept", from: ["E", "B"], click: "B", to: ["E"] },
  ])("$name", ({ from, click, to }) => {
    expect(ids(toggleFolder(sampleTree(), new Set(from), click))).toEqual(to);
  });

  test("folders of a later listing page count as children to keep out", () => {
    // D arrived on the second page of A's listing.
    expect(toggleFolder(sampleTree(), new Set(["A"]), "C").has("D")).toBe(true);
  });
});

describe("folder states and normalising", () => {
  test.each([
    { selection: ["A"], folder: "B1", state: "off" },
    { selection: ["B1"], folder: "A", state: "partial" },
    { selection: ["B1"], folder: "root", state: "partial" },
    { selection: ["E"], folder: "A", state: "on" },
    { selection: [], folder: "root", state: "on" },
  ])("$folder with $selection left out is $state", ({ selection, folder, state }) => {
    expect(folderState(sampleTree(), new Set(selection), folder)).toBe(state);
  });

  test("a folder and its sub-folder are kept as the folder alone, and the root is never left out", () => {
    expect(ids(normalizeExclusions(sampleTree(), ["B1", "A", "root", "E"]))).toEqual(["A", "E"]);
  });
});

describe("ancestorsOf", () => {
  test.each([
    { name: "top first, without the root", parents: [["c", "b"], ["b", "a"], ["a", "root"]], folder: "c", chain: ["a", "b"] },
    { name: "stops at an unknown parent", parents: [["c", "b"]], folder: "c", chain: ["b"] },
    { name: "a loop ends where it repeats", parents: [["a", "b"], ["b", "c"], ["c", "a"]], folder: "a", chain: ["c", "b"] },
    { name: "a folder that is its own parent has none", parents: [["a", "a"]], folder: "a", chain: [] },
  ])("$name", ({ parents, folder, chain }) => {
    const tree = emptyTree("root");
    for (const [child, parent] of parents) tree.parents.set(child!, parent!);
    expect(ancestorsOf(tree, folder)).toEqual(chain);
  });

  test("a chain deeper than the limit is cut", () => {
    const tree = emptyTree("root");
    for (let level = 1; level <= MAX_ANCESTOR_STEPS + 50; level += 1) tree.parents.set(`f${level}`, `f${level + 1}`);
    expect(ancestorsOf(tree, "f1")).toHaveLength(MAX_ANCESTOR_STEPS);
  });

  test("a loop in the parents does not hang toggling or states", () => {
    const tree = emptyTree("root");
    tree.parents.set("a", "b");
    tree.parents.set("b", "a");
    expect(folderState(tree, new Set(["b"]), "a")).toBe("off");
    expect(toggleFolder(tree, new Set(["b"]), "a").has("b")).toBe(false);
  });
});

describe("sizes and changes", () => {
  test("excluded and synced bytes count a folder once, and unknown sizes as 0", () => {
    const tree = sampleTree();
    expect(excludedBytes(tree, ["A", "B1", "unknown"])).toBe(6);
    expect(syncedBytes(tree, ["A", "B1"])).toBe(4);
    expect(syncedBytes(emptyTree("root"), [])).toBeNull();
    tree.size = 2;
    expect(syncedBytes(tree, ["A"])).toBe(0);
  });

  test.each([
    { saved: ["A"], selection: [], change: { needs: 6, frees: 0 } },
    { saved: [], selection: ["E"], change: { needs: 0, frees: 4 } },
    { saved: ["A"], selection: ["C", "D"], change: { needs: 3, frees: 0 } },
    { saved: ["E"], selection: ["E"], change: { needs: 0, frees: 0 } },
  ])("$saved to $selection", ({ saved, selection, change }) => {
    expect(exclusionChange(sampleTree(), saved, selection)).toEqual(change);
  });

  test.each([
    { name: "3 GB needed and 1 GB freed need 2 GB", changes: [{ needs: 3 * GB, frees: 0 }, { needs: 0, frees: GB }], sum: { needs: 2 * GB, frees: 0 } },
    { name: "more freed than needed frees the rest", changes: [{ needs: GB, frees: 0 }, { needs: 0, frees: 3 * GB }], sum: { needs: 0, frees: 2 * GB } },
    { name: "equal sides cancel", changes: [{ needs: GB, frees: 0 }, { needs: 0, frees: GB }], sum: { needs: 0, frees: 0 } },
    { name: "nothing changed", changes: [], sum: { needs: 0, frees: 0 } },
  ])("$name", ({ changes, sum }) => {
    expect(sumChanges(changes)).toEqual(sum);
  });

  test.each([
    { needs: 2 * GB, free: GB, exceeds: true },
    { needs: GB, free: GB, exceeds: false },
    { needs: 2 * GB, free: null, exceeds: false },
  ])("needing $needs with $free free exceeds: $exceeds", ({ needs, free, exceeds }) => {
    expect(exceedsFreeSpace({ needs }, free)).toBe(exceeds);
  });
});

describe("building the tree", () => {
  test("pages append children once, in listing order, and the first page sizes the listed folder", () => {
    const tree = emptyTree("root");
    const first = { folders: [folder("A", 1), folder("B", 2)], size: 9, nextPageToken: "t" };
    mergeFolderPage(tree, "root", [first]);
    mergeFolderPage(tree, "root", [first, { folders: [folder("B", 2), folder("C", 3)], size: 123 }]);
    expect(tree.children.get("root")).toEqual(["A", "B", "C"]);
    expect(tree.size).toBe(9);
    mergeFolderPage(tree, "A", [{ folders: [folder("A1", 1)], size: 4 }]);
    expect(tree.sizes.get("A")).toBe(4);
    expect(tree.parents.get("A1")).toBe("A");
  });

  test("a listing naming its own folder or the root as a child is not recorded as a loop", () => {
    const tree = emptyTree("root");
    mergeFolderPage(tree, "A", [{ folders: [folder("A", 1), folder("root", 1), folder("B", 1)], size: 2 }]);
    expect(tree.children.get("A")).toEqual(["B"]);
    expect(tree.parents.has("A")).toBe(false);
  });

  test("sizes the service got wrong count as 0, and items without an id are skipped", () => {
    const tree = emptyTree("root");
    const odd = [
      { id: "A", name: "a", size: -5, hasFolders: false },
      { id: "B", name: "b", size: Number.NaN, hasFolders: false },
      { name: "no id", size: 3, hasFolders: false },
    ] as unknown as ReturnType<typeof folder>[];
    mergeFolderPage(tree, "root", [{ folders: odd, size: "lots" as unknown as number }]);
    expect(tree.children.get("root")).toEqual(["A", "B"]);
    expect([tree.size, excludedBytes(tree, ["A", "B"]), syncedBytes(tree, ["A"])]).toEqual([0, 0, 0]);
  });

  test("saved exclusions register their ancestry where it is unknown", () => {
    const tree = sampleTree();
    registerAncestry(tree, [{ id: "deep", path: ["X", "Y"] }, { id: "C", path: ["wrong"] }, { id: "top", path: [] }]);
    expect(ancestorsOf(tree, "deep")).toEqual(["X", "Y"]);
    expect(tree.parents.get("C")).toBe("A");
    expect(tree.parents.get("top")).toBe("root");
    expect(folderState(tree, new Set(["deep"]), "X")).toBe("partial");
  });
});

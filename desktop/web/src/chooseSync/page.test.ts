import { describe, expect, test, vi } from "vitest";
import type { DriveSetting, SyncStatus } from "../platform/records";
import { ACTION_SOURCES, createActionRunner } from "./actions";
import { driveSignature, MAX_FOLDER_PAGES, nextFolderPage, readExclusions } from "./data";
import { groupDrives } from "./groups";

function hooks() {
  const log: string[] = [];
  return {
    log,
    setBusy: vi.fn((busy: boolean) => log.push(busy ? "busy" : "idle")),
    clearBanners: vi.fn(() => log.push("clear")),
    showFailure: vi.fn(() => log.push("failure")),
    refresh: vi.fn(async () => {
      log.push("refresh");
    }),
    reportError: vi.fn(),
  };
}

describe("the action runner", () => {
  test("a failing step stops the action, the records are read again, and the error is reported under its source", async () => {
    const h = hooks();
    const runner = createActionRunner(h);
    const success = vi.fn();
    const error = new Error("native said no");
    const ok = await runner.run(ACTION_SOURCES.apply, async () => {
      h.log.push("first");
      throw error;
    }, success);
    expect(ok).toBe(false);
    expect(h.log).toEqual(["busy", "clear", "first", "refresh", "idle", "failure"]);
    expect(h.reportError).toHaveBeenCalledWith(error, "choose-sync.apply");
    expect(success).not.toHaveBeenCalled();
  });

  test("a second action while one runs does not start", async () => {
    const h = hooks();
    const runner = createActionRunner(h);
    let release!: () => void;
    const first = runner.run(ACTION_SOURCES.later, () => new Promise<void>((settle) => (release = settle)));
    const second = vi.fn(async () => undefined);
    expect(await runner.run(ACTION_SOURCES.driveOn, second)).toBe(false);
    release();
    expect(await first).toBe(true);
    expect(second).not.toHaveBeenCalled();
    expect(runner.isRunning()).toBe(false);
  });

  test("the six sources", () => {
    expect(Object.values(ACTION_SOURCES).sort()).toEqual(
      ["apply", "drive-off", "drive-on", "later", "new-team-drives", "setup"].map((name) => `choose-sync.${name}`),
    );
  });
});

describe("reading what the native side and the service send", () => {
  test.each([
    { name: "last page", page: { nextPageToken: null }, tokens: [undefined], next: undefined },
    { name: "another page", page: { nextPageToken: "b" }, tokens: [undefined, "a"], next: "b" },
    { name: "a token handed out before ends the reading", page: { nextPageToken: "a" }, tokens: [undefined, "a"], next: undefined },
    { name: "an empty token ends it", page: { nextPageToken: "" }, tokens: [undefined], next: undefined },
    { name: "a service that never stops is stopped", page: { nextPageToken: "new" }, tokens: Array.from({ length: MAX_FOLDER_PAGES }, (_, index) => String(index)), next: undefined },
  ])("$name", ({ page, tokens, next }) => {
    expect(nextFolderPage({ folders: [], size: 0, ...page }, tokens)).toBe(next);
  });

  test("the drive signature changes with each row's state, removal and exclusions", () => {
    const row = { namespaceId: "n1", state: "syncing", removing: false, excluded: 2 };
    const status = (rows: object[]) => ({ namespaces: rows }) as unknown as SyncStatus;
    expect(driveSignature(status([row, { ...row, namespaceId: "n2", removing: true }]))).toBe("n1:syncing:false:2|n2:syncing:true:2");
    expect(driveSignature(null)).toBe("");
  });

  test("exclusions with a malformed path count as directly below the root", () => {
    expect(readExclusions([{ id: "a", name: null, path: "x" as unknown as string[] }, { id: "b", name: "B", path: ["p", 3 as unknown as string] }])).toEqual([
      { id: "a", name: null, path: [] },
      { id: "b", name: "B", path: ["p"] },
    ]);
  });

  test("drives group by organization in first-seen order, the personal drive first, team drives by name", () => {
    const drive = (namespaceId: string, organizationName: string, kind: "personal" | "team", driveName: string | null) =>
      ({ namespaceId, organizationId: `id-${organizationName}`, organizationName, kind, driveName }) as DriveSetting;
    const groups = groupDrives(
      [drive("t2", "Acme", "team", "Zeta"), drive("o1", "", "team", "Ops"), drive("p", "Acme", "personal", null), drive("t1", "Acme", "team", "alpha")],
      "en",
    );
    expect(groups.map((group) => [group.name, group.drives.map((item) => item.namespaceId)])).toEqual([
      ["Acme", ["p", "t1", "t2"]],
      ["id-", ["o1"]],
    ]);
  });
});

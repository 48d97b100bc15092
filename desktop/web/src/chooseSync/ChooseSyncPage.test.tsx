// @vitest-environment jsdom
// The page's actions against a scripted native side: no program runs under jsdom, so the sync
// operations are a recording double here; the browser tests drive the real one.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { ApiProvider } from "../api/apiContext";
import { createTypedClient } from "../api/client";
import { createQueryClient } from "../api/queryClient";
import { formatBytes } from "../format/numbers";
import en from "../i18n/dictionaries/en.json";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { initLocalization } from "../i18n/localization";
import type { SyncBridge } from "../platform/bridges";
import { DriveAppProvider, type DriveAppConfig } from "../platform/config";
import type { DriveSetting, ExclusionItem, SyncStatus } from "../platform/records";
import { ChooseSyncPage } from "./ChooseSyncPage";

const GB = 1024 ** 3;
const NS = "0190a1b2-c3d4-7e5f-8a9b-000000000001";
const TEAM = "0190a1b2-c3d4-7e5f-8a9b-000000000002";
const BIG = "0190a1b2-c3d4-7e5f-8a9b-0000000000b1";
const SMALL = "0190a1b2-c3d4-7e5f-8a9b-0000000000b2";
const t = en.chooseSync;

function drive(namespaceId: string, kind: "personal" | "team", enabled: boolean, extra: Partial<DriveSetting> = {}): DriveSetting {
  return {
    namespaceId, organizationId: "org", organizationName: "Acme", kind, driveName: kind === "team" ? "Plans" : null, folder: null,
    enabled, kept: false, removing: false, notice: false, uploads: 0, pending: 0, excluded: 0, ...extra,
  };
}

interface Scenario {
  drives: DriveSetting[];
  exclusions?: Record<string, ExclusionItem[]>;
  free?: number | null;
  setupNeeded?: boolean;
  fail?: string;
}

function mount(scenario: Scenario) {
  const calls: [string, ...unknown[]][] = [];
  const record = (name: string, ...args: unknown[]) => {
    calls.push([name, ...args]);
    return scenario.fail === name ? Promise.reject(new Error("refused")) : Promise.resolve();
  };
  const status = { setupNeeded: scenario.setupNeeded ?? false, namespaces: [] } as unknown as SyncStatus;
  const sync = {
    getStatus: async () => status,
    subscribe: () => () => undefined,
    drives: async () => ({ setUp: true, syncNewTeamDrives: true, base: "/home/u/Tarvik", drives: scenario.drives }),
    exclusions: async (namespaceId: string) => scenario.exclusions?.[namespaceId] ?? [],
    freeSpace: async () => (scenario.free === undefined ? 100 * GB : scenario.free),
    dismissNotices: (ids?: string[] | null) => record("dismissNotices", ids),
    setDrive: (...args: unknown[]) => record("setDrive", ...args),
    setExclusions: (...args: unknown[]) => record("setExclusions", ...args),
    setNewTeamDrives: (...args: unknown[]) => record("setNewTeamDrives", ...args),
    finishSetup: () => record("finishSetup"),
  } as unknown as SyncBridge;
  // The root listing comes in two pages; the big folder is on the second.
  const api = createTypedClient({
    baseUrl: "https://api.test",
    fetch: async (request) => {
      const url = new URL(request.url);
      const token = url.searchParams.get("pageToken");
      const body = url.pathname.endsWith(`/nodes/${NS}/folders`)
        ? token === null
          ? { folders: [{ id: SMALL, name: "Small", size: GB, hasFolders: false }], size: 4 * GB, nextPageToken: "2" }
          : { folders: [{ id: BIG, name: "Big", size: 2 * GB, hasFolders: false }], size: 4 * GB }
        : { folders: [], size: GB };
      return new Response(JSON.stringify(body), { status: 200, headers: { "Content-Type": "application/json" } });
    },
  });
  const navigate = vi.fn();
  const reportError = vi.fn();
  const config = { sync, navigate, reportError, route: { name: "chooseSync" } } as unknown as DriveAppConfig;
  render(
    <LocaleProvider>
      <QueryClientProvider client={createQueryClient()}>
        <ApiProvider api={api}>
          <DriveAppProvider config={config}>
            <ChooseSyncPage route={{ name: "chooseSync" }} />
          </DriveAppProvider>
        </ApiProvider>
      </QueryClientProvider>
    </LocaleProvider>,
  );
  return { calls, navigate, reportError };
}

const driveSwitch = (name: string) => screen.findByRole("switch", { name: t.driveSwitch.replace("{{name}}", name) });
const size = (bytes: number) => formatBytes(bytes, "en");

beforeAll(async () => {
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
    this.open = true;
  };
  await initLocalization("en");
});
afterEach(cleanup);

describe("the choose-what-syncs page", () => {
  test("without the native side it says where choosing works", () => {
    const config = { route: { name: "chooseSync" } } as unknown as DriveAppConfig;
    render(
      <LocaleProvider>
        <DriveAppProvider config={config}>
          <ChooseSyncPage route={{ name: "chooseSync" }} />
        </DriveAppProvider>
      </LocaleProvider>,
    );
    expect(screen.getByText(t.browserOnly)).toBeTruthy();
  });

  test("each drive's line says its state, new drives carry the chip once seen, and the native side hears of them once", async () => {
    const ids = ["11", "12", "13", "14"].map((end) => `0190a1b2-c3d4-7e5f-8a9b-0000000000${end}`);
    const { calls } = mount({
      drives: [
        drive(NS, "personal", true, { notice: true }),
        drive(ids[0]!, "team", false, { driveName: "Removing", removing: true }),
        drive(ids[1]!, "team", false, { driveName: "Kept", kept: true }),
        drive(ids[2]!, "team", false, { driveName: "Off" }),
        drive(ids[3]!, "team", true, { driveName: "Trimmed" }),
      ],
      exclusions: { [ids[3]!]: [{ id: BIG, name: "Big", path: [] }, { id: SMALL, name: "Small", path: [] }] },
    });
    const line = async (namespaceId: string) => {
      await waitFor(() => expect(document.querySelector(`[data-namespace="${namespaceId}"] .drive-detail`)).not.toBeNull());
      return () => document.querySelector(`[data-namespace="${namespaceId}"] .drive-detail`)!.textContent;
    };
    const rows: [string, string][] = [
      [NS, t.state.syncing],
      [ids[0]!, t.state.removing],
      [ids[1]!, t.state.kept],
      [ids[2]!, t.state.notSynced],
      [ids[3]!, `${t.state.syncing} · ${t.leftOut.replace("{{count}}", "2")}`],
    ];
    for (const [namespaceId, text] of rows) {
      const read = await line(namespaceId);
      await waitFor(() => expect(read()?.endsWith(text)).toBe(true));
    }
    await waitFor(() => expect(document.querySelector(`[data-namespace="${NS}"] .chip`)?.textContent).toBe(t.newChip));
    expect(calls.filter(([name]) => name === "dismissNotices")).toEqual([["dismissNotices", [NS]]]);
  });

  test("a saved exclusion on a later page of its parent's listing has its size, so coming back needs it", async () => {
    const { calls } = mount({ drives: [drive(NS, "personal", true)], exclusions: { [NS]: [{ id: BIG, name: "Big", path: [] }] }, free: GB });
    fireEvent.click(await screen.findByRole("button", { name: t.showFolders.replace("{{name}}", t.myFiles) }));
    const big = await screen.findByRole("checkbox", { name: t.syncFolder.replace("{{name}}", "Big") });
    await waitFor(() => expect((big as HTMLInputElement).checked).toBe(false));
    fireEvent.click(big);
    await screen.findByText(t.bar.needs.replace("{{size}}", size(2 * GB)));
    fireEvent.click(screen.getByRole("button", { name: t.bar.apply }));
    await screen.findByRole("dialog", { name: t.space.title });
    expect(calls.filter(([name]) => name === "setExclusions")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: t.space.applyAnyway }));
    await screen.findByText(t.saved);
    expect(calls.filter(([name]) => name === "setExclusions")).toEqual([["setExclusions", NS, []]]);
  });

  test("outside set-up, turning a drive off asks first, and removing says what it frees", async () => {
    const { calls } = mount({ drives: [drive(NS, "personal", true, { pending: 3 })] });
    const toggle = await driveSwitch(t.myFiles);
    await screen.findByText(size(4 * GB), { exact: false });
    fireEvent.click(toggle);
    const dialog = await screen.findByRole("dialog", { name: t.driveOff.title.replace("{{name}}", t.myFiles) });
    expect(dialog.textContent).toContain(t.driveOff.pending.replace("{{count}}", "3"));
    expect(dialog.textContent).toContain(t.driveOff.removeHint.replace("{{size}}", size(4 * GB)));
    expect(calls.filter(([name]) => name === "setDrive")).toEqual([]);
    fireEvent.click(screen.getByRole("radio", { name: new RegExp(t.driveOff.remove) }));
    fireEvent.click(screen.getByRole("button", { name: t.driveOff.stop }));
    await waitFor(() => expect(calls.filter(([name]) => name === "setDrive")).toEqual([["setDrive", NS, false, { keep: false }]]));
  });

  test("in set-up, turning a drive off keeps its folder without asking", async () => {
    const { calls } = mount({ drives: [drive(NS, "personal", true)], setupNeeded: true });
    fireEvent.click(await driveSwitch(t.myFiles));
    await waitFor(() => expect(calls.filter(([name]) => name === "setDrive")).toEqual([["setDrive", NS, false, { keep: true }]]));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  test("turning a drive on that needs more than is free asks first, then sends the selection", async () => {
    const { calls } = mount({ drives: [drive(NS, "personal", false)], exclusions: { [NS]: [{ id: SMALL, name: "Small", path: [] }] }, free: GB });
    const toggle = await driveSwitch(t.myFiles);
    await screen.findByText(size(4 * GB), { exact: false });
    fireEvent.click(toggle);
    const dialog = await screen.findByRole("dialog", { name: t.space.title });
    expect(dialog.textContent).toContain(t.space.text.replace("{{needs}}", size(3 * GB)).replace("{{free}}", size(GB)));
    fireEvent.click(screen.getByRole("button", { name: t.space.applyAnyway }));
    await waitFor(() => expect(calls.filter(([name]) => name === "setDrive")).toEqual([["setDrive", NS, true, { exclusions: [SMALL] }]]));
  });

  test("\"Start syncing\" writes each changed drive's folders, then ends the set-up and opens the sync page", async () => {
    const { calls, navigate } = mount({ drives: [drive(NS, "personal", true), drive(TEAM, "team", true)], setupNeeded: true });
    fireEvent.click(await screen.findByRole("button", { name: t.showFolders.replace("{{name}}", t.myFiles) }));
    fireEvent.click(await screen.findByRole("checkbox", { name: t.syncFolder.replace("{{name}}", "Small") }));
    await screen.findByText(t.bar.frees.replace("{{size}}", size(GB)));
    fireEvent.click(screen.getByRole("button", { name: t.bar.start }));
    await waitFor(() => expect(navigate).toHaveBeenCalledWith({ name: "sync" }));
    expect(calls.filter(([name]) => name !== "dismissNotices")).toEqual([["setExclusions", NS, [SMALL]], ["finishSetup"]]);
  });

  test("a refused write stops the action, shows the failure and reports it under the action's name", async () => {
    const { calls, navigate, reportError } = mount({ drives: [drive(NS, "personal", true)], setupNeeded: true, fail: "setDrive" });
    fireEvent.click(await screen.findByRole("button", { name: t.bar.notNow }));
    await screen.findByText(t.saveFailed);
    expect(calls.map(([name]) => name)).not.toContain("finishSetup");
    expect(reportError).toHaveBeenCalledWith(expect.any(Error), "choose-sync.later");
    expect(navigate).not.toHaveBeenCalled();
  });
});

// @vitest-environment jsdom
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { ApiProvider } from "../api/apiContext";
import { createQueryClient } from "../api/queryClient";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { initLocalization } from "../i18n/localization";
import { createSyncBridge } from "../platform/bridges";
import { DriveAppProvider, type DriveAppConfig } from "../platform/config";
import type { SyncStatus } from "../platform/records";
import { installHostDouble, settle, type HostDouble } from "../platform/testing/hostDouble";
import type { Route } from "../routes/route";
import { createApiClient } from "../session/apiClient";
import { ConflictsPage } from "./ConflictsPage";
import { NewDrivesBanner } from "./NewDrivesBanner";
import { SyncPage } from "./SyncPage";
import { SyncStatusIndicator } from "./SyncStatusIndicator";
import { useSyncStatus } from "./useSyncStatus";

const GIB = 1024 ** 3;
const NS = "11111111-1111-4111-8111-111111111111";

function status(overrides: Partial<SyncStatus> = {}): SyncStatus {
  return {
    state: "up_to_date", reason: null, paused: false, namespaces: [], setupNeeded: false, newDrives: [], speeds: {},
    streaming: false, migrating: null, ...overrides,
  };
}

type ServiceRoute = (request: { method: string; path: string; body: unknown }) => { status: number; body?: unknown };

let host: HostDouble;
let sent: { method: string; path: string; body: unknown }[];

function mount(node: ReactNode, options: { route?: Route; service?: ServiceRoute; navigate?: DriveAppConfig["navigate"] } = {}) {
  sent = [];
  const api = createApiClient({
    baseUrl: "https://api.test",
    getAccessToken: () => null,
    fetch: async (request) => {
      const path = new URL(request.url).pathname;
      const body = request.method === "POST" ? await request.json() : undefined;
      sent.push({ method: request.method, path, body });
      const reply = options.service?.({ method: request.method, path, body }) ?? { status: 404, body: { code: "not_found" } };
      return new Response(reply.body === undefined ? null : JSON.stringify(reply.body), { status: reply.status, headers: { "Content-Type": "application/json" } });
    },
  });
  const config = {
    api,
    platform: "desktop",
    route: options.route ?? { name: "sync" },
    navigate: options.navigate ?? vi.fn(),
    href: () => "#",
    coreInfo: async () => null,
    sync: createSyncBridge({ reportError: () => undefined }),
    reportError: () => undefined,
  } as unknown as DriveAppConfig;
  const queryClient = createQueryClient();
  const wrap = (inner: ReactNode) => (
    <LocaleProvider>
      <QueryClientProvider client={queryClient}>
        <DriveAppProvider config={config}>
          <ApiProvider api={api}>{inner}</ApiProvider>
        </DriveAppProvider>
      </QueryClientProvider>
    </LocaleProvider>
  );
  const view = render(wrap(node));
  return { ...view, update: (inner: ReactNode) => view.rerender(wrap(inner)) };
}

const callsOf = (name: string) => host.calls.filter((call) => call.name === name).map((call) => call.args);

beforeAll(async () => {
  await initLocalization("en");
});
beforeEach(() => {
  host = installHostDouble();
  host.answer("sync_status", { value: status() });
  host.answer("sync_bandwidth", { value: { upload: 0, download: 0 } });
  host.answer("sync_overlays", { value: { enabled: false, supported: false } });
  host.answer("sync_streaming", { value: { supported: true, bundled: true, enabled: false, migrating: null, cacheBytes: 0, cacheLimit: null, waiting: 0 } });
});
afterEach(() => {
  cleanup();
  host.remove();
  vi.useRealTimers();
});

describe("the status subscription", () => {
  function Probe() {
    const current = useSyncStatus();
    return <span data-testid="state">{current?.state ?? "none"}</span>;
  }

  test("takes events and the 1 s poll, keeps the last status on failures, and ends everything when it leaves", async () => {
    // Only the poll's clock is faked, so replies still settle on real time.
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    let answer: () => unknown = () => status({ state: "syncing" });
    host.answer("sync_status", () => answer());
    const view = mount(<Probe />);
    await act(async () => settle());
    expect(screen.getByTestId("state").textContent).toBe("syncing");
    act(() => host.emit("sync://status", status({ state: "paused" })));
    expect(screen.getByTestId("state").textContent).toBe("paused");
    for (const junk of [null, [], "up_to_date", { namespaces: [] }]) act(() => host.emit("sync://status", junk));
    expect(screen.getByTestId("state").textContent).toBe("paused");
    answer = () => {
      throw "sync service gone";
    };
    await act(async () => {
      vi.advanceTimersByTime(1000);
      await settle();
    });
    expect(screen.getByTestId("state").textContent).toBe("paused");
    answer = () => status({ state: "offline" });
    await act(async () => {
      vi.advanceTimersByTime(1000);
      await settle();
    });
    expect(screen.getByTestId("state").textContent).toBe("offline");
    const polls = callsOf("sync_status").length;
    view.unmount();
    await act(async () => {
      vi.advanceTimersByTime(5000);
      await settle();
    });
    expect(callsOf("sync_status").length).toBe(polls);
    expect(host.listeners("sync://status")).toBe(0);
  });
});

describe("the shell's sync elements", () => {
  test.each([
    [{ state: "syncing", namespaces: [{ uploads: 2, downloads: 5 }, { uploads: 1, downloads: 0 }] }, "Uploading 3 · Downloading 5", "Uploading 3 · Downloading 5"],
    [{ state: "paused", reason: "user" }, "Paused", "Sync is paused. Resume it to continue."],
    [{ state: "up_to_date", namespaces: [] }, "Up to date", "Up to date"],
  ])("the indicator of %j reads %j", async (given, text, tooltip) => {
    host.answer("sync_status", { value: status(given as Partial<SyncStatus>) });
    mount(<SyncStatusIndicator />);
    const chip = await screen.findByRole("link", { name: `Sync status: ${text}` });
    expect(chip.textContent).toBe(text);
    expect(chip.getAttribute("title")).toBe(tooltip);
  });

  test.each([
    ["settings", true, 1],
    ["chooseSync", true, 0],
    ["settings", false, 0],
  ])("on %s with setupNeeded %s, the redirect navigates %d time(s)", async (name, setupNeeded, times) => {
    const navigate = vi.fn();
    host.answer("sync_status", { value: status({ setupNeeded }) });
    mount(<NewDrivesBanner />, { route: { name } as Route, navigate });
    await act(async () => settle());
    expect(navigate).toHaveBeenCalledTimes(times);
    if (times) expect(navigate).toHaveBeenCalledWith({ name: "chooseSync" });
  });

  test("one banner per new drive; dismissing sends that drive's id", async () => {
    host.answer("sync_dismiss_notices", { value: null });
    host.answer("sync_status", {
      value: status({
        newDrives: [
          { namespaceId: "a", organizationName: "Acme", driveName: "Design", syncing: true },
          { namespaceId: "b", organizationName: "Beta", driveName: "", syncing: false },
        ],
      }),
    });
    mount(<NewDrivesBanner />, { route: { name: "home" } });
    expect(await screen.findByText("Acme – Design was added and is syncing to this computer.")).toBeTruthy();
    const second = screen.getByText("Beta was added. It is not syncing to this computer.").closest("[data-new-drive]") as HTMLElement;
    fireEvent.click(within(second).getByRole("button", { name: "Dismiss" }));
    await act(async () => settle());
    expect(callsOf("sync_dismiss_notices")).toEqual([{ namespaceIds: ["b"] }]);
  });
});

describe("the sync page", () => {
  test("saving 1000000 KB/s sends 1000000000 bytes per second, and 0 stays no limit", async () => {
    host.answer("sync_set_bandwidth", { value: null });
    host.answer("sync_bandwidth", { value: { upload: 2_000_000, download: 0 } });
    mount(<SyncPage />);
    const upload = (await screen.findByLabelText("Upload limit (KB/s)")) as HTMLInputElement;
    expect(upload.value).toBe("2000");
    fireEvent.change(upload, { target: { value: "1000000" } });
    fireEvent.click(screen.getByRole("button", { name: "Save limits" }));
    await act(async () => settle());
    expect(callsOf("sync_set_bandwidth")).toEqual([{ limits: { upload: 1_000_000_000, download: 0 } }]);
    expect(callsOf("sync_bandwidth").length).toBeGreaterThanOrEqual(2);
  });

  test("a refused save shows the generic failure", async () => {
    host.answer("sync_set_bandwidth", { error: "limit out of range" });
    mount(<SyncPage />);
    fireEvent.click(await screen.findByRole("button", { name: "Save limits" }));
    expect(await screen.findByText("Something went wrong")).toBeTruthy();
  });

  test("a stored 7 GiB cache limit selects no option, and choosing No limit sends null", async () => {
    host.answer("sync_set_stream_cache", { value: null });
    host.answer("sync_streaming", { value: { supported: true, bundled: true, enabled: true, migrating: null, cacheBytes: 3 * GIB, cacheLimit: 7 * GIB, waiting: 0 } });
    mount(<SyncPage />);
    const select = (await screen.findByLabelText("Downloaded files may use up to")) as HTMLSelectElement;
    expect(select.value).toBe("");
    expect([...select.options].filter((option) => option.selected && option.value !== "").length).toBe(0);
    expect(screen.getByText("Downloaded now: 3 GB")).toBeTruthy();
    fireEvent.change(select, { target: { value: "none" } });
    await act(async () => settle());
    expect(callsOf("sync_set_stream_cache")).toEqual([{ limit: null }]);
  });

  test("switching on asks first, and each answer sends its own keep-copy choice", async () => {
    host.answer("sync_set_streaming", { value: null });
    mount(<SyncPage />);
    fireEvent.click(await screen.findByRole("switch", { name: "Download files only when you open them" }));
    expect(callsOf("sync_set_streaming")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByText("What should happen to the Tarvik Drive folder?")).toBeNull();
    fireEvent.click(screen.getByRole("switch", { name: "Download files only when you open them" }));
    fireEvent.click(screen.getByRole("button", { name: "Move it to the Trash" }));
    await act(async () => settle());
    expect(callsOf("sync_set_streaming")).toEqual([{ enabled: true, keepCopy: false }]);
  });

  test("during a switch back the toggle shows off, is disabled, and the banner counts what waits", async () => {
    host.answer("sync_streaming", { value: { supported: true, bundled: true, enabled: true, migrating: false, cacheBytes: 0, cacheLimit: null, waiting: 7 } });
    mount(<SyncPage />);
    const toggle = (await screen.findByRole("switch", { name: "Download files only when you open them" })) as HTMLInputElement;
    expect(toggle.checked).toBe(false);
    expect(toggle.disabled).toBe(true);
    expect(screen.getByText("Finishing uploads before files sync to ~/Tarvik Drive again. Waiting: 7")).toBeTruthy();
  });

  test("statistics of all drives: rates floor at 0, one unfinished drive keeps 'Not yet'", async () => {
    const stats = (lastFullSync: number | null) => ({
      today: { uploadBytes: 2048, downloadBytes: 0, uploadFiles: 2, downloadFiles: 0, conflicts: 1 },
      week: { uploadBytes: 0, downloadBytes: 0, uploadFiles: 0, downloadFiles: 0, conflicts: 0 },
      total: { uploadBytes: 0, downloadBytes: 0, uploadFiles: 0, downloadFiles: 0, conflicts: 0 },
      lastFullSync,
    });
    const row = (namespaceId: string, lastFullSync: number | null) => ({
      namespaceId, organizationId: "o", organizationName: "Acme", kind: "team", driveName: namespaceId, folder: "/tmp/x", state: "up_to_date",
      reason: null, message: null, uploads: 0, downloads: 0, pending: 0, blocked: 0, conflicts: 0, errors: [], lastSyncedAt: null, excluded: 0,
      removing: false, cleared: 0, stats: stats(lastFullSync),
    });
    host.answer("sync_status", {
      value: status({
        namespaces: [row("a", 1_700_000_000_000), row("b", null)] as never,
        speeds: { a: { upload: 1000, download: -6, averageUpload: 0, averageDownload: 0 }, b: { upload: 234, download: 1, averageUpload: 0, averageDownload: 0 } },
      }),
    });
    mount(<SyncPage />);
    const stat = async (name: string) => (await screen.findByTestId("sync-stats")).querySelector(`[data-stat=${name}]`)!.textContent;
    expect(await stat("currentSpeed")).toBe("↑ 1.2 KB/s · ↓ 0 KB/s");
    expect(await stat("lastFullSync")).toBe("Not yet");
    expect(await stat("uploaded")).toBe("4 KB · Files: 4");
    fireEvent.change(screen.getByLabelText("Drive"), { target: { value: "a" } });
    expect(await stat("lastFullSync")).not.toBe("Not yet");
  });
});

describe("the conflicts page", () => {
  const PERSONAL = { id: NS, organizationId: "o", kind: "personal", rootNodeId: NS };
  const node = (id: string, name: string) => ({ id, parentId: NS, name, updatedAt: "2026-01-02T03:04:05Z", revision: { size: 10 } });
  const conflict = (id: string, original: unknown) => ({
    id, reason: "edit", device: { name: "Laptop", platform: "linux" }, createdBy: null, createdAt: "2026-01-02T03:04:05Z",
    original, copy: node(`${id}-copy`, "plan (conflicted copy).txt"),
  });

  function service(list: unknown[], resolve: { status: number; body?: unknown }): ServiceRoute {
    return ({ method, path }) => {
      if (path === "/v1/namespaces") return { status: 200, body: { items: [PERSONAL] } };
      if (path === `/v1/namespaces/${NS}/conflicts`) return { status: 200, body: { items: list } };
      if (method === "POST" && path.endsWith("/resolve")) return resolve;
      return undefined as never;
    };
  }

  test("keep the version from the device: confirm, post the choice, leave the list with the done text", async () => {
    const id = "22222222-2222-4222-8222-222222222222";
    const list = [conflict(id, node("33333333-3333-4333-8333-333333333333", "plan.txt"))];
    mount(<ConflictsPage />, { route: { name: "conflicts" }, service: service(list, { status: 200, body: {} }) });
    fireEvent.click(await screen.findByRole("button", { name: "Keep the version from Laptop" }));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("Use the version from Laptop?")).toBeTruthy();
    expect(within(dialog).getByText(/“plan \(conflicted copy\)\.txt” becomes the current version of “plan\.txt”/)).toBeTruthy();
    list.length = 0;
    fireEvent.click(within(dialog).getByRole("button", { name: "Confirm" }));
    expect(await screen.findByText("The conflicted copy is now the current version. Earlier versions are in the file’s history.")).toBeTruthy();
    expect(sent.find((request) => request.method === "POST")).toEqual({
      method: "POST", path: `/v1/namespaces/${NS}/conflicts/${id}/resolve`, body: { choice: "keep_mine" },
    });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(await screen.findByText("No conflicts")).toBeTruthy();
  });

  test("a refused resolution keeps the conflict and shows the service's error in the dialog", async () => {
    const list = [conflict("22222222-2222-4222-8222-222222222222", node("33333333-3333-4333-8333-333333333333", "plan.txt"))];
    mount(<ConflictsPage />, { route: { name: "conflicts" }, service: service(list, { status: 403, body: { code: "forbidden" } }) });
    fireEvent.click(await screen.findByRole("button", { name: "Keep both" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Confirm" }));
    expect(await within(screen.getByRole("dialog")).findByText("You do not have access")).toBeTruthy();
    expect(screen.getAllByRole("listitem")).toHaveLength(1);
  });

  test("with the original gone only 'Keep both' is offered, and its question names the copy twice", async () => {
    const list = [conflict("22222222-2222-4222-8222-222222222222", null)];
    mount(<ConflictsPage />, { route: { name: "conflicts" }, service: service(list, { status: 200, body: {} }) });
    expect(await screen.findByText("The original is no longer in the drive.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Keep the version in the drive" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Keep the version from Laptop" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Keep both" }));
    expect(screen.getByText("“plan (conflicted copy).txt” and “plan (conflicted copy).txt” both stay in the drive.")).toBeTruthy();
  });
});

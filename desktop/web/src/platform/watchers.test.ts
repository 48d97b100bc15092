import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createTypedClient } from "../api/client";
import type { Route } from "../routes/route";
import { registerAboutSection } from "./aboutSection";
import { watchDeepLinks } from "./deepLinks";
import { createDeviceInfo, loadDeviceInfo, platformFromUserAgent } from "./device";
import { watchDrops } from "./drops";
import { coreInfo, openExternal } from "./external";
import { navigationRequest, watchNavigation } from "./navigation";
import { installHostDouble, settle, type HostDouble } from "./testing/hostDouble";

const ORG = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const CHECKOUT = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
const OTHER = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d";
const link = (checkout: string, canceled = false) => ({ kind: "checkoutReturn", organizationId: ORG, checkoutId: checkout, canceled });

let host: HostDouble;
beforeEach(() => {
  host = installHostDouble();
});
afterEach(() => host.remove());

describe("outside the window", () => {
  test("there is no native side: no info, no drops, no links, no navigation, and links open a new context", async () => {
    host.remove();
    const open = vi.fn();
    vi.stubGlobal("open", open);
    try {
      await expect(coreInfo()).resolves.toBeNull();
      const device = createDeviceInfo("Mozilla/5.0 (X11; Linux x86_64)");
      await expect(loadDeviceInfo(device)).resolves.toEqual({ name: "Tarvik Rezor Uvurude", platform: "linux" });
      const seen = vi.fn();
      watchDrops(seen)();
      watchDeepLinks(seen)();
      watchNavigation(seen)();
      await openExternal("https://example.test/a");
      for (const address of ["javascript:alert(1)", "data:text/html,x", "file:///etc/passwd", "not an address"]) {
        await expect(openExternal(address)).rejects.toThrow(`Not allowed to open url ${address}`);
      }
      expect(open).toHaveBeenCalledExactlyOnceWith("https://example.test/a", "_blank", "noopener");
      expect(seen).not.toHaveBeenCalled();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("the device record", () => {
  test.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) Darwin", "macos"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux"],
    ["", "linux"],
  ])("%s → %s", (agent, platform) => {
    expect(platformFromUserAgent(agent)).toBe(platform);
  });

  test.each<[string, { value: unknown } | { error: string }, { value: unknown } | { error: string }, object]>([
    ["a long name is cut to 120 characters", { value: "0.4.2" }, { value: "n".repeat(200) }, { name: "n".repeat(120), appVersion: "0.4.2" }],
    ["a name is cut between characters, not inside one", { value: "1" }, { value: "😀".repeat(121) }, { name: "😀".repeat(120), appVersion: "1" }],
    ["an empty name keeps the default", { value: "1" }, { value: "" }, { name: "Tarvik Rezor Uvurude", appVersion: "1" }],
    ["failures leave the defaults", { error: "no" }, { error: "no" }, { name: "Tarvik Rezor Uvurude" }],
  ])("%s", async (_, version, name, expected) => {
    host.answer("plugin:app|version", version);
    host.answer("device_name", name);
    const device = createDeviceInfo("Windows");
    await loadDeviceInfo(device);
    expect(device).toEqual({ platform: "windows", ...expected });
  });

  test("coreInfo asks app_info; openExternal asks the opener without naming a program", async () => {
    host.answer("app_info", { value: { coreVersion: "1", dataDir: "/d", syncFolder: "/s" } });
    host.answer("plugin:opener|open_url", { value: null });
    await expect(coreInfo()).resolves.toEqual({ coreVersion: "1", dataDir: "/d", syncFolder: "/s" });
    await openExternal("mailto:a@example.test");
    await expect(openExternal("javascript:alert(1)")).rejects.toThrow();
    expect(host.calls.map((call) => [call.name, call.args])).toEqual([
      ["app_info", {}],
      ["plugin:opener|open_url", { url: "mailto:a@example.test" }],
    ]);
  });
});

describe("dropped files", () => {
  test("an unreadable file is skipped and the others keep their order, at mount and on every event", async () => {
    const waiting = [[{ id: "1", name: "a.txt", size: 1 }, { id: "2", name: "b.txt", size: 1 }, { id: "3", name: "c.txt", size: 2 }], [{ id: "4", name: "d.txt", size: 1 }]];
    host.answer("drops_take", () => waiting.shift() ?? []);
    host.answer("drop_read", ({ id }) => {
      if (id === "2") throw "Unreadable";
      return new TextEncoder().encode(`content ${String(id)}`).buffer;
    });
    const batches: File[][] = [];
    const stop = watchDrops((files) => batches.push(files));
    await settle();
    host.emit("app://dropped");
    await settle();
    host.emit("app://dropped");
    await settle();
    stop();
    expect(await Promise.all(batches.map((files) => Promise.all(files.map(async (file) => `${file.name}=${await file.text()}`))))).toEqual([
      ["a.txt=content 1", "c.txt=content 3"],
      ["d.txt=content 4"],
    ]);
    expect(host.calls.filter((call) => call.name === "drop_read").map((call) => call.args)).toEqual([{ id: "1" }, { id: "2" }, { id: "3" }, { id: "4" }]);
    expect(host.listeners("app://dropped")).toBe(0);
  });

  test("a batch taken after the watcher stopped goes nowhere, and a failed take waits for the next event", async () => {
    let release!: (items: unknown) => void;
    host.answer("drops_take", () => new Promise((resolve) => (release = resolve)));
    host.answer("drop_read", () => new Uint8Array([1]).buffer);
    const batches: File[][] = [];
    const stop = watchDrops((files) => batches.push(files));
    stop();
    release([{ id: "1", name: "a", size: 1 }]);
    await settle();
    expect(batches).toEqual([]);

    host.answer("drops_take", { error: "busy" });
    const again = watchDrops((files) => batches.push(files));
    await settle();
    host.answer("drops_take", { value: [{ id: "2", name: "b", size: 1 }] });
    host.emit("app://dropped");
    await settle();
    again();
    expect(batches.map((files) => files.map((file) => file.name))).toEqual([["b"]]);
  });
});

describe("deep links", () => {
  test.each<[string, unknown[][], Route[]]>([
    ["the last link of a take wins", [[link(OTHER), link(CHECKOUT, true)]], [{ name: "billing", organization: ORG, checkout: CHECKOUT, canceled: true }]],
    ["a later take replaces an earlier link", [[link(OTHER)], [link(CHECKOUT)]], [
      { name: "billing", organization: ORG, checkout: OTHER },
      { name: "billing", organization: ORG, checkout: CHECKOUT },
    ]],
    ["an empty take changes nothing", [[]], []],
    ["a malformed link is not followed", [[{ kind: "checkoutReturn", organizationId: "../x", checkoutId: CHECKOUT, canceled: false }], [{ kind: "other" }]], []],
  ])("%s", async (_, takes, routes) => {
    host.answer("deep_link_take", () => takes.shift() ?? []);
    const seen: Route[] = [];
    const stop = watchDeepLinks((route) => seen.push(route));
    await settle();
    for (let event = 1; event < routes.length + 2; event++) {
      host.emit("deep-link://received");
      await settle();
    }
    stop();
    expect(seen).toEqual(routes);
  });

  test("a slow take does not override the link of a take sent after it", async () => {
    const pending: ((links: unknown) => void)[] = [];
    host.answer("deep_link_take", () => new Promise((resolve) => pending.push(resolve)));
    const seen: Route[] = [];
    const stop = watchDeepLinks((route) => seen.push(route));
    await settle();
    host.emit("deep-link://received");
    await settle();
    pending[1]!([link(CHECKOUT)]);
    await settle();
    pending[0]!([link(OTHER)]);
    await settle();
    stop();
    expect(seen).toEqual([{ name: "billing", organization: ORG, checkout: CHECKOUT }]);
  });
});

describe("native navigation", () => {
  test.each<[string, unknown, Route | undefined]>([
    ["conflicts", { route: "conflicts" }, { name: "conflicts" }],
    ["chooseSync", { route: "chooseSync" }, { name: "chooseSync" }],
    ["sync", { route: "sync" }, { name: "sync" }],
    ["about", { route: "about" }, { name: "settings" }],
    ["files with all values", { route: "files", drive: ORG, nodeId: OTHER, select: CHECKOUT, share: CHECKOUT }, { name: "files", drive: ORG, nodeId: OTHER, select: CHECKOUT, share: CHECKOUT }],
    ["files with a null node", { route: "files", drive: ORG, nodeId: null, select: null }, { name: "files", drive: ORG }],
    ["files with values that are not texts", { route: "files", drive: { toString: "x" }, nodeId: 7 }, { name: "files" }],
    ["a route outside the table", { route: "admin" }, undefined],
    ["no record at all", "conflicts", undefined],
  ])("%s", (_, payload, route) => {
    expect(navigationRequest(payload)?.route).toEqual(route);
  });

  test("about opens settings and scrolls to the section once it mounts", async () => {
    const seen: Route[] = [];
    const stop = watchNavigation((route) => seen.push(route));
    await settle();
    host.emit("app://navigate", { route: "about" });
    host.emit("app://navigate", { route: "nowhere" });
    const scrolled = vi.fn();
    const unregister = registerAboutSection({ scrollIntoView: scrolled } as unknown as HTMLElement);
    expect(seen).toEqual([{ name: "settings" }]);
    expect(scrolled).toHaveBeenCalledExactlyOnceWith({ block: "start" });
    host.emit("app://navigate", { route: "about" });
    expect(scrolled).toHaveBeenCalledTimes(2);
    unregister();
    stop();
    await settle();
    expect(host.listeners("app://navigate")).toBe(0);
  });

  test("a hostile file-manager request never reaches the service", async () => {
    const fetch = vi.fn<(request: Request) => Promise<Response>>();
    const api = createTypedClient({ baseUrl: "http://127.0.0.1:9", fetch });
    for (const payload of [
      { route: "files", drive: "..", nodeId: "." },
      { route: "files", drive: ORG, nodeId: "../../v1/me" },
      { route: "files", drive: "%2e%2e", nodeId: OTHER },
    ]) {
      const route = navigationRequest(payload)!.route;
      if (route.name !== "files") throw new Error(route.name);
      const answer = await api
        .GET("/v1/namespaces/{namespaceId}/nodes/{nodeId}", { params: { path: { namespaceId: route.drive!, nodeId: route.nodeId! } } })
        .catch((error: unknown) => error);
      expect((answer as { key?: string }).key, JSON.stringify(payload)).toBe("errors.notFound");
    }
    expect(fetch).not.toHaveBeenCalled();
  });
});

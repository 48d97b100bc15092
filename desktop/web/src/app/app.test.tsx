// @vitest-environment jsdom
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { createTypedClient } from "../api/client";
import en from "../i18n/dictionaries/en.json";
import { initLocalization } from "../i18n/localization";
import { DriveAppProvider, useDriveApp, useOptionalDriveApp, type DriveAppConfig } from "../platform/config";
import { createDesktopMembers } from "../platform/desktopConfig";
import { installHostDouble, settle, type HostDouble } from "../platform/testing/hostDouble";
import { routePath } from "../routes/paths";
import type { Route } from "../routes/route";
import { RouteLink } from "../routes/RouteLink";
import { createSessionBridge } from "../session/sessionBridge";
import type { SessionBridge } from "../session/types";
import { DesktopApp } from "./DesktopApp";
import { routeReducer, shownRoute, INITIAL_ROUTE_STATE } from "./shownRoute";
import { startDesktop, type StartupParts } from "./startup";

const ORG = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const CHECKOUT = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
const BILLING: Route = { name: "billing", organization: ORG, checkout: CHECKOUT };

beforeAll(async () => {
  await initLocalization("en");
});

describe("the shown route", () => {
  test.each<[string, Route, Route | null, boolean, Route]>([
    ["signed in on a page", { name: "sync" }, null, true, { name: "sync" }],
    ["signed in on the sign-in page", { name: "signIn", next: "/sync" }, null, true, { name: "home" }],
    ["signed in on another public page", { name: "status" }, null, true, { name: "home" }],
    ["signed in with a deep link", { name: "sync" }, BILLING, true, BILLING],
    ["signed out on a page", { name: "files", drive: ORG }, null, false, { name: "signIn" }],
    ["signed out with a deep link", { name: "home" }, BILLING, false, { name: "signIn" }],
    ["signed out on a public page", { name: "pay" }, BILLING, false, { name: "pay" }],
    ["signed out on the sign-in page", { name: "signIn", next: "/sync" }, null, false, { name: "signIn", next: "/sync" }],
  ])("%s", (_, current, override, signedIn, shown) => {
    expect(shownRoute(current, override, signedIn)).toEqual(shown);
  });

  test("an in-app navigation drops a shown deep link; a native request and a hidden link keep it", () => {
    const linked = routeReducer(INITIAL_ROUTE_STATE, { type: "deepLink", route: BILLING });
    expect(routeReducer(linked, { type: "native", route: { name: "conflicts" } })).toEqual({ current: { name: "conflicts" }, override: BILLING });
    expect(routeReducer(linked, { type: "navigate", route: { name: "sync" }, signedIn: false })).toEqual({ current: { name: "sync" }, override: BILLING });
    expect(routeReducer(linked, { type: "navigate", route: { name: "sync" }, signedIn: true })).toEqual({ current: { name: "sync" }, override: null });
  });
});

describe("start-up", () => {
  function parts(order: string[], root: HTMLElement | null): Partial<StartupParts> {
    const deferred = () => {
      let resolve!: () => void;
      return { promise: new Promise<void>((done) => (resolve = done)), resolve };
    };
    const init = deferred();
    const device = deferred();
    const session = {
      ...createSessionBridge(),
      init: () => {
        order.push("session.init");
        // Both have started before either ends.
        setTimeout(() => (order.push("session.init done"), init.resolve()), 5);
        return init.promise;
      },
      onSignedOut: () => (order.push("sign-out listener"), () => undefined),
    } as SessionBridge;
    return {
      session,
      createApi: () => (order.push("service client"), createTypedClient({ baseUrl: "http://127.0.0.1:9" })),
      createQueryClient: () => (order.push("data cache"), new QueryClient()),
      initLocalization: async () => void order.push("localisation"),
      loadDeviceInfo: () => {
        order.push("device");
        setTimeout(() => (order.push("device done"), device.resolve()), 10);
        return device.promise;
      },
      findRoot: () => (order.push("root"), root),
      render: () => void order.push("render"),
    };
  }

  test("runs its seven steps in order", async () => {
    const order: string[] = [];
    await startDesktop(parts(order, document.createElement("div")));
    expect(order).toEqual([
      "service client", "data cache", "localisation", "session.init", "device", "session.init done", "device done",
      "sign-out listener", "root", "render",
    ]);
  });

  test('stops with "missing #root" before rendering anything', async () => {
    const order: string[] = [];
    await expect(startDesktop(parts(order, null))).rejects.toThrow(new Error("missing #root"));
    expect(order.at(-1)).toBe("root");
  });
});

describe("the platform record", () => {
  test("useDriveApp outside its provider says so; useOptionalDriveApp gives null", () => {
    const Probe = () => <p>{String(useOptionalDriveApp())}</p>;
    render(<Probe />);
    expect(screen.getByText("null")).toBeTruthy();
    const Needs = () => <p>{useDriveApp().platform}</p>;
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<Needs />)).toThrow("useDriveApp must be used inside <DriveAppProvider>");
    vi.restoreAllMocks();
    cleanup();
  });

  test("outside the window the record has no native tables", () => {
    const members = createDesktopMembers({ api: createTypedClient({ baseUrl: "http://x" }), session: createSessionBridge() });
    expect(members.sync).toBeUndefined();
    expect(members.desktop).toBeUndefined();
    expect(members.href({ name: "files", drive: ORG })).toBe(`#/files?drive=${ORG}`);
  });

  test.each([
    ["a plain click navigates", {}, true],
    ["a middle click does not", { button: 1 }, false],
    ["ctrl does not", { ctrlKey: true }, false],
    ["meta does not", { metaKey: true }, false],
    ["shift does not", { shiftKey: true }, false],
    ["alt does not", { altKey: true }, false],
  ])("RouteLink: %s", (_, click, navigates) => {
    const navigate = vi.fn();
    const onClick = vi.fn();
    const config = { href: (route: Route) => `#${routePath(route)}`, navigate } as unknown as DriveAppConfig;
    render(
      <DriveAppProvider config={config}>
        <RouteLink route={{ name: "sync" }} onClick={onClick}>
          sync
        </RouteLink>
      </DriveAppProvider>,
    );
    const anchor = screen.getByText("sync");
    expect(anchor.getAttribute("href")).toBe("#/sync");
    fireEvent.click(anchor, click);
    expect(onClick).toHaveBeenCalledOnce();
    expect(navigate).toHaveBeenCalledTimes(navigates ? 1 : 0);
    cleanup();
  });
});

describe("DesktopApp in the window", () => {
  let host: HostDouble;
  let signedIn: boolean;
  let links: unknown[][];

  beforeEach(() => {
    host = installHostDouble();
    signedIn = false;
    links = [];
    host.answer("session_has", () => signedIn);
    host.answer("session_token", () => (signedIn ? "token" : Promise.reject("signed out: signed_out")));
    host.answer("session_wipe", { value: null });
    host.answer("session_store", () => ((signedIn = true), null));
    host.answer("deep_link_take", () => links.shift() ?? []);
    host.answer("tray_set_labels", { value: null });
  });
  afterEach(() => {
    cleanup();
    host.remove();
  });

  async function mount(pages = {}) {
    const session = createSessionBridge();
    await session.init();
    const members = createDesktopMembers({ api: createTypedClient({ baseUrl: "http://127.0.0.1:9" }), session });
    let config: DriveAppConfig | undefined;
    const Probe = ({ route }: { route: Route }) => {
      config = useDriveApp();
      return <p data-testid="shown">{routePath(route)}</p>;
    };
    const probePages = Object.fromEntries(["home", "signIn", "billing", "sync", "conflicts", "files", "settings"].map((name) => [name, Probe]));
    const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    render(
      <QueryClientProvider client={queryClient}>
        <DesktopApp members={members} pages={{ ...probePages, ...pages }} />
      </QueryClientProvider>,
    );
    await act(settle);
    return { session, members, shown: () => screen.getByTestId("shown").textContent, config: () => config! };
  }

  test("a deep link taken while signed out waits for the sign-in, and navigating away drops it", async () => {
    links.push([{ kind: "checkoutReturn", organizationId: ORG, checkoutId: CHECKOUT, canceled: false }]);
    const app = await mount();
    expect(app.shown()).toBe("/sign-in");
    expect(app.members.sync).toBeDefined();
    await act(() => app.session.store({ accessToken: "a", refreshToken: "r", expiresIn: 3600, user: { id: "u" } }));
    expect(app.shown()).toBe(routePath(BILLING));

    host.emit("app://navigate", { route: "conflicts" });
    await act(settle);
    expect(app.shown()).toBe(routePath(BILLING));
    act(() => app.config().navigate({ name: "sync" }));
    expect(app.shown()).toBe("/sync");
    expect(app.config().route).toEqual({ name: "sync" });
    expect(host.calls.filter((call) => call.name === "tray_set_labels")).toHaveLength(1);
  });

  test("the record is rebuilt on navigation only", async () => {
    signedIn = true;
    const app = await mount();
    const first = app.config();
    act(() => app.config().navigate({ name: "sync" }));
    const second = app.config();
    expect(second).not.toBe(first);
    expect(second.desktop).toBe(first.desktop);
    host.emit("sync://status", {});
    await act(settle);
    expect(app.config()).toBe(second);
  });

  test("a page that fails to render shows the error page until another route is shown", async () => {
    signedIn = true;
    const Broken = () => {
      throw new Error("broken page");
    };
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const app = await mount({ home: Broken });
    expect(screen.getByRole("alert").querySelector("h1")!.textContent).toBe(en.errorPages.server.title);
    host.emit("app://navigate", { route: "sync" });
    await act(settle);
    expect(app.shown()).toBe("/sync");
    vi.restoreAllMocks();
  });

  test("routes whose pages are still to come show their page head", async () => {
    signedIn = true;
    const app = await mount();
    act(() => app.config().navigate({ name: "devices" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Devices");
  });
});

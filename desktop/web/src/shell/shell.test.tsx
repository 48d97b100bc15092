// @vitest-environment jsdom
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { createTypedClient } from "../api/client";
import en from "../i18n/dictionaries/en.json";
import { initLocalization } from "../i18n/localization";
import type { DriveAppConfig } from "../platform/config";
import { createDesktopMembers } from "../platform/desktopConfig";
import type { Route } from "../routes/route";
import type { SessionBridge } from "../session/types";
import { AppProviders } from "./AppProviders";
import { endImpersonation, startImpersonation } from "../session/impersonation";
import { DriveError } from "../api/driveError";
import { AppShell } from "./AppShell";
import { ErrorPage, RouteErrorBoundary } from "./ErrorPage";
import { useLeaveOrganizationAction } from "./organizationWatch";
import { resolveTheme, ThemeProvider, useTheme } from "./ThemeProvider";
import {
  markOrganizationLeft, readContextPanelOpen, rememberedTeamDrive, reloadOrganizationStorage, setCurrentOrganization, setStorageSources, storedOrganizationId, subscribeOrganizationStorage,
} from "./storage";

const ACME = "0190a1b2-c3d4-7e5f-8a9b-000000000001";
const BETA = "0190a1b2-c3d4-7e5f-8a9b-000000000002";
const DRIVE = "0190a1b2-c3d4-7e5f-8a9b-000000000003";

type Answers = Record<string, (url: URL) => { status: number; body?: unknown }>;

function service(answers: Answers) {
  const seen: string[] = [];
  const fetch = async (request: Request) => {
    const url = new URL(request.url);
    seen.push(`${request.method} ${url.pathname}`);
    const answer = answers[`${request.method} ${url.pathname}`]?.(url) ?? { status: 404, body: { code: "not_found" } };
    return new Response(answer.body === undefined ? null : JSON.stringify(answer.body), {
      status: answer.status,
      headers: { "Content-Type": "application/json" },
    });
  };
  return { seen, api: createTypedClient({ baseUrl: "https://api.test", fetch }) };
}

const organizations = (flags: Record<string, unknown> = {}) => [
  { id: ACME, name: "Acme Trading", kind: "company", role: "owner", effectivePlanId: "team", ...flags },
  { id: BETA, name: "Beta", kind: "company", role: "member", effectivePlanId: "free" },
];

function standardAnswers(overrides: Answers = {}): Answers {
  return {
    "GET /v1/me": () => ({ status: 200, body: { id: "u", displayName: "Mona Ali", emailVerified: true } }),
    "GET /v1/organizations": () => ({ status: 200, body: organizations() }),
    "GET /v1/namespaces": () => ({ status: 200, body: { items: [{ id: DRIVE, organizationId: ACME, kind: "personal", rootNodeId: DRIVE, role: "owner" }] } }),
    [`GET /v1/organizations/${ACME}/usage/me`]: () => ({ status: 200, body: { usedBytes: 1024, limitBytes: -1, warningLevel: 0 } }),
    ...overrides,
  };
}

const session = { clear: vi.fn(async () => undefined) } as unknown as SessionBridge;

function mount(route: Route, answers: Answers) {
  const { api, seen } = service(answers);
  const navigate = vi.fn();
  const members = createDesktopMembers({ api, session });
  const config: DriveAppConfig = { ...members, route, navigate };
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const view = render(
    <QueryClientProvider client={queryClient}>
      <AppProviders config={config}>
        <AppShell route={route}>
          <p data-testid="page">page of {route.name}</p>
        </AppShell>
      </AppProviders>
    </QueryClientProvider>,
  );
  return { navigate, seen, view, queryClient };
}

beforeAll(async () => {
  await initLocalization("en");
});

beforeEach(() => {
  localStorage.clear();
  reloadOrganizationStorage();
});

afterEach(() => {
  cleanup();
});

describe("the shell", () => {
  test("frames the page with the rail, the panel of its section and the organization switcher", async () => {
    const { navigate } = mount({ name: "files" }, standardAnswers());
    expect(await screen.findByTestId("page")).toBeTruthy();
    const rail = screen.getByRole("navigation", { name: en.app.navigation });
    expect(within(rail).getByText(en.nav.drive).closest("a")!.getAttribute("aria-current")).toBe("page");
    expect(within(rail).queryByText(en.nav.admin)).toBeNull();
    const panel = screen.getByRole("complementary", { name: en.nav.drive });
    expect(within(panel).getByText(en.nav.myFiles).closest("a")!.getAttribute("aria-current")).toBe("page");

    const trigger = await screen.findByRole("button", { name: /Acme Trading/ });
    expect(trigger.textContent).toContain("AT");
    fireEvent.click(trigger);
    fireEvent.click(screen.getByRole("menuitemradio", { name: /Acme Trading/ }));
    expect(navigate).not.toHaveBeenCalled();
    fireEvent.click(await screen.findByRole("button", { name: /Acme Trading/ }));
    fireEvent.click(screen.getByRole("menuitemradio", { name: /Beta/ }));
    expect(storedOrganizationId()).toBe(BETA);
    expect(navigate).toHaveBeenCalledWith({ name: "home" });
    // The first render loads the shell's modules, which takes long on a loaded machine.
  }, 20_000);

  test("a drive named by the route makes its organization current and is remembered there", async () => {
    const TEAM = "0190a1b2-c3d4-7e5f-8a9b-000000000004";
    mount({ name: "files", drive: TEAM }, standardAnswers({
      "GET /v1/namespaces": () => ({
        status: 200,
        body: [
          { id: DRIVE, organizationId: ACME, kind: "personal", rootNodeId: DRIVE, role: "owner" },
          { id: TEAM, organizationId: BETA, kind: "team", name: "Ops", rootNodeId: TEAM, role: "viewer" },
        ],
      }),
    }));
    await screen.findByRole("button", { name: /Beta/ });
    expect(storedOrganizationId()).toBe(BETA);
    expect(rememberedTeamDrive(BETA)).toBe(TEAM);
    // The team drive's link is the active one, not My files.
    const panel = screen.getByRole("complementary");
    expect(within(panel).getByText("Ops").closest("a")!.getAttribute("aria-current")).toBe("page");
    expect(within(panel).getByText(en.nav.myFiles).closest("a")!.getAttribute("aria-current")).toBeNull();
  });

  test("collapsing the panel is remembered", async () => {
    mount({ name: "sync" }, standardAnswers());
    fireEvent.click(await screen.findByRole("button", { name: en.app.collapseMenu }));
    expect(screen.queryByRole("complementary")).toBeNull();
    expect(readContextPanelOpen()).toBe(false);
    expect(screen.getByRole("button", { name: en.app.expandMenu })).toBeTruthy();
  });

  test("a stored organization the user no longer belongs to is reported without a name and replaced", async () => {
    setCurrentOrganization("0190a1b2-c3d4-7e5f-8a9b-00000000dead");
    const { navigate } = mount({ name: "files" }, standardAnswers());
    expect(await screen.findByText(en.organizationLoss.removedUnknown)).toBeTruthy();
    expect(storedOrganizationId()).toBe(ACME);
    expect(navigate).toHaveBeenCalledWith({ name: "home" });
  });

  test("a gate of the organization replaces the page but not the settings page", async () => {
    const answers = standardAnswers({ "GET /v1/organizations": () => ({ status: 200, body: organizations({ ipBlocked: true, clientIp: "203.0.113.9" }) }) });
    mount({ name: "files" }, answers);
    expect(await screen.findByText("203.0.113.9")).toBeTruthy();
    expect(screen.queryByTestId("page")).toBeNull();
    cleanup();
    mount({ name: "settings" }, answers);
    expect(await screen.findByTestId("page")).toBeTruthy();
  });

  test("a 401 of any query shows the signed-out page", async () => {
    mount({ name: "home" }, standardAnswers({ "GET /v1/me": () => ({ status: 401, body: { code: "unauthorized" } }) }));
    expect(await screen.findByText(en.errorPages.unauthorized.title)).toBeTruthy();
    expect(screen.queryByTestId("page")).toBeNull();
  });

  test("the storage warning shows as a banner and a chip", async () => {
    mount({ name: "home" }, standardAnswers({
      [`GET /v1/organizations/${ACME}/usage/me`]: () => ({ status: 200, body: { scope: "organization", usedBytes: 10, limitBytes: 10, warningLevel: 100 } }),
    }));
    expect(await screen.findByText("Acme Trading is out of storage")).toBeTruthy();
    expect(screen.getByText(en.storage.banner.organizationManage, { exact: false })).toBeTruthy();
    expect(screen.getByText(en.storage.level["100"])).toBeTruthy();
  });

  test("Ctrl+K and Meta+K open the palette from any field, Ctrl+Alt+K does not", async () => {
    mount({ name: "home" }, standardAnswers());
    await screen.findByTestId("page");
    const elsewhere = document.body.appendChild(document.createElement("input"));
    elsewhere.focus();
    fireEvent.keyDown(elsewhere, { key: "k", ctrlKey: true, altKey: true });
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.keyDown(elsewhere, { key: "k", ctrlKey: true });
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.keyDown(elsewhere, { key: "k", metaKey: true });
    expect(screen.getByRole("dialog")).toBeTruthy();
    elsewhere.remove();
  });

  test("the palette filters pages, wraps its highlight and runs the entry", async () => {
    const { navigate } = mount({ name: "home" }, standardAnswers());
    await screen.findByTestId("page");
    fireEvent.click(screen.getByRole("button", { name: new RegExp(en.commandPalette.open) }));
    const input = screen.getByPlaceholderText(en.commandPalette.placeholder) as HTMLInputElement;
    expect(input.maxLength).toBe(100);
    fireEvent.change(input, { target: { value: "log audit" } });
    const options = screen.getAllByRole("option");
    // The search entry, then the one page with both words.
    expect(options.map((option) => option.textContent)).toEqual([en.commandPalette.searchFor.replace("{{query}}", "log audit"), en.nav.auditLog]);
    fireEvent.keyDown(input, { key: "ArrowUp" });
    expect(options[1]!.getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(input, { key: "Enter" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(navigate).toHaveBeenCalledWith({ name: "audit" });
  });

  test("a page that throws shows the server error page, cleared by another route", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const Broken = () => {
      throw new Error("broken page");
    };
    const { api } = service(standardAnswers());
    const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const members = createDesktopMembers({ api, session });
    const shell = (route: Route) => (
      <QueryClientProvider client={queryClient}>
        <AppProviders config={{ ...members, route, navigate: vi.fn() }}>
          <AppShell route={route}>{route.name === "home" ? <Broken /> : <p data-testid="page">fine</p>}</AppShell>
        </AppProviders>
      </QueryClientProvider>
    );
    const view = render(shell({ name: "home" }));
    expect(await screen.findByText(en.errorPages.server.title)).toBeTruthy();
    view.rerender(shell({ name: "sync" }));
    expect(await screen.findByTestId("page")).toBeTruthy();
    vi.restoreAllMocks();
  });
});

describe("the organization watch", () => {
  test("an organization that disappears from a refetched list is reported by name and replaced", async () => {
    let listed = organizations();
    const { navigate, queryClient } = mount({ name: "files" }, standardAnswers({ "GET /v1/organizations": () => ({ status: 200, body: listed }) }));
    await screen.findByRole("button", { name: /Acme Trading/ });
    expect(navigate).not.toHaveBeenCalled();
    listed = listed.filter((organization) => organization.id !== ACME);
    await act(() => queryClient.refetchQueries({ queryKey: ["organizations"], exact: true }));
    expect(await screen.findByText("You are no longer a member of Acme Trading")).toBeTruthy();
    expect(storedOrganizationId()).toBe(BETA);
    expect(navigate).toHaveBeenCalledWith({ name: "home" });
    expect(queryClient.getQueryData(["organizations", ACME, "usage", "me"])).toBeUndefined();
    fireEvent.click(screen.getByRole("button", { name: en.actions.dismiss }));
    expect(screen.queryByText("You are no longer a member of Acme Trading")).toBeNull();
  });

  test("leaving from a page shows the success banner, moves to another organization and opens files", async () => {
    let left = false;
    const { api } = service(standardAnswers({
      [`POST /v1/organizations/${ACME}/leave`]: () => ((left = true), { status: 204 }),
      "GET /v1/organizations": () => ({ status: 200, body: left ? organizations().slice(1) : organizations() }),
    }));
    const navigate = vi.fn();
    const Leaver = () => {
      const leave = useLeaveOrganizationAction();
      return <button type="button" onClick={() => void leave({ id: ACME, name: "Acme Trading" })}>leave</button>;
    };
    render(
      <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
        <AppProviders config={{ ...createDesktopMembers({ api, session }), route: { name: "settings" }, navigate }}>
          <AppShell route={{ name: "settings" }}>
            <Leaver />
          </AppShell>
        </AppProviders>
      </QueryClientProvider>,
    );
    await screen.findByRole("button", { name: /Acme Trading/ });
    fireEvent.click(screen.getByRole("button", { name: "leave" }));
    expect(await screen.findByText("You left Acme Trading")).toBeTruthy();
    await screen.findByRole("button", { name: /Beta/ });
    expect(storedOrganizationId()).toBe(BETA);
    expect(navigate.mock.calls).toEqual([[{ name: "files" }]]);
    expect(screen.queryByText(/no longer a member/)).toBeNull();
  });

  test("leaving by choice is registered, so no removal is reported for it", async () => {
    markOrganizationLeft(ACME);
    setCurrentOrganization(ACME);
    const { navigate } = mount({ name: "files" }, standardAnswers({ "GET /v1/organizations": () => ({ status: 200, body: organizations().slice(1) }) }));
    await screen.findByRole("button", { name: /Beta/ });
    expect(screen.queryByText(en.organizationLoss.removedUnknown)).toBeNull();
    expect(navigate).not.toHaveBeenCalled();
  });
});

describe("the impersonation banner", () => {
  const grant = (endsAt: string) => ({
    id: "g", token: "t", organizationId: ACME, organizationName: "Acme Trading", memberName: "Mona Ali", memberEmail: "mona@example.com",
    endsAt, returnOrganizationId: BETA,
  });
  afterEach(() => endImpersonation());

  test("names the staff member, ends on request and returns the staff member to the admin page", async () => {
    expect(startImpersonation(grant(new Date(Date.now() + 3_600_000).toISOString()))).toBe(true);
    const { navigate, seen } = mount({ name: "home" }, standardAnswers({
      "GET /v1/me": () => ({ status: 200, body: { id: "u", displayName: "Mona Ali", emailVerified: true, impersonation: { staffName: "Sami" } } }),
      "POST /v1/impersonation/end": () => ({ status: 500 }),
    }));
    expect(await screen.findByText("Sami is viewing as Mona Ali")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: en.pages.admin.impersonation.end }));
    // The service refused, and the grant ended all the same.
    await vi.waitFor(() => expect(navigate).toHaveBeenCalledWith({ name: "admin" }));
    expect(seen).toContain("POST /v1/impersonation/end");
    expect(storedOrganizationId()).toBe(BETA);
    expect(screen.queryByText("Sami is viewing as Mona Ali")).toBeNull();
  });

  test("a grant that runs out while shown ends by itself", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      startImpersonation(grant(new Date(Date.now() + 5_000).toISOString()));
      const { navigate } = mount({ name: "home" }, standardAnswers());
      expect(await screen.findByText("Viewing as Mona Ali")).toBeTruthy();
      await act(async () => void vi.advanceTimersByTime(5_001));
      await vi.waitFor(() => expect(navigate).toHaveBeenCalledWith({ name: "admin" }));
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the theme", () => {
  test("follows the stored choice and the system's while on system, and survives a refusing store", () => {
    let prefersDark = false;
    const listeners = new Set<() => void>();
    vi.stubGlobal("matchMedia", () => ({
      get matches() {
        return prefersDark;
      },
      addEventListener: (_: string, listener: () => void) => listeners.add(listener),
      removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
    }));
    localStorage.setItem("drive.theme", "system");
    let state: ReturnType<typeof useTheme> | undefined;
    const Probe = () => ((state = useTheme()), null);
    render(<ThemeProvider><Probe /></ThemeProvider>);
    const root = document.documentElement;
    expect(state!.theme).toBe("light");
    prefersDark = true;
    act(() => listeners.forEach((listener) => listener()));
    expect(state!.theme).toBe("dark");
    expect(root.classList.contains("dark")).toBe(true);
    expect(root.style.colorScheme).toBe("dark");

    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    act(() => state!.setPreference("light"));
    expect(state!.theme).toBe("light");
    expect(root.classList.contains("dark")).toBe(false);
    setItem.mockRestore();
    vi.unstubAllGlobals();
  });

  test.each<[string | null, boolean, string]>([
    ["dark", false, "dark"],
    ["system", true, "dark"],
    ["system", false, "light"],
    ["blue", true, "light"],
    [null, true, "light"],
  ])("stored %s with a dark system %s shows %s, as the entry page does", (stored, systemDark, theme) => {
    const preference = stored === "dark" || stored === "system" ? stored : "light";
    expect(resolveTheme(preference, systemDark)).toBe(theme);
  });
});

describe("the error pages", () => {
  test("a rate limit counts down before its retry can be pressed", async () => {
    vi.useFakeTimers();
    try {
      const retry = vi.fn();
      render(<ErrorPage kind="rateLimited" retryAfter={2} onRetry={retry} />);
      const button = screen.getByRole("button", { name: en.errors.retry }) as HTMLButtonElement;
      expect(screen.getByText("You can try again in 2 s.")).toBeTruthy();
      expect(button.disabled).toBe(true);
      act(() => void vi.advanceTimersByTime(1000));
      expect(screen.getByText("You can try again in 1 s.")).toBeTruthy();
      act(() => void vi.advanceTimersByTime(1000));
      expect(button.disabled).toBe(false);
      fireEvent.click(button);
      expect(retry).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });

  test("a page failing for want of a connection is retried once by itself, then waits for the user", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    let renders = 0;
    const Offline = () => {
      renders += 1;
      throw new DriveError("errors.network", { status: 0 });
    };
    render(<RouteErrorBoundary resetKey="/files"><Offline /></RouteErrorBoundary>);
    await screen.findByText(en.errorPages.offline.title);
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    const settled = renders;
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(renders).toBe(settled);
    fireEvent.click(screen.getByRole("button", { name: en.errors.retry }));
    await screen.findByText(en.errorPages.offline.title);
    expect(renders).toBeGreaterThan(settled);
    vi.restoreAllMocks();
  });
});

describe("the stored state", () => {
  test("a store that throws reads as empty and its writers still change this run", () => {
    const failing = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
      removeItem: () => {
        throw new Error("denied");
      },
    } as unknown as Storage;
    const restore = setStorageSources(() => failing, () => failing);
    try {
      reloadOrganizationStorage();
      expect(storedOrganizationId()).toBeNull();
      expect(readContextPanelOpen()).toBe(true);
      const told = vi.fn();
      const stop = subscribeOrganizationStorage(told);
      setCurrentOrganization(ACME);
      expect(told).toHaveBeenCalledTimes(1);
      expect(storedOrganizationId()).toBe(ACME);
      stop();
    } finally {
      restore();
      act(() => reloadOrganizationStorage());
    }
  });
});

// @vitest-environment jsdom
// The bell in both languages against scripted answers: its badge and label, the popover's newest
// items, and choosing one (marked read, its screen opened).
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, test } from "vitest";
import { ApiProvider } from "../api/apiContext";
import { createTypedClient } from "../api/client";
import { createQueryClient } from "../api/queryClient";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { initLocalization, localization } from "../i18n/localization";
import { DriveAppProvider, type DriveAppConfig } from "../platform/config";
import type { Route } from "../routes/route";
import { NotificationBell } from "./NotificationBell";

const HERE = "0190a5b2-0000-7000-8000-0000000000a1";
const THERE = "0190a5b2-0000-7000-8000-0000000000a2";
const DRIVE = "0190a5b2-0000-7000-8000-0000000000d1";
const NOTE = "0190a5b2-0000-7000-8000-0000000000e1";

afterEach(cleanup);
beforeAll(async () => {
  await initLocalization("en");
});

function renderBell(unread: number, items: unknown[]) {
  const posted: string[] = [];
  const api = createTypedClient({
    baseUrl: "https://api.test",
    fetch: async (request) => {
      const path = new URL(request.url).pathname;
      if (request.method === "POST") posted.push(path);
      const body =
        path === "/v1/notifications/unread"
          ? { organizations: [{ organizationId: HERE, unread }, { organizationId: THERE, unread: 2 }], addressed: 0 }
          : { items };
      return new Response(JSON.stringify(body), { status: 200, headers: { "content-type": "application/json" } });
    },
  });
  const opened: Route[] = [];
  const config = { navigate: (route: Route) => opened.push(route) } as unknown as DriveAppConfig;
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ApiProvider api={api}>
        <LocaleProvider storage={undefined}>
          <DriveAppProvider config={config}>
            <NotificationBell organizationId={HERE} connected={true} />
          </DriveAppProvider>
        </LocaleProvider>
      </ApiProvider>
    </QueryClientProvider>,
  );
  return { posted, opened };
}

describe("NotificationBell", () => {
  test.each([
    ["en", "Notifications, unread: 120", "99+", "Unread in your other organizations: 2"],
    ["ar", "الإشعارات، غير المقروءة: ١٢٠", "٩٩+", "غير مقروءة في مؤسساتك الأخرى: ٢"],
  ])("in %s: the count badge, the newest items, and choosing one", async (language, label, badge, elsewhere) => {
    await act(() => localization.changeLanguage(language));
    const item = { id: NOTE, type: "conflict", event: "conflict", data: { name: "Plan.pdf" }, namespaceId: DRIVE, read: false, createdAt: new Date().toISOString() };
    const { posted, opened } = renderBell(120, [item]);
    const button = await screen.findByRole("button", { name: label });
    expect(button.textContent).toContain(badge);
    fireEvent.click(button);
    await screen.findByText(elsewhere);
    const row = await waitFor(() => {
      const found = document.querySelector<HTMLButtonElement>(".notification-row");
      expect(found).not.toBeNull();
      return found!;
    });
    expect(row.dataset.unread).toBe("true");
    fireEvent.click(row);
    expect(opened).toEqual([{ name: "conflicts" }]);
    await waitFor(() => expect(posted).toEqual([`/v1/notifications/${NOTE}/read`]));
  });

  test("with nothing unread here but some elsewhere: a dot, the plain label, and all caught up", async () => {
    await act(() => localization.changeLanguage("en"));
    renderBell(0, []);
    const button = await screen.findByRole("button", { name: "Notifications" });
    await waitFor(() => expect(button.querySelector("[data-badge=dot]")).not.toBeNull());
    fireEvent.click(button);
    await screen.findByText("You are all caught up");
    expect((screen.getByRole("button", { name: "Mark all as read" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

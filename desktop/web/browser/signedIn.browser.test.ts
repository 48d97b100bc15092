// A signed-in window in Chromium making its own service requests: the test stands between the page
// and the devservice, records every request and may answer one itself as a hostile or confused
// service would. The session lives in `tarvik-drive --headless` behind the harness.

import type { Page, Request as PageRequest } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import ar from "../src/i18n/dictionaries/ar.json";
import en from "../src/i18n/dictionaries/en.json";
import { finishSyncSetup, forwardRoute, startHarness, type DriveWindow, type Harness } from "./harness";

// The service address built into the page when no other is set (the development service's).
const BUILT_IN_SERVICE = "http://127.0.0.1:8787";
const DICTIONARIES = { ar, en } as const;

type Session = { accessToken: string; refreshToken: string; expiresIn: number; deviceId: string; user: { id: string } };
type Seen = { method: string; path: string; authorization: string | null; status: number };
// Answers the test gives in the service's place, taken in order by the first request they match.
type Stand = { method: string; path: string; status: number; body: unknown };

describe("a signed-in window's requests", () => {
  let harness: Harness;
  const password = "correct horse battery";
  const seen: Seen[] = [];
  const stands: Stand[] = [];

  const devservice = (path: string, body: unknown) =>
    fetch(`${harness.devserviceUrl}${path}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });

  const native = (page: Page, command: string, args: Record<string, unknown> = {}) =>
    page.evaluate(([name, values]) => (window as unknown as DriveWindow).__drive!.invoke(name, values), [command, args] as const);

  // The native commands the page sends, by name, from the harness's transport requests.
  function nativeCalls(page: Page): { named: (name: string) => unknown[] } {
    const calls: { name: string; body: unknown }[] = [];
    page.on("request", (request: PageRequest) => {
      if (!request.url().endsWith("/__host/invoke")) return;
      const sent = request.postDataJSON() as { name?: string; body?: unknown } | null;
      if (sent?.name) calls.push({ name: sent.name, body: sent.body });
    });
    return { named: (name) => calls.filter((call) => call.name === name).map((call) => call.body) };
  }

  // A user signed in with the devservice, the session handed to the native side, and a page of
  // the window reloaded onto it.
  // The session is stored, and the first choice of synced drives made, from a page of its own that
  // is closed before the page under test opens: only then is `stand` armed and `seen` emptied, so
  // neither can be taken by the set-up page's requests.
  async function signedInPage(email: string, locale: "ar" | "en", stand?: Stand): Promise<{ page: Page; session: Session; calls: ReturnType<typeof nativeCalls> }> {
    expect((await devservice("/v1/dev/users", { email, password, displayName: "Rana Haddad", mfa: [] })).ok).toBe(true);
    const login = await devservice("/v1/auth/login", { email, password, device: { name: "Browser test", platform: "linux" } });
    expect(login.status).toBe(200);
    const session = (await login.json()) as Session;
    const setup = await harness.context.newPage();
    await setup.goto(harness.url + "/");
    await native(setup, "session_store", { session });
    await finishSyncSetup(setup);
    await setup.close();
    seen.length = 0;
    if (stand) stands.push(stand);
    const page = await harness.context.newPage();
    const calls = nativeCalls(page);
    await page.addInitScript({ content: `localStorage.setItem("drive.locale", ${JSON.stringify(locale)});` });
    await page.goto(harness.url + "/");
    return { page, session, calls };
  }

  // The account menu's button is named after the user once the user record has arrived.
  const userShown = (page: Page) => page.getByRole("button", { name: "Rana Haddad" }).waitFor();
  async function chooseInAccountMenu(page: Page, item: string) {
    await page.getByRole("button", { name: "Rana Haddad" }).click();
    await page.getByRole("menuitem", { name: item }).click();
  }

  async function signOut(page: Page) {
    await native(page, "session_clear");
    await page.close();
  }

  const requests = (method: string, path: string) => seen.filter((request) => request.method === method && request.path === path);

  beforeAll(async () => {
    harness = await startHarness();
    await harness.context.route(`${BUILT_IN_SERVICE}/**`, async (route) => {
      const request = route.request();
      const path = new URL(request.url()).pathname;
      const authorization = (await request.allHeaders())["authorization"] ?? null;
      if (request.method() === "OPTIONS") return forwardRoute(route, request.url().replace(BUILT_IN_SERVICE, harness.devserviceUrl!));
      // Requests of a page already closed (the set-up page's last ones) are passed on unrecorded.
      const from = request.frame().page();
      if (from.isClosed()) return forwardRoute(route, request.url().replace(BUILT_IN_SERVICE, harness.devserviceUrl!));
      const stand = stands.findIndex((candidate) => candidate.method === request.method() && candidate.path === path);
      if (stand >= 0) {
        const [answer] = stands.splice(stand, 1);
        seen.push({ method: request.method(), path, authorization, status: answer!.status });
        return route.fulfill({
          status: answer!.status,
          contentType: "application/problem+json",
          headers: { "Access-Control-Allow-Origin": harness.url },
          body: JSON.stringify(answer!.body),
        });
      }
      const response = await route.fetch({ url: request.url().replace(BUILT_IN_SERVICE, harness.devserviceUrl!) }).catch(() => null);
      if (!response) return route.abort().catch(() => undefined);
      if (from.isClosed()) return route.fulfill({ response }).catch(() => undefined);
      seen.push({ method: request.method(), path, authorization, status: response.status() });
      return route.fulfill({ response });
    });
  });
  afterAll(async () => {
    await harness?.close();
  });

  describe.each(["ar", "en"] as const)("in %s", (locale) => {
    const texts = DICTIONARIES[locale];

    test("a 403 asking for the password opens the prompt; after the password the request goes out once more", async () => {
      const stand: Stand = { method: "GET", path: "/v1/me", status: 403, body: { code: "reauth_required", title: "Confirm it's you" } };
      const { page } = await signedInPage(`reauth-${locale}@example.com`, locale, stand);
      const dialog = page.getByRole("dialog");
      await dialog.getByText(texts.account.reauth.title).waitFor();
      expect(requests("GET", "/v1/me").map((request) => request.status)).toEqual([403]);
      await dialog.getByLabel(texts.account.reauth.password).fill(password);
      await dialog.getByRole("button", { name: texts.account.reauth.submit }).click();
      await userShown(page);
      expect(requests("POST", "/v1/me/reauth")).toHaveLength(1);
      expect(requests("POST", "/v1/me/reauth")[0]!.status).toBeLessThan(300);
      expect(requests("GET", "/v1/me").map((request) => request.status)).toEqual([403, 200]);
      expect(await dialog.count()).toBe(0);
      await signOut(page);
    });
  });

  test("a token the service expired is refreshed exactly once, and the refused request is sent again with the new one", async () => {
    const { page, session, calls } = await signedInPage("expired@example.com", "ar");
    await userShown(page);
    expect((await devservice(`/v1/dev/devices/${session.deviceId}/expire-tokens`, {})).status).toBeLessThan(300);
    seen.length = 0;
    // Signing out is a request the user makes now; an expired token must not leave the session
    // alive at the service. Whichever request meets the expired token first asks for the refresh.
    await chooseInAccountMenu(page, ar.app.signOut);
    await page.locator('[data-page="signIn"], [data-route="signIn"]').first().waitFor();
    const refused = seen.filter((request) => request.status === 401);
    expect(refused.length).toBeGreaterThan(0);
    expect(calls.named("session_refresh")).toHaveLength(1);
    const logout = requests("POST", "/v1/auth/logout").at(-1)!;
    expect(logout.status).toBeLessThan(300);
    expect(logout.authorization).toMatch(/^Bearer .+/);
    expect(refused.map((request) => request.authorization)).not.toContain(logout.authorization);
    expect(await native(page, "session_has")).toBe(false);
    await page.close();
  });

  test("Arabic shows Hijri dates with Arabic-Indic digits; English turns the page left to right and hands over its 48 texts once", async () => {
    const { page, calls } = await signedInPage("locale@example.com", "ar");
    await userShown(page);
    const arabicDigits = (text: string) => text.replace(/[0-9]/g, (digit) => String.fromCharCode(0x0660 + Number(digit)));
    const now = new Date();
    const hijriYear = new Intl.DateTimeFormat("en-u-ca-islamic-umalqura-nu-latn", { year: "numeric" }).format(now).replace(/\D/g, "");
    const hijri = await page.locator('.header-clock [data-calendar="hijri"]').textContent();
    const gregorian = await page.locator('.header-clock [data-calendar="gregorian"]').textContent();
    expect(hijri).toContain(arabicDigits(hijriYear));
    expect(hijri).not.toMatch(/[0-9]/);
    expect(gregorian).toContain(arabicDigits(String(now.getFullYear())));
    expect(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual(["ar", "rtl"]);

    const before = calls.named("tray_set_labels").length;
    await chooseInAccountMenu(page, ar.app.switchLanguage);
    await page.locator('html[lang="en"][dir="ltr"]').waitFor();
    await expect.poll(() => calls.named("tray_set_labels").length).toBe(before + 1);
    const sent = calls.named("tray_set_labels").at(-1) as { labels: Record<string, unknown> };
    expect(sent.labels).toEqual({ ...en.desktop.tray, overlay: en.desktop.overlay, notifications: en.desktop.notify });
    const texts = Object.values(sent.labels).flatMap((value) => (typeof value === "string" ? [value] : Object.values(value as object)));
    expect(texts).toHaveLength(48);
    // In English the clock's own dates use Western digits.
    expect(await page.locator('.header-clock [data-calendar="gregorian"]').textContent()).toContain(String(now.getFullYear()));
    expect(calls.named("tray_set_labels").length).toBe(before + 1);
    await signOut(page);
  });
});

// The signed-in frame in Chromium, in both languages: the rail, the section panel and the top
// bar at their sizes, the organization switcher over the devservice's organizations, and a banner
// and a gate that the devservice's flags turn on.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import ar from "../src/i18n/dictionaries/ar.json";
import en from "../src/i18n/dictionaries/en.json";
import { finishSyncSetup, forwardRoute, startHarness, type DriveWindow, type Harness } from "./harness";

const BUILT_IN_SERVICE = "http://127.0.0.1:8787";
const password = "correct horse battery";
const dictionaries = { ar, en } as const;

describe("the shell", () => {
  let harness: Harness;
  let organizationId: string;

  const devservice = async (path: string, body: unknown) => {
    const answer = await fetch(`${harness.devserviceUrl}${path}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    expect(answer.ok, `${path}: ${answer.status}`).toBe(true);
    return answer.status === 204 ? null : ((await answer.json()) as Record<string, string>);
  };

  const native = (page: Page, command: string) =>
    page.evaluate((name) => (window as unknown as DriveWindow).__drive!.invoke(name), command);

  async function signedInPage(language: "ar" | "en"): Promise<Page> {
    const t = dictionaries[language];
    const page = await harness.newPage("/", `localStorage.setItem("drive.locale", "${language}");`);
    await page.setViewportSize({ width: 1280, height: 800 });
    if (!(await native(page, "session_has"))) {
      await page.getByLabel(t.auth.signIn.email).fill("shell@example.com");
      await page.getByLabel(t.auth.signIn.password).fill(password);
      await page.getByRole("button", { name: t.auth.signIn.submit }).click();
      await page.locator(".app-shell").waitFor();
      await finishSyncSetup(page);
      await page.reload();
    }
    await page.locator(".app-shell").waitFor();
    return page;
  }

  const width = (page: Page, selector: string) => page.locator(selector).evaluate((element) => element.getBoundingClientRect().width);
  const height = (page: Page, selector: string) => page.locator(selector).evaluate((element) => element.getBoundingClientRect().height);

  beforeAll(async () => {
    harness = await startHarness();
    await harness.context.route(`${BUILT_IN_SERVICE}/**`, async (route) => {
      const url = route.request().url().replace(BUILT_IN_SERVICE, harness.devserviceUrl!);
      await forwardRoute(route, url);
    });
    await devservice("/v1/dev/users", { email: "shell@example.com", name: "shell", password, displayName: "Rana Haddad", emailVerified: true });
    organizationId = (await devservice("/v1/dev/team-drives", { organization: "Acme Trading", name: "Design", members: { shell: "owner" } }))!
      .organizationId!;
    await devservice("/v1/dev/team-drives", { organization: "Beta Works", name: "Ops", members: { shell: "editor" } });
    await devservice("/v1/dev/flags", { organizationId, organization: { role: "owner", effectivePlanId: "team" } });
  });
  afterAll(async () => {
    await harness?.close();
  });

  test.each(["en", "ar"] as const)("in %s: the rail, the panel, the top bar and the switcher", async (language) => {
    const t = dictionaries[language];
    const page = await signedInPage(language);
    expect(await page.evaluate(() => document.documentElement.dir)).toBe(language === "ar" ? "rtl" : "ltr");
    const rail = page.getByRole("navigation", { name: t.app.navigation });
    await rail.getByRole("link", { name: t.nav.drive, exact: true }).waitFor();
    expect(await rail.getByRole("link", { name: t.nav.drive, exact: true }).getAttribute("aria-current")).toBe("page");
    expect(await width(page, ".nav-rail")).toBe(84);
    expect(await width(page, ".context-panel")).toBe(248);
    expect(await height(page, ".top-bar")).toBe(72);
    // In right-to-left the rail is at the right edge.
    const railLeft = await page.locator(".nav-rail").evaluate((element) => element.getBoundingClientRect().left);
    expect(railLeft === 0).toBe(language === "en");
    const panel = page.getByRole("complementary");
    await panel.getByRole("heading", { name: t.teamDrives.section }).waitFor();
    await panel.getByRole("link", { name: "Design", exact: true }).waitFor();

    const trigger = page.locator(".switcher-trigger");
    await trigger.getByText("Acme Trading").waitFor();
    await trigger.click();
    await page.getByRole("menuitemradio", { name: /Beta Works/ }).click();
    await trigger.getByText("Beta Works").waitFor();
    expect(await page.evaluate(() => localStorage.getItem("drive.organization"))).not.toBe(null);
    // Back to Acme for the next language.
    await trigger.click();
    await page.getByRole("menuitemradio", { name: /Acme Trading/ }).click();
    await trigger.getByText("Acme Trading").waitFor();
    await page.close();
  });

  test.each(["en", "ar"] as const)("in %s: a full organization shows its banner, a suspension its gate except on settings", async (language) => {
    const t = dictionaries[language];
    await devservice("/v1/dev/flags", {
      user: "shell",
      organizationId,
      usage: { scope: "organization", usedBytes: 1_000_000_000, limitBytes: 1_000_000_000, warningLevel: 100, canManage: true },
      organization: { suspended: true },
    });
    const page = await signedInPage(language);
    try {
      await page.getByText(t.storage.banner.organizationTitle.replace("{{org}}", "Acme Trading")).waitFor();
      const gate = page.locator('[data-gate="suspended"]');
      await gate.getByText(t.pages.organization.suspendedGate.organizationTitle.replace("{{name}}", "Acme Trading")).waitFor();
      expect(await page.locator(".page-head").count()).toBe(0);

      await page.getByRole("navigation", { name: t.app.navigation }).getByRole("link", { name: t.nav.settings }).click();
      await page.locator('.page-head[data-route="settings"]').waitFor();
      expect(await gate.count()).toBe(0);
    } finally {
      await devservice("/v1/dev/flags", {
        user: "shell",
        organizationId,
        usage: { warningLevel: null, usedBytes: null, limitBytes: null, scope: null, canManage: null },
        organization: { suspended: null },
      });
      await page.close();
    }
  });

  test("the palette opens with Ctrl+K but not Ctrl+Alt+K, and finds a page without its diacritics", async () => {
    const page = await signedInPage("ar");
    await page.keyboard.press("Control+Alt+k");
    expect(await page.getByRole("dialog").count()).toBe(0);
    await page.keyboard.press("Control+k");
    const input = page.getByPlaceholder(ar.commandPalette.placeholder);
    await input.waitFor();
    await input.fill("انواع الملفات");
    await page.getByRole("option", { name: ar.nav.fileTypes }).waitFor();
    await input.press("Escape");
    expect(await page.getByRole("dialog").count()).toBe(0);
    await native(page, "session_clear");
    await page.close();
  });
});

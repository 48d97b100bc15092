// The settings page's sections about this computer in Chromium through the harness, answered by
// the headless program itself: its own description, its updater's status, the launch-at-login
// state it keeps, its cache report and the free space of its sync folder, in both languages.

import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import ar from "../src/i18n/dictionaries/ar.json";
import en from "../src/i18n/dictionaries/en.json";
import { finishSyncSetup, startHarness, type DriveWindow, type Harness } from "./harness";

type About = { version: string; channel: string; sessionStorage: "keychain" | "file" | "locked"; launchAtLogin: boolean | null; updatesEnabled: boolean };
type CacheEntry = { kind: keyof typeof en.localStorage.kinds; bytes: number; items: number; partial: boolean; clearable: boolean };

const LANGUAGES = [["en", en], ["ar", ar]] as const;
// Inserted sizes and numbers are isolated for right-to-left text.
const plain = (text: string | null) => (text ?? "").replace(/[\u2068\u2069]/g, "");

async function post(url: string, body: unknown): Promise<Record<string, unknown>> {
  const answer = await fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  expect(answer.status, url).toBeLessThan(300);
  return (await answer.json()) as Record<string, unknown>;
}

const native = <T>(page: Page, command: string, args: Record<string, unknown> = {}) =>
  page.evaluate(([name, values]) => (window as unknown as DriveWindow).__drive!.invoke(name, values), [command, args] as const) as Promise<T>;

// The tray's "about" request as the program relays it to the page. The Linux tray has no entry
// that sends it, so the test plays that part; everything the page then asks goes to the program.
const requestAbout = (page: Page) =>
  page.evaluate(() => {
    document.dispatchEvent(new CustomEvent("drive:event", { detail: JSON.stringify(["app://navigate", JSON.stringify({ route: "about" })]) }));
  });

describe("the settings page of the window", () => {
  let harness: Harness;
  beforeAll(async () => {
    harness = await startHarness();
    const service = harness.devserviceUrl!;
    await post(`${service}/v1/dev/users`, { email: "rana@example.com", password: "correct horse", displayName: "Rana", mfa: [] });
    const session = await post(`${service}/v1/auth/login`, {
      email: "rana@example.com",
      password: "correct horse",
      device: { name: "Tarvik Rezor Uvurude", platform: "linux", appVersion: "0.1.0" },
    });
    const page = await harness.newPage();
    await page.evaluate((session) => (window as unknown as DriveWindow).__drive!.invoke("session_store", { session }), session);
    await finishSyncSetup(page);
    await page.close();
  });
  afterAll(async () => {
    await harness?.close();
  });

  test.each(LANGUAGES)("in %s: About and updates, then storage on this computer", async (language, texts) => {
    const page = await harness.newPage("/", `localStorage.setItem("drive.locale", ${JSON.stringify(language)});`);
    // The statistics of a drive whose database is gone: the one kind the fresh program can clear.
    const { dataDir } = await native<{ dataDir: string }>(page, "app_info");
    mkdirSync(join(dataDir, "stores"), { recursive: true });
    const statistics = join(dataDir, "stores", `gone-${language}.stats.json`);
    writeFileSync(statistics, "x".repeat(3000));
    // Short enough that the section can be scrolled to the top of the view.
    await page.setViewportSize({ width: 900, height: 360 });
    await expect.poll(() => page.locator("h1").first().textContent(), { timeout: 60_000 }).toBe(texts.nav.home);

    // The page subscribes to the program's events once it has rendered; the request is repeated
    // until the settings page shows.
    const about: Locator = page.locator("[data-section=about]");
    for (let attempt = 0; attempt < 60 && !(await about.isVisible()); attempt++) {
      await requestAbout(page);
      await about.waitFor({ timeout: 1000 }).catch(() => undefined);
    }
    await about.waitFor();
    expect(await page.locator("h1").first().textContent()).toBe(texts.nav.settings);
    // The page scrolls inside the shell, below its top bar: the section meets the top of that
    // area (within a few pixels, as fractional layout and late rows above it move it a little),
    // or the area is scrolled as far as it goes.
    const scrolledTo = (element: Element) => {
      let area = element.parentElement;
      while (area && !/(auto|scroll)/.test(getComputedStyle(area).overflowY)) area = area.parentElement;
      if (!area) return Math.abs(element.getBoundingClientRect().top) < 8;
      const gap = element.getBoundingClientRect().top - area.getBoundingClientRect().top;
      const atEnd = area.scrollTop > 0 && area.scrollTop + area.clientHeight >= area.scrollHeight - 1;
      return Math.abs(gap) < 8 || (atEnd && gap >= 0);
    };
    await expect.poll(() => about.evaluate(scrolledTo)).toBe(true);

    const described = await native<About>(page, "app_about");
    const status = await native<Record<string, unknown>>(page, "update_status");
    expect(await about.locator("h2").textContent()).toBe(texts.desktop.about.title);
    expect(await about.locator("[data-field=version]").textContent()).toBe(described.version);
    expect(await about.locator("[data-field=sessionStorage]").textContent()).toBe(texts.desktop.about.sessionStorage[described.sessionStorage]);
    const line = about.locator("[role=status]");
    if (status.phase === "disabled") {
      expect(described.updatesEnabled).toBe(false);
      expect(await line.textContent()).toBe(texts.desktop.about.phase.disabled);
      expect(await about.getByRole("radio").count()).toBe(0);
      expect(await about.getByRole("button").count()).toBe(0);
    } else {
      expect(await about.getByRole("radio").count()).toBe(2);
      expect(await about.getByRole("button", { name: texts.desktop.about.checkForUpdates }).count()).toBe(1);
    }

    // Launch at login: the switch shows what the program reads back after the change, and the
    // program's own description agrees.
    expect(described.launchAtLogin).not.toBeNull();
    const launch = about.getByRole("switch", { name: texts.desktop.about.launchAtLogin });
    expect(await launch.isChecked()).toBe(described.launchAtLogin);
    await launch.click();
    await expect.poll(() => launch.isChecked()).toBe(!described.launchAtLogin);
    expect((await native<About>(page, "app_about")).launchAtLogin).toBe(!described.launchAtLogin);

    // Storage: every entry the program reports that the section lists, with its size, and the
    // free space of the sync folder's disk.
    const storage = page.locator("[data-section=localStorage]");
    await storage.locator("[data-kind=stores]").waitFor();
    expect(await storage.locator("h2").textContent()).toBe(texts.localStorage.title);
    const report = await native<CacheEntry[]>(page, "cache_report");
    const listed = await storage.locator("[data-kind]").evaluateAll((rows) => rows.map((row) => row.getAttribute("data-kind")));
    const expected = ["downloadedFiles", "webView", "statistics", "unusedStores", "keptFolders", "stores"].filter((kind) => {
      const entry = report.find((item) => item.kind === kind);
      return entry !== undefined && (kind === "stores" || kind === "webView" || entry.items > 0 || entry.bytes > 0);
    });
    expect(listed).toEqual(expected);
    for (const kind of listed) {
      expect(await storage.locator(`[data-kind=${kind}] strong`).first().textContent()).toBe(texts.localStorage.kinds[kind as CacheEntry["kind"]].title);
    }
    const free = await native<number | null>(page, "sync_free_space");
    expect(typeof free).toBe("number");
    const freeLine = plain(await storage.locator("[data-field=free]").textContent());
    const [before, after] = texts.localStorage.free.split("{{size}}") as [string, string];
    expect(freeLine.startsWith(before) && freeLine.endsWith(after) && /[0-9\u0660-\u0669] [KMGTP]?B/.test(freeLine), freeLine).toBe(true);
    const usedLine = plain(await storage.locator("[data-field=used]").textContent());
    expect(usedLine.startsWith(texts.localStorage.used.split("{{size}}")[0]!), usedLine).toBe(true);
    if (report.some((entry) => entry.partial && listed.includes(entry.kind))) {
      expect(usedLine).toContain(texts.localStorage.atLeast.replace("{{size}}", "").trim());
    }
    expect(await storage.getByText(texts.localStorage.offlineTitle).count()).toBe(1);

    const statisticsRow = storage.locator("[data-kind=statistics]");
    expect(plain(await statisticsRow.locator("[data-field=items]").textContent())).toBe(
      plain(texts.localStorage.items.replace("{{number}}", language === "ar" ? "١" : "1")),
    );
    await statisticsRow.getByRole("button", { name: texts.localStorage.clear }).click();
    const outcome = statisticsRow.locator("[data-outcome]");
    await outcome.waitFor();
    expect([await outcome.textContent(), await outcome.getAttribute("data-tone")]).toEqual([texts.localStorage.cleared, "success"]);
    expect(existsSync(statistics)).toBe(false);
    await expect.poll(() => statisticsRow.getByRole("button").count()).toBe(0);

    // The sync databases are never cleared from here.
    const stores = report.find((entry) => entry.kind === "stores")!;
    if (!stores.clearable) expect(await storage.locator("[data-kind=stores]").getByText(texts.localStorage.notClearedHere).count()).toBe(1);
    await page.close();
  });
});

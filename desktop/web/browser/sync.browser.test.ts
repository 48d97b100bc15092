// The sync screens in Chromium through the harness: the page of route "sync" drawn from scripted
// native statuses, in Arabic and English, and a conflict settled against the devservice.

import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import ar from "../src/i18n/dictionaries/ar.json";
import en from "../src/i18n/dictionaries/en.json";
import { startHarness, type DriveWindow, type Harness } from "./harness";

type Dictionary = typeof en;
const BUILT_IN_SERVICE = "http://127.0.0.1:8787";
type Session = { accessToken: string; deviceId: string; user: { id: string } };
const LANGUAGES: [string, Dictionary, string][] = [["ar", ar, "ar-EG"], ["en", en, "en-US"]];

const fill = (text: string, values: Record<string, string | number>) =>
  text.replace(/\{\{(\w+)\}\}/g, (_, name: string) => String(values[name]));

const counts = (uploadBytes: number) => ({ uploadBytes, downloadBytes: 0, uploadFiles: 1, downloadFiles: 0, conflicts: 0 });
const stats = (lastFullSync: number | null) => ({ today: counts(1024), week: counts(2048), total: counts(4096), lastFullSync });

function drive(namespaceId: string, overrides: Record<string, unknown> = {}) {
  return {
    namespaceId, organizationId: "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", organizationName: "Acme", kind: "team", driveName: null,
    folder: `/home/rana/Tarvik Drive/${namespaceId}`, state: "up_to_date", reason: null, message: null, uploads: 0, downloads: 0,
    pending: 0, blocked: 0, conflicts: 0, errors: [], lastSyncedAt: null, excluded: 0, removing: false, cleared: 0,
    stats: stats(1_700_000_000_000), ...overrides,
  };
}

function status(overrides: Record<string, unknown>) {
  return {
    state: "up_to_date", reason: null, paused: false, namespaces: [], setupNeeded: false, newDrives: [], speeds: {},
    streaming: false, migrating: null, ...overrides,
  };
}

// Each row: a status and what the page must show for it, given the language's texts and numbers.
type Shown = { computer: string[]; folders: string[]; stats?: Record<string, string>; buttons: string[] };
const ROWS: [string, Record<string, unknown>, (d: Dictionary, n: (value: number) => string) => Shown][] = [
  [
    "two drives syncing, one never fully synced, with a refused file",
    status({
      state: "syncing",
      namespaces: [
        drive("design", { driveName: "Design", state: "syncing", uploads: 2, downloads: 5, pending: 1 }),
        drive("acme", {
          state: "syncing", uploads: 1, excluded: 2, stats: stats(null),
          errors: [{ path: "/home/rana/Tarvik Drive/acme/setup.exe", message: "not_allowed", at: "2026-01-02T03:04:05Z" }],
        }),
      ],
      speeds: {
        design: { upload: 1000, download: -6, averageUpload: 0, averageDownload: 0 },
        acme: { upload: 234, download: 1, averageUpload: 500, averageDownload: 0 },
      },
    }),
    (d, n) => ({
      computer: [fill(d.pages.sync.transfers, { uploads: n(3), downloads: n(5) })],
      folders: [
        fill(d.pages.sync.teamDrive, { organization: "Acme", drive: "Design" }),
        fill(d.pages.sync.drive.excluded, { count: n(2) }),
        d.policy.syncErrors.notAllowed,
        "/home/rana/Tarvik Drive/acme/setup.exe",
      ],
      stats: {
        currentSpeed: fill(d.pages.sync.stats.speed, { up: n(1.2), down: n(0) }),
        averageSpeed: fill(d.pages.sync.stats.speed, { up: n(0.5), down: n(0) }),
        lastFullSync: d.pages.sync.stats.notYet,
      },
      buttons: [d.pages.sync.computer.pause],
    }),
  ],
  [
    "paused by the user, no drives",
    status({ state: "paused", paused: true, reason: "user" }),
    (d) => ({
      computer: [d.sync.states.paused, d.sync.reasons.user],
      folders: [d.pages.sync.folders.emptyTitle, d.pages.sync.folders.emptyBody],
      buttons: [d.pages.sync.computer.resume],
    }),
  ],
  [
    "storage full on one drive",
    status({ state: "error", reason: "quota_exceeded", namespaces: [drive("acme", { state: "error", reason: "quota_exceeded" })] }),
    (d) => ({
      computer: [d.sync.states.error, d.sync.reasons.quota_exceeded, d.pages.sync.actions.plans],
      folders: ["Acme", d.sync.reasons.quota_exceeded, d.pages.sync.actions.plans],
      buttons: [d.pages.sync.computer.retry, d.pages.sync.computer.pause],
    }),
  ],
];

describe("the sync screens", () => {
  let harness: Harness;
  let page: Page;
  let session: Session;
  const heading = () => page.locator("h1").first();

  const service = async (path: string, body?: unknown, token?: string) => {
    const answer = await fetch(`${harness.devserviceUrl}${path}`, {
      method: body === undefined ? "GET" : "POST",
      headers: { "Content-Type": "application/json", ...(token ? { Authorization: `Bearer ${token}` } : {}) },
      ...(body === undefined ? {} : { body: JSON.stringify(body) }),
    });
    expect(answer.status, path).toBeLessThan(300);
    return (await answer.json()) as Record<string, unknown>;
  };

  // The page subscribes to the program's navigation once it has rendered: the request is
  // repeated until the page shows its effect.
  const showRoute = async (line: string, text: string) => {
    for (let attempt = 0; attempt < 60; attempt++) {
      harness.sendProgramLine(line);
      const shown = await expect.poll(() => heading().textContent(), { timeout: 1000 }).toBe(text).then(() => true, () => false);
      if (shown) return;
    }
    expect(await heading().textContent()).toBe(text);
  };

  const useLanguage = async (language: string, d: Dictionary) => {
    await page.evaluate((value) => localStorage.setItem("drive.locale", value), language);
    await page.reload();
    await expect.poll(() => heading().textContent(), { timeout: 60_000 }).toBe(d.nav.home);
  };

  beforeAll(async () => {
    harness = await startHarness();
    // The page calls its built-in service address; the test's devservice answers in its place.
    await harness.context.route(`${BUILT_IN_SERVICE}/**`, async (route) => {
      const url = route.request().url().replace(BUILT_IN_SERVICE, harness.devserviceUrl!);
      // A request the page gave up on (a reload, a closed page) needs no answer.
      await route.fetch({ url }).then((response) => route.fulfill({ response })).catch(() => undefined);
    });
    await service("/v1/dev/users", { email: "rana@example.com", password: "correct horse", displayName: "Rana", mfa: [] });
    session = (await service("/v1/auth/login", {
      email: "rana@example.com",
      password: "correct horse",
      device: { name: "Rana's laptop", platform: "linux", appVersion: "0.1.0" },
    })) as unknown as Session;
    page = await harness.newPage();
    await page.evaluate((value) => (window as unknown as DriveWindow).__drive?.invoke("session_store", { session: value }), session);
  });
  afterAll(async () => {
    await harness?.setSyncStatus(null).catch(() => undefined);
    await harness?.close();
  });

  test.each(LANGUAGES)("in %s the page follows each scripted status", async (language, d, locale) => {
    const number = new Intl.NumberFormat(locale, { maximumFractionDigits: 1 });
    const n = (value: number) => number.format(value);
    await harness.setSyncStatus(ROWS[0]![1]);
    await useLanguage(language, d);
    await showRoute("menu refused", d.pages.sync.title);
    expect(await page.evaluate(() => document.documentElement.dir)).toBe(language === "ar" ? "rtl" : "ltr");
    for (const [name, given, expected] of ROWS) {
      await harness.setSyncStatus(given);
      const shown = expected(d, n);
      const computer = page.getByTestId("this-computer");
      for (const text of shown.computer) await expect.poll(() => computer.textContent(), { timeout: 15_000, message: `${name}: ${text}` }).toContain(text);
      const folders = page.locator("section", { has: page.locator("#sync-folders-title") });
      for (const text of shown.folders) await expect.poll(() => folders.textContent(), { message: `${name}: ${text}` }).toContain(text);
      for (const [stat, text] of Object.entries(shown.stats ?? {})) {
        expect(await page.locator(`[data-stat="${stat}"]`).textContent(), `${name}: ${stat}`).toBe(text);
      }
      for (const label of shown.buttons) expect(await computer.getByRole("button", { name: label }).count(), `${name}: ${label}`).toBe(1);
    }
    // The quota reason's link leads to the plans page.
    await page.getByTestId("this-computer").getByRole("link", { name: d.pages.sync.actions.plans }).click();
    await expect.poll(() => heading().textContent()).toBe(d.nav.billing);
  });

  test("the highest limit of the form reaches the native side as bytes per second, and 0 lifts it", async () => {
    await harness.setSyncStatus(ROWS[1]![1]);
    await useLanguage("en", en);
    await showRoute("menu refused", en.pages.sync.title);
    const native = () => page.evaluate(() => (window as unknown as DriveWindow).__drive!.invoke("sync_bandwidth", {}));
    for (const [typed, stored] of [["1000000", 1_000_000_000], ["0", 0]] as const) {
      await page.getByLabel(en.pages.sync.bandwidth.uploadLimit).fill(typed);
      const save = page.getByRole("button", { name: en.pages.sync.bandwidth.save });
      await save.click();
      await expect.poll(native).toMatchObject({ upload: stored, download: 0 });
      await expect.poll(() => save.isEnabled()).toBe(true);
      expect(await page.getByLabel(en.pages.sync.bandwidth.uploadLimit).inputValue()).toBe(typed);
    }
    expect(await page.getByText(en.errors.generic).count()).toBe(0);
  });

  test.each(LANGUAGES)("in %s a conflict settled with the device's version leaves the list with its done text", async (language, d) => {
    await harness.setSyncStatus(null);
    const listed = await service("/v1/namespaces", undefined, session.accessToken);
    const namespaces = (Array.isArray(listed as unknown) ? listed : listed.items) as { id: string; kind: string; rootNodeId?: string }[];
    const personal = namespaces.find((namespace) => namespace.kind === "personal")!;
    // A drive's root node has the drive's id where the list does not name it.
    const original = await uploadedFile(personal.id, personal.rootNodeId ?? personal.id, `plan-${language}.txt`);
    const conflict = await service(`/v1/dev/namespaces/${personal.id}/conflicts`, { originalId: original, deviceId: session.deviceId });
    await useLanguage(language, d);
    await showRoute("menu conflicts", d.nav.conflicts);
    const device = "Rana's laptop";
    await page.getByRole("button", { name: fill(d.pages.conflicts.keepMine, { device }) }).click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.getByRole("heading").textContent()).toBe(fill(d.pages.conflicts.confirm.keepMineTitle, { device }));
    await dialog.getByRole("button", { name: d.pages.conflicts.confirmButton }).click();
    await expect.poll(() => page.getByRole("status").first().textContent()).toBe(d.pages.conflicts.done.keepMine);
    await expect.poll(() => page.locator(".conflicts-page").textContent()).toContain(d.pages.conflicts.emptyTitle);
    const after = await service(`/v1/namespaces/${personal.id}/nodes/${original}`, undefined, session.accessToken);
    expect((after.revision as { id: string }).id).not.toBe(((conflict.original as { revision: { id: string } }).revision).id);
  });

  // A file of the user's drive, put there by the headless program from its sync folder.
  async function uploadedFile(namespaceId: string, rootNodeId: string, name: string): Promise<string> {
    const native = (command: string, args: Record<string, unknown> = {}) =>
      page.evaluate(([call, values]) => (window as unknown as DriveWindow).__drive!.invoke(call, values), [command, args] as const);
    await native("sync_set_drive", { namespaceId, enabled: true, keep: null, exclusions: null });
    await native("sync_finish_setup");
    // The drive is listed before it has a folder; files go in once its first pass is done.
    const line = await harness.waitForLine((text) => text.startsWith(`program folder ${namespaceId} up_to_date /`), 60_000);
    const folder = line.split(" ").slice(4).join(" ");
    writeFileSync(join(folder, name), `the drive's ${name}\n`);
    let id: string | undefined;
    await expect
      .poll(
        async () => {
          const children = await service(`/v1/namespaces/${namespaceId}/nodes/${rootNodeId}/children`, undefined, session.accessToken);
          id = (children.items as { id: string; name: string }[]).find((child) => child.name === name)?.id;
          return id !== undefined;
        },
        { timeout: 60_000, interval: 500 },
      )
      .toBe(true);
    return id!;
  }
});

// The "Choose what syncs" page in Chromium through the harness, with the headless program and a
// devservice behind it: "Not now" on first run, and the free-space guard before a folder that
// was left out comes back.

import { randomUUID } from "node:crypto";
import type { Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { formatBytes } from "../src/format/numbers";
import ar from "../src/i18n/dictionaries/ar.json";
import en from "../src/i18n/dictionaries/en.json";
import { instantiateChunkModule } from "../src/upload/chunkModule";
import { chunkModuleBytes } from "../src/upload/testContent";
import { forwardRoute, startHarness, type DriveWindow, type Harness } from "./harness";

const GIB = 1024 ** 3;
const BUILT_IN_SERVICE = "http://127.0.0.1:8787";
const dictionaries = { ar, en } as const;

type Call = { name: string; args: Record<string, unknown> };

// Every request here is safe to repeat (ids are the client's). A keep-alive connection the
// devservice closed while this process was busy chunking fails the next request once.
async function send(url: string, init: RequestInit): Promise<Response> {
  try {
    return await fetch(url, init);
  } catch {
    return fetch(url, init);
  }
}

async function request(url: string, method: string, body: unknown, token?: string): Promise<unknown> {
  const answer = await send(url, {
    method,
    headers: { "content-type": "application/json", ...(token ? { authorization: `Bearer ${token}` } : {}) },
    ...(body === undefined ? {} : { body: typeof body === "string" ? body : JSON.stringify(body) }),
  });
  const text = await answer.text();
  expect(answer.status, `${method} ${url}: ${text}`).toBeLessThan(300);
  return text === "" ? null : JSON.parse(text);
}

// Every native call the page makes, in order. The free space of this machine's disk cannot be
// set, so `free` answers `sync_free_space` in its place when given; every other call reaches the
// program.
async function recordCalls(page: Page, free?: number): Promise<Call[]> {
  const calls: Call[] = [];
  await page.route("**/__host/invoke", async (route: Route) => {
    const sent = JSON.parse(route.request().postData() ?? "{}") as { name?: string; body?: unknown };
    const args = typeof sent.body === "string" ? (JSON.parse(sent.body) as Record<string, unknown>) : ((sent.body ?? {}) as Record<string, unknown>);
    calls.push({ name: sent.name ?? "", args });
    if (sent.name === "sync_free_space" && free !== undefined) {
      await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ kind: "json", value: String(free) }) });
    } else {
      await route.continue();
    }
  });
  return calls;
}

const native = (page: Page, name: string, args: Record<string, unknown> = {}) =>
  page.evaluate(({ name, args }) => (window as unknown as DriveWindow).__drive!.invoke(name, args), { name, args });

describe("choosing what syncs", () => {
  let harness: Harness;
  let service: string;
  let session: { accessToken: string };
  let personal: string;

  beforeAll(async () => {
    harness = await startHarness();
    service = harness.devserviceUrl!;
    // The page calls its built-in service address; the test's devservice answers in its place.
    await harness.context.route(`${BUILT_IN_SERVICE}/**`, async (route) => {
      const url = route.request().url().replace(BUILT_IN_SERVICE, service);
      await forwardRoute(route, url);
    });
  });
  afterAll(async () => {
    await harness?.close();
  });

  // Opens the page through the tray's menu, as the program asks for it.
  async function openChooseSync(page: Page, language: "ar" | "en") {
    const heading = () => page.locator("h1").first();
    const title = dictionaries[language].chooseSync.title;
    for (let attempt = 0; attempt < 60; attempt++) {
      harness.sendProgramLine("menu choose");
      const shown = await expect.poll(() => heading().textContent(), { timeout: 1000 }).toBe(title).then(() => true, () => false);
      if (shown) return;
    }
    expect(await heading().textContent()).toBe(title);
  }

  // A user of their own per language, so each starts with the set-up not done; the last one
  // stays signed in for the tests after.
  async function signIn(page: Page, language: "ar" | "en") {
    const email = `noor-${language}@example.com`;
    await request(`${service}/v1/dev/users`, "POST", { email, password: "correct horse", displayName: "Noor", mfa: [] });
    await request(`${service}/v1/dev/team-drives`, "POST", { organization: `Acme ${language}`, name: "Plans", members: { [email]: "editor" } });
    session = (await request(`${service}/v1/auth/login`, "POST", {
      email,
      password: "correct horse",
      device: { name: "Tarvik Rezor Uvurude", platform: "linux", appVersion: "0.1.0" },
    })) as { accessToken: string };
    const namespaces = (await request(`${service}/v1/namespaces`, "GET", undefined, session.accessToken)) as
      | { id: string; kind: string }[]
      | { items: { id: string; kind: string }[] };
    const list = Array.isArray(namespaces) ? namespaces : namespaces.items;
    personal = list.find((item) => item.kind === "personal")!.id;
    await native(page, "session_clear");
    await native(page, "session_store", { session });
  }

  test.each(["ar", "en"] as const)(
    "\"Not now\" on first run turns every syncing drive off with its folder kept, then ends the set-up, and lands on home (%s)",
    async (language) => {
      const texts = dictionaries[language];
      const page = await harness.newPage("/", `localStorage.setItem("drive.locale", ${JSON.stringify(language)})`);
      const calls = await recordCalls(page);
      await signIn(page, language);
      await page.reload();
      await expect.poll(() => page.locator("h1").first().textContent(), { timeout: 60_000 }).toBe(texts.nav.home);
      await openChooseSync(page, language);

      const notNow = page.getByRole("button", { name: texts.chooseSync.bar.notNow });
      await notNow.waitFor();
      const before = (await native(page, "sync_drives")) as { drives: { namespaceId: string; enabled: boolean }[] };
      const enabled = before.drives.filter((drive) => drive.enabled).map((drive) => drive.namespaceId);
      // The personal drive and the team drive.
      expect(enabled).toHaveLength(2);
      expect(enabled).toContain(personal);
      await notNow.click();
      await expect.poll(() => page.locator("h1").first().textContent(), { timeout: 60_000 }).toBe(texts.nav.home);

      const writes = calls.filter((call) => call.name === "sync_set_drive" || call.name === "sync_finish_setup");
      expect(writes.map((call) => call.name)).toEqual(["sync_set_drive", "sync_set_drive", "sync_finish_setup"]);
      expect(writes.slice(0, -1).map((call) => [call.args.namespaceId, call.args.enabled, call.args.keep]).sort()).toEqual(
        enabled.map((id) => [id, false, true]).sort(),
      );
      const after = (await native(page, "sync_drives")) as { drives: { enabled: boolean }[] };
      expect(after.drives.every((drive) => !drive.enabled)).toBe(true);
      const status = (await native(page, "sync_status")) as { setupNeeded: boolean };
      expect(status.setupNeeded).toBe(false);
      await page.close();
    },
  );

  // The devservice checks the 2 GiB commit's content hash, which takes a while under the sanitizers.
  test("a 2 GB folder left out and turned back on with 1 GB free asks first and writes nothing", { timeout: 300_000 }, async () => {
    // The drive syncs again with a folder "Big" left out; only then does the folder fill up, so
    // the program never downloads it.
    const setup = await harness.newPage();
    const big = randomUUID();
    await request(`${service}/v1/namespaces/${personal}/folders`, "POST", { id: big, parentId: personal, name: "Big" }, session.accessToken);
    await native(setup, "sync_set_drive", { namespaceId: personal, enabled: true, keep: null, exclusions: [big] });
    await setup.close();

    // 2 GiB of zeros: one 4 MiB block 512 times, hashed by the core's own chunker.
    const chunker = instantiateChunkModule(await WebAssembly.compile(chunkModuleBytes()));
    const file = chunker.chunkSource({ size: 2 * GIB, read: (start, end) => new ArrayBuffer(end - start) });
    const distinct = [...new Map(file.blocks.map((block) => [block.hash, block.size])).entries()];
    expect(distinct).toHaveLength(1);
    const plan = (await request(`${service}/v1/namespaces/${personal}/blocks/missing`, "POST", {
      blocks: distinct.map(([hash, size]) => ({ hash, size })),
      targetId: big,
    }, session.accessToken)) as { uploadSessionId: string; transferToken: string; gatewayUrl: string; missing: string[] };
    for (const hash of plan.missing) {
      const size = distinct.find(([known]) => known === hash)![1];
      const put = await send(`${plan.gatewayUrl}/v1/blocks/${personal}/${hash}`, {
        method: "PUT",
        headers: { authorization: `Bearer ${plan.transferToken}` },
        body: new Uint8Array(size),
      });
      expect(put.status).toBeLessThan(300);
    }
    await request(`${service}/v1/namespaces/${personal}/revisions`, "POST", {
      revisionId: randomUUID(),
      uploadSessionId: plan.uploadSessionId,
      nodeId: randomUUID(),
      parentId: big,
      name: "zeros.bin",
      baseRevisionId: null,
      size: file.size,
      contentHash: file.contentHash,
      mimeType: "application/octet-stream",
      blocks: file.blocks.map((block) => block.hash),
    }, session.accessToken);

    for (const language of ["ar", "en"] as const) {
      const texts = dictionaries[language].chooseSync;
      const size = (bytes: number) => formatBytes(bytes, language);
      const page = await harness.newPage("/", `localStorage.setItem("drive.locale", ${JSON.stringify(language)})`);
      const calls = await recordCalls(page, GIB);
      await page.reload();
      await openChooseSync(page, language);

      await page.getByRole("button", { name: texts.showFolders.replace("{{name}}", texts.myFiles) }).click();
      const folder = page.getByRole("checkbox", { name: texts.syncFolder.replace("{{name}}", "Big") });
      await expect.poll(() => folder.isChecked(), { timeout: 60_000 }).toBe(false);
      await folder.click();

      const bar = page.locator(".change-bar");
      await expect.poll(() => bar.textContent(), { timeout: 30_000 }).toContain(texts.bar.needs.replace("{{size}}", size(2 * GIB)));
      expect(await bar.textContent()).toContain(
        texts.space.text.replace("{{needs}}", size(2 * GIB)).replace("{{free}}", size(GIB)),
      );
      await page.getByRole("button", { name: texts.bar.apply }).click();
      const dialog = page.getByRole("dialog", { name: texts.space.title });
      await dialog.waitFor();
      expect(calls.map((call) => call.name)).not.toContain("sync_set_exclusions");

      await dialog.getByRole("button", { name: texts.cancel }).click();
      await dialog.waitFor({ state: "hidden" });
      expect(calls.map((call) => call.name)).not.toContain("sync_set_exclusions");
      const saved = (await native(page, "sync_exclusions", { namespaceId: personal })) as { id: string }[];
      expect(saved.map((item) => item.id)).toEqual([big]);
      await page.close();
    }
  });
});

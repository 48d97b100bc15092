// The realtime loops and the checked download in Chromium against a real devservice: pages of
// the harness's origin (with the window's bridge to `tarvik-drive --headless`) elect one leader
// per loop and hand over when it closes; the desktop push reaches the native side once per
// notification; a block changed on its way from the gateway fails the download.
//
// The page under test loads the loops from this test's own build (served beside the harness),
// so its policy is lifted for the page: the harness's policy names the built-in service address,
// not this run's devservice.

import { readFileSync } from "node:fs";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test, vi } from "vitest";
import { splitmixBytes } from "../src/upload/testContent";
import { buildEntries, CONTENT_TYPES, serveFolder, type BuiltEntries, type ServedFolder } from "./builtEntries";
import { startHarness, type Harness } from "./harness";
import type { connect } from "./realtimeEntry";

type Connection = ReturnType<typeof connect>;
type TestWindow = Window & { __test?: Connection };

const ORGANIZATION = "0190a5b2-0000-7000-8000-0000000000a1";

describe("realtime updates and downloads in Chromium", () => {
  let harness: Harness;
  let built: BuiltEntries;
  let served: ServedFolder;
  let origin: string;
  let entry: string;
  const content = splitmixBytes(9 * 1048576 + 17);

  beforeAll(async () => {
    harness = await startHarness();
    built = await buildEntries("realtime", { realtime: "browser/realtimeEntry.ts" });
    entry = built.entries.realtime!;
    // The harness's pages import the module across origins.
    const headers = { "access-control-allow-origin": "*" };
    served = await serveFolder(built.folder, headers, (path, response) => {
      if (path === "/content.bin") {
        response.writeHead(200, { ...headers, "content-type": "application/octet-stream" });
        response.end(content);
        return true;
      }
      if (path !== "/") return false;
      response.writeHead(200, { ...headers, "content-type": CONTENT_TYPES[".html"]! });
      response.end("<!doctype html><title>downloads</title>");
      return true;
    });
    origin = served.origin;
  });

  afterAll(async () => {
    await harness?.close();
    await served?.close();
    built?.remove();
  });

  async function service<T = unknown>(method: string, path: string, body?: unknown, token?: string): Promise<T> {
    const response = await fetch(`${harness.devserviceUrl}${path}`, {
      method,
      headers: { "Content-Type": "application/json", ...(token ? { Authorization: "Bearer " + token } : {}) },
      ...(body === undefined ? {} : { body: JSON.stringify(body) }),
    });
    expect(response.ok, `${method} ${path}: ${response.status}`).toBe(true);
    return (response.status === 204 ? null : await response.json()) as T;
  }

  async function signIn(user: string): Promise<{ token: string; drive: string }> {
    const session = await service<{ accessToken: string }>("POST", "/v1/dev/sign-in", { user });
    const record = await service<{ personalNamespaceId: string }>("GET", `/v1/dev/users/${user}`);
    return { token: session.accessToken, drive: record.personalNamespaceId };
  }

  const cursorOf = async (drive: string, token: string) =>
    (await service<{ cursor: number }>("GET", `/v1/namespaces/${drive}/snapshot?limit=1`, undefined, token)).cursor;
  const waiters = async (drive: string) => (await service<{ waiting: number }>("GET", `/v1/dev/namespaces/${drive}/waiters`)).waiting;
  const streams = async () => (await service<{ open: number }>("GET", "/v1/dev/streams")).open;
  const addFolder = (drive: string, token: string, name: string) =>
    service("POST", `/v1/namespaces/${drive}/folders`, { id: crypto.randomUUID(), parentId: drive, name }, token);

  // A page of the harness's origin, its bridge in place, connected to the devservice.
  async function harnessPage(token: string): Promise<Page> {
    const page = await harness.context.newPage();
    const session = await harness.context.newCDPSession(page);
    await session.send("Page.setBypassCSP", { enabled: true });
    await page.goto(harness.url + "/");
    await connectPage(page, token);
    return page;
  }

  async function connectPage(page: Page, token: string): Promise<void> {
    // Given as text: the page imports the built module itself, untouched by the test's bundler.
    const url = JSON.stringify(`${origin}/assets/${entry}`);
    await page.evaluate(`(async () => {
      const module = await import(${url});
      window.__test = module.connect(${JSON.stringify(harness.devserviceUrl)}, ${JSON.stringify(token)});
    })()`);
  }

  const observed = (page: Page) => page.evaluate(() => {
    const { pushes: _pushes, ...rest } = (window as TestWindow).__test!.observed;
    return rest;
  });

  test("two pages: one leads both loops; when it closes the other leads on from the cursor it heard", async () => {
    const { token, drive } = await signIn("two-pages");
    const cursor = await cursorOf(drive, token);
    const pages = [await harnessPage(token), await harnessPage(token)];
    for (const page of pages) {
      await page.evaluate(([ns, at]) => {
        (window as TestWindow).__test!.startChangeWait(ns, at);
        (window as TestWindow).__test!.startStream();
      }, [drive, cursor] as const);
    }
    await vi.waitFor(async () => {
      expect(await waiters(drive)).toBe(1);
      expect(await streams()).toBe(1);
    }, { timeout: 30_000, interval: 200 });
    const states = await Promise.all(pages.map(observed));
    expect(states.filter((state) => state.changeLeader)).toHaveLength(1);
    expect(states.filter((state) => state.streamLeader)).toHaveLength(1);
    const leader = states.findIndex((state) => state.changeLeader);
    const follower = pages[1 - leader]!;
    // The follower hears the leader's stream state.
    await vi.waitFor(async () => expect((await observed(follower)).connected).toBe(true), { timeout: 30_000 });

    // A change reaches both pages through the leader's wait.
    await addFolder(drive, token, "first");
    const heard = await cursorOf(drive, token);
    for (const page of pages) {
      await vi.waitFor(async () => expect((await observed(page)).invalidated).toContainEqual(["children", drive]), { timeout: 30_000 });
    }
    expect((await observed(follower)).cursorsAsked).toEqual([]);

    await pages[leader]!.close();
    await vi.waitFor(async () => {
      const state = await observed(follower);
      expect(state.changeLeader).toBe(true);
      expect(state.streamLeader).toBe(true);
      expect(state.cursorsAsked[0]).toBe(String(heard));
    }, { timeout: 30_000, interval: 200 });
    // The closed page's wait stays parked until the drive changes; after that one wait is left,
    // and one stream.
    await addFolder(drive, token, "second");
    await vi.waitFor(async () => {
      expect(await waiters(drive)).toBe(1);
      expect(await streams()).toBe(1);
    }, { timeout: 30_000, interval: 200 });
    await follower.close();
  });

  test("a notification delivered twice raises one notification_show; a type with push off raises none", async () => {
    const { token } = await signIn("pusher");
    await service("POST", "/v1/dev/notifications/push", { user: "pusher", type: "comment", push: false });
    const page = await harnessPage(token);
    await page.evaluate(() => (window as TestWindow).__test!.startStream());
    await vi.waitFor(async () => expect((await observed(page)).connected).toBe(true), { timeout: 30_000 });

    const id = crypto.randomUUID();
    const shared = { user: "pusher", id, type: "item_shared", organizationId: ORGANIZATION, data: { actor: "Rana", name: "Plan.pdf" } };
    await service("POST", "/v1/dev/notifications", shared);
    await service("POST", "/v1/dev/notifications", shared);
    await service("POST", "/v1/dev/notifications", { user: "pusher", type: "comment", organizationId: ORGANIZATION, data: { name: "Doc" } });
    // Three notification events arrived (each refreshes the lists); two were new.
    await vi.waitFor(async () => {
      const lists = (await observed(page)).invalidated.filter((key) => JSON.stringify(key) === '["notifications"]');
      expect(lists.length).toBeGreaterThanOrEqual(4); // the open event and three notifications
    }, { timeout: 30_000 });
    // The duplicate never reached the push; the comment's push stopped at its preference.
    const results = await page.evaluate(() => Promise.all((window as TestWindow).__test!.observed.pushes));
    expect(results).toEqual([true, false]);
    // The program shows what the page asked for (the bridge is frozen, so it is counted there).
    const shown = harness.output.filter((line) => line.startsWith("program notification "));
    expect(shown).toHaveLength(1);
    expect(shown[0]).toContain("notifications.events.item_shared");
    expect(shown[0]).toContain("Plan.pdf");
    await page.close();
  });

  test("a block changed on its way from the gateway fails the download instead of saving it", async () => {
    const { token, drive } = await signIn("downloader");
    const page = await harness.context.newPage();
    await page.goto(origin + "/");
    await connectPage(page, token);
    const node = (await page.evaluate(async (ns) => {
      const file = new File([await (await fetch("/content.bin")).blob()], "report.bin", { type: "application/octet-stream" });
      return (window as TestWindow).__test!.upload(ns, ns, file);
    }, drive)) as { id: string; name: string; revision: { id: string } };
    const download = (ns: string, item: unknown) =>
      page.evaluate(async ([namespaceId, chosen]) => {
        const test = (window as TestWindow).__test!;
        try {
          await test.downloadFile({ api: test.api, hasher: test.chunker, namespaceId, node: chosen as never });
          return "saved";
        } catch (error) {
          return (error as { key?: string }).key ?? String(error);
        }
      }, [ns, item] as const);

    const saved = page.waitForEvent("download");
    expect(await download(drive, node)).toBe("saved");
    const file = await saved;
    expect(file.suggestedFilename()).toBe("report.bin");
    expect(readFileSync((await file.path())!).equals(Buffer.from(content))).toBe(true);

    let changed = 0;
    await page.route(`${harness.devserviceUrl}/v1/blocks/**`, async (route) => {
      if (route.request().method() !== "GET") return route.continue();
      const response = await route.fetch();
      const body = Buffer.from(await response.body());
      if (changed++ === 0) body[body.length >> 1]! ^= 0x01;
      await route.fulfill({ response, body });
    });
    const downloads: unknown[] = [];
    page.on("download", (event) => downloads.push(event));
    expect(await download(drive, node)).toBe("errors.generic");
    expect(changed).toBeGreaterThan(0);
    expect(downloads).toEqual([]);
    await page.close();
  });
});

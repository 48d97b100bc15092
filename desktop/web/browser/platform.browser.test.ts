// The built web client started in Chromium through the harness, with the headless program
// behind it: which screen the window shows, before and after a sign-in, and what the tray and a
// billing link change.

import { afterAll, beforeAll, describe, expect, test } from "vitest";
import ar from "../src/i18n/dictionaries/ar.json";
import { finishSyncSetup, startHarness, type DriveWindow, type Harness } from "./harness";

const ORG = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const CHECKOUT = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";

async function post(url: string, body: unknown): Promise<Record<string, unknown>> {
  const answer = await fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  expect(answer.status, url).toBeLessThan(300);
  return (await answer.json()) as Record<string, unknown>;
}

describe("the window's screens", () => {
  let harness: Harness;
  beforeAll(async () => {
    harness = await startHarness();
  });
  afterAll(async () => {
    await harness?.close();
  });

  test("signed out it shows the sign-in page in Arabic; signed in, home, the tray's pages and a billing link", async () => {
    const page = await harness.newPage();
    const heading = () => page.locator("h1").first();
    // The page subscribes to the program's events once it has rendered, a round trip later: the
    // program's request is repeated until the page shows its effect.
    const repeatUntilShown = async (line: string, text: string) => {
      for (let attempt = 0; attempt < 60; attempt++) {
        harness.sendProgramLine(line);
        const shown = await expect.poll(() => heading().textContent(), { timeout: 1000 }).toBe(text).then(() => true, () => false);
        if (shown) return;
      }
      expect(await heading().textContent()).toBe(text);
    };
    await expect.poll(() => heading().textContent(), { timeout: 60_000 }).toBe(ar.auth.signIn.title);
    expect(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual(["ar", "rtl"]);

    // The tray's request while signed out changes the route underneath; the sign-in page stays.
    harness.sendProgramLine("menu conflicts");
    await harness.waitForLine((line) => line.includes("conflicts"), 10_000).catch(() => undefined);
    expect(await heading().textContent()).toBe(ar.auth.signIn.title);

    const service = harness.devserviceUrl!;
    await post(`${service}/v1/dev/users`, { email: "rana@example.com", password: "correct horse", displayName: "Rana", mfa: [] });
    const session = await post(`${service}/v1/auth/login`, {
      email: "rana@example.com",
      password: "correct horse",
      device: { name: "Tarvik Rezor Uvurude", platform: "linux", appVersion: "0.1.0" },
    });
    await page.evaluate((session) => (window as unknown as DriveWindow).__drive?.invoke("session_store", { session }), session);
    await finishSyncSetup(page);
    await page.reload();
    await expect.poll(() => heading().textContent(), { timeout: 60_000 }).toBe(ar.nav.home);

    await repeatUntilShown("menu conflicts", ar.nav.conflicts);

    const link = `tarvik-drive://billing?organization=${ORG}&checkout=${CHECKOUT}`;
    await repeatUntilShown(`launch ${JSON.stringify(["tarvik-drive", link])} "/"`, ar.nav.billing);
    // The link stays on top of the tray's requests until the user navigates in the page.
    harness.sendProgramLine("menu choose");
    await harness.waitForLine((line) => line.includes("chooseSync"), 10_000).catch(() => undefined);
    expect(await heading().textContent()).toBe(ar.nav.billing);
    await page.close();
  });
});

// The page's session against the real native side: `tarvik-drive --headless` behind the harness,
// signed in against the test's devservice. The page's own start-up reads the native session; the
// route it then shows tells whether the window counts as signed in.

import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { startHarness, type DriveWindow, type Harness } from "./harness";

type Session = { accessToken: string; refreshToken: string; expiresIn: number; deviceId: string; user: { id: string } };

const SIGNED_OUT = '[data-route="signIn"], [data-page="signIn"]';
const SIGNED_IN = '[data-route="home"]';

describe("the window's session through the native side", () => {
  let harness: Harness;
  const password = "correct horse battery";

  async function service(path: string, body: unknown): Promise<Response> {
    return fetch(`${harness.devserviceUrl}${path}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  }

  async function signedInSession(email: string): Promise<Session> {
    const created = await service("/v1/dev/users", { email, password, displayName: "Rana", mfa: [] });
    expect(created.ok).toBe(true);
    const answer = await service("/v1/auth/login", { email, password, device: { name: "Browser test", platform: "linux" } });
    expect(answer.status).toBe(200);
    return (await answer.json()) as Session;
  }

  const native = (page: Page, command: string, args: Record<string, unknown> = {}) =>
    page.evaluate(([name, values]) => (window as unknown as DriveWindow).__drive!.invoke(name, values), [command, args] as const);

  beforeAll(async () => {
    harness = await startHarness();
  });
  afterAll(async () => {
    await harness?.close();
  });

  test("a refresh token left by an older release is adopted once: signed in, the key gone", async () => {
    const session = await signedInSession("adopt@example.com");
    const page = await harness.newPage("/", `if (!sessionStorage.getItem("seeded")) { sessionStorage.setItem("seeded", "1"); localStorage.setItem("drive.refreshToken", ${JSON.stringify(session.refreshToken)}); }`);
    await page.waitForSelector(SIGNED_IN);
    expect(await page.evaluate(() => localStorage.getItem("drive.refreshToken"))).toBeNull();
    expect(await native(page, "session_has")).toBe(true);
    await native(page, "session_clear");
    await page.close();
  });

  test("the service ending this device shows the sign-in form with why", async () => {
    const session = await signedInSession("ended@example.com");
    const page = await harness.newPage("/");
    await native(page, "session_store", { session });
    await page.reload();
    await page.waitForSelector(SIGNED_IN);
    const ended = await service(`/v1/dev/devices/${session.deviceId}/end`, { code: "device_revoked" });
    expect(ended.status).toBe(204);
    // The native side learns it at its next refresh (asked for with the token it holds, so it
    // does not answer from memory), fails it with the reason, and tells the page why.
    const held = await native(page, "session_token");
    await expect(native(page, "session_refresh", { stale: held })).rejects.toThrow(/signed out: device_revoked/);
    await page.waitForSelector('[data-reason="device_revoked"]');
    expect(await native(page, "session_has")).toBe(false);
    await page.close();
  });

  test("a session handed to the native side is found again after a reload", async () => {
    const page = await harness.newPage("/");
    await page.waitForSelector(SIGNED_OUT);
    const session = await signedInSession("reload@example.com");
    await native(page, "session_store", { session });
    expect(await native(page, "session_has")).toBe(true);
    await page.reload();
    await page.waitForSelector(SIGNED_IN);
    // Nothing of the session is kept in the page's own storage.
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }));
    expect(stored).not.toContain(session.refreshToken);
    expect(stored).not.toContain(session.accessToken);
    await native(page, "session_clear");
    await page.reload();
    await page.waitForSelector(SIGNED_OUT);
    await page.close();
  });
});

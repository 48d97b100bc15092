// Signing in through the page in Chromium: the built sign-in form, the devservice behind the
// page's service address, and the headless program that keeps the session.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import en from "../src/i18n/dictionaries/en.json";
import { forwardRoute, startHarness, type DriveWindow, type Harness } from "./harness";

// The service address built into the page when no other is set (the development service's).
const BUILT_IN_SERVICE = "http://127.0.0.1:8787";

describe("signing in through the page", () => {
  let harness: Harness;
  const password = "correct horse battery";

  const devservice = (path: string, body?: unknown) =>
    fetch(`${harness.devserviceUrl}${path}`, body === undefined ? {} : {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });

  const native = (page: Page, command: string) =>
    page.evaluate((name) => (window as unknown as DriveWindow).__drive!.invoke(name), command);

  async function account(email: string, mfa: string[] = []) {
    expect((await devservice("/v1/dev/users", { email, password, displayName: "Rana", mfa })).ok).toBe(true);
  }

  async function englishPage(): Promise<Page> {
    const page = await harness.newPage("/", `localStorage.setItem("drive.locale", "en");`);
    await page.getByLabel(en.auth.signIn.email).waitFor();
    return page;
  }

  async function submit(page: Page, email: string, secret: string) {
    await page.getByLabel(en.auth.signIn.email).fill(email);
    await page.getByLabel(en.auth.signIn.password).fill(secret);
    await page.getByRole("button", { name: en.auth.signIn.submit }).click();
  }

  beforeAll(async () => {
    harness = await startHarness();
    // The page calls its built-in service address; the test's devservice answers in its place.
    await harness.context.route(`${BUILT_IN_SERVICE}/**`, async (route) => {
      const url = route.request().url().replace(BUILT_IN_SERVICE, harness.devserviceUrl!);
      await forwardRoute(route, url);
    });
  });
  afterAll(async () => {
    await harness?.close();
  });

  test("a wrong password shows the invalid-credentials text and keeps the window signed out", async () => {
    await account("wrong@example.com");
    const page = await englishPage();
    await submit(page, "wrong@example.com", "not the password");
    await page.getByText(en.auth.invalidCredentials).waitFor();
    expect(await native(page, "session_has")).toBe(false);
    await page.close();
  });

  test("a password alone signs in; the native side holds the session", async () => {
    await account("plain@example.com");
    const page = await englishPage();
    await submit(page, "plain@example.com", password);
    await page.locator('[data-route="home"]').waitFor();
    expect(await native(page, "session_has")).toBe(true);
    await native(page, "session_clear");
    await page.close();
  });

  test("an e-mailed second factor, read from the outbox, signs in", async () => {
    await account("second@example.com", ["email"]);
    const page = await englishPage();
    await submit(page, "second@example.com", password);
    await page.getByRole("button", { name: en.auth.mfa.sendEmail }).click();
    await page.getByText(en.auth.mfa.emailSent).waitFor();
    const outbox = (await (await devservice("/v1/dev/outbox?to=second%40example.com")).json()) as { items: { kind: string; code: string | null }[] };
    const code = outbox.items.filter((message) => message.kind === "mfa_code").at(-1)?.code;
    expect(code).toBeTruthy();
    await page.getByLabel(en.auth.mfa.code).fill(code!);
    await page.getByRole("button", { name: en.auth.mfa.submit }).click();
    await page.locator('[data-route="home"]').waitFor();
    expect(await native(page, "session_has")).toBe(true);
    await native(page, "session_clear");
    await page.close();
  });
});

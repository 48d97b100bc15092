// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, test } from "vitest";
import { initLocalization } from "../i18n/localization";
import { installHostDouble, settle } from "../platform/testing/hostDouble";
import { KeychainLockedBanner } from "./KeychainLockedBanner";
import { renderInWindow } from "./rendering.testing";

beforeAll(async () => {
  await initLocalization("en");
});
afterEach(() => {
  cleanup();
  delete (globalThis as { __drive?: unknown }).__drive;
});

function describing(sessionStorage: string) {
  const host = installHostDouble();
  host.answer("app_about", () => ({ version: "1", channel: "stable", sessionStorage, launchAtLogin: null, updatesEnabled: false, selfUpdating: true }));
  return host;
}

describe("the locked keychain notice", () => {
  test.each(["keychain", "file"])("absent when the sign-in is kept in the %s", async (storage) => {
    renderInWindow(<KeychainLockedBanner />, { host: describing(storage) });
    await act(settle);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test("stays while the keychain stays locked, and goes once the session loads", async () => {
    const { reloadSession } = renderInWindow(<KeychainLockedBanner />, { host: describing("locked") });
    await act(settle);
    expect(screen.getByRole("alert").querySelector("strong")!.textContent).toBe("Unlock your keychain to continue");
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await act(settle);
    expect(reloadSession).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("alert")).toBeTruthy();
    reloadSession.mockResolvedValue(true);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await act(settle);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

// @vitest-environment jsdom
import { act, cleanup } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, test } from "vitest";
import { initLocalization } from "../i18n/localization";
import { installHostDouble, settle } from "../platform/testing/hostDouble";
import type { PageComponent } from "../routes/RouteView";
import { NotificationsPage } from "./NotificationsPage";
import { SettingsPage } from "./SettingsPage";
import { renderInWindow } from "./rendering.testing";

beforeAll(async () => {
  await initLocalization("en");
});
afterEach(() => {
  cleanup();
  delete (globalThis as { __drive?: unknown }).__drive;
});

function program() {
  const host = installHostDouble();
  host.answer("app_about", () => ({ version: "1.4.0", channel: "stable", sessionStorage: "keychain", launchAtLogin: false, updatesEnabled: true, selfUpdating: true }));
  host.answer("update_status", () => ({ currentVersion: "1.4.0", channel: "stable", lastCheckedAt: null, phase: "idle" }));
  host.answer("cache_report", () => [{ kind: "stores", bytes: 1, items: 1, partial: false, clearable: false, held: 0 }]);
  host.answer("sync_free_space", () => 10);
  host.answer("notifications_get", () => ({ conflicts: true, errors: true, quota: true, updates: true, server: true }));
  return host;
}

const sections = () => [...document.querySelectorAll("[data-section]")].map((element) => element.getAttribute("data-section"));

describe("the pages that host the sections about this computer", () => {
  test.each([
    ["settings", SettingsPage, ["about", "localStorage"]],
    ["notifications", NotificationsPage, ["desktopNotifications"]],
  ] as const)("%s shows them in the window, in the page's order, and none in a browser", async (name, Page: PageComponent, shown) => {
    renderInWindow(<Page route={{ name }} />, { host: program() });
    await act(settle);
    expect(document.querySelector("h1")?.textContent).toBe(name === "settings" ? "Settings" : "Notifications");
    expect(sections()).toEqual(shown);
    cleanup();

    renderInWindow(<Page route={{ name }} />, { desktop: false, host: program() });
    await act(settle);
    expect(sections()).toEqual([]);
  });
});

// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, test } from "vitest";
import { initLocalization } from "../i18n/localization";
import { installHostDouble, settle } from "../platform/testing/hostDouble";
import { DesktopNotificationSwitches, NOTIFICATION_SWITCH_KEYS } from "./DesktopNotificationSwitches";
import { renderInWindow } from "./rendering.testing";

const TITLES = ["Conflicts", "Files that could not sync", "Storage full", "Update ready", "Notifications from your account"];

beforeAll(async () => {
  await initLocalization("en");
});
afterEach(() => {
  cleanup();
  delete (globalThis as { __drive?: unknown }).__drive;
});

const switches = () => screen.getAllByRole("switch") as HTMLInputElement[];

describe("the desktop notification switches", () => {
  test("one switch per key in order; a change sends the whole record with that key changed, then reads it back", async () => {
    const host = installHostDouble();
    let held = { conflicts: true, errors: false, quota: true, updates: true, server: true };
    host.answer("notifications_get", () => held);
    let saved!: () => void;
    host.answer("notifications_set", (args) => new Promise<null>((resolve) => (saved = () => {
      held = (args as { switches: typeof held }).switches;
      resolve(null);
    })));
    renderInWindow(<DesktopNotificationSwitches />, { host });
    await act(settle);
    expect(NOTIFICATION_SWITCH_KEYS).toEqual(["conflicts", "errors", "quota", "updates", "server"]);
    expect(switches().map((input) => input.closest("label")!.querySelector("span > span")!.textContent)).toEqual(TITLES);
    expect(switches().map((input) => input.checked)).toEqual([true, false, true, true, true]);

    fireEvent.click(within(screen.getByText("Notifications from your account").closest("label")!).getByRole("switch"));
    expect(switches().every((input) => input.disabled)).toBe(true);
    await act(async () => {
      saved();
      await settle();
    });
    expect(host.calls.find((call) => call.name === "notifications_set")?.args).toEqual({
      switches: { conflicts: true, errors: false, quota: true, updates: true, server: false },
    });
    expect(host.calls.filter((call) => call.name === "notifications_get").length).toBe(2);
    expect(switches().map((input) => [input.checked, input.disabled])).toEqual([
      [true, false], [false, false], [true, false], [true, false], [false, false],
    ]);
  });

  test("a refused save shows the section's own words until the next change", async () => {
    const host = installHostDouble();
    host.answer("notifications_get", () => ({ conflicts: true, errors: true, quota: true, updates: true, server: true }));
    host.answer("notifications_set", () => {
      throw "notification settings could not be saved";
    });
    const { reportError } = renderInWindow(<DesktopNotificationSwitches />, { host });
    await act(settle);
    fireEvent.click(switches()[0]!);
    await act(settle);
    expect(screen.getByRole("alert").textContent).toBe("The setting could not be saved.");
    expect(reportError).toHaveBeenCalledTimes(1);
    expect(switches()[0]!.checked).toBe(true);

    host.answer("notifications_set", () => null);
    fireEvent.click(switches()[1]!);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test("absent outside the window", async () => {
    renderInWindow(<DesktopNotificationSwitches />, { desktop: false });
    await act(settle);
    expect(screen.queryByText("On this computer")).toBeNull();
  });
});

// @vitest-environment jsdom
import { act, cleanup, fireEvent, within } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { initLocalization } from "../i18n/localization";
import { scrollToAbout } from "../platform/aboutSection";
import { installHostDouble, settle, type HostDouble } from "../platform/testing/hostDouble";
import { AboutSection, readAppAbout } from "./AboutSection";
import { renderInWindow } from "./rendering.testing";
import { UpdateBanner } from "./UpdateBanner";

const ABOUT = { version: "1.4.0", channel: "stable", sessionStorage: "keychain", launchAtLogin: true, updatesEnabled: true, selfUpdating: true };
const STATUS = { currentVersion: "1.4.0", channel: "stable", lastCheckedAt: null, phase: "idle" };

function answering(about: Record<string, unknown>, status: Record<string, unknown> = STATUS): HostDouble {
  const host = installHostDouble();
  host.answer("app_about", () => about);
  host.answer("update_status", () => status);
  host.answer("update_check", () => null);
  host.answer("update_install", () => null);
  host.answer("update_set_channel", () => null);
  return host;
}

const section = () => document.querySelector<HTMLElement>("[data-section=about]");
const commands = (host: HostDouble) => host.calls.map((call) => call.name);

beforeAll(async () => {
  await initLocalization("en");
});
afterEach(() => {
  cleanup();
  delete (globalThis as { __drive?: unknown }).__drive;
});

describe("the program's description as read", () => {
  test.each<[string, unknown, unknown]>([
    ["as sent", ABOUT, ABOUT],
    ["a launch-at-login state that is not a boolean reads as unknown, an unknown store as none",
      { ...ABOUT, launchAtLogin: "yes", sessionStorage: "cloud", updatesEnabled: "true" },
      { ...ABOUT, launchAtLogin: null, sessionStorage: null, updatesEnabled: false }],
    ["no version", { ...ABOUT, version: "" }, null],
    ["a version that is not text", { ...ABOUT, version: { major: 1 } }, null],
    ["not a record", "1.4.0", null],
  ])("%s", (_, raw, read) => {
    expect(readAppAbout(raw)).toEqual(read);
  });
});

describe("the About section", () => {
  test("shows nothing outside the window, nor until the program has described itself, nor when it cannot", async () => {
    renderInWindow(<AboutSection />, { desktop: false, host: answering(ABOUT) });
    await act(settle);
    expect(section()).toBeNull();
    cleanup();

    const host = answering(ABOUT);
    host.answer("app_about", () => {
      throw "app_about failed";
    });
    renderInWindow(<AboutSection />, { host });
    await act(settle);
    expect(section()).toBeNull();
  });

  test("a build without updates: version, the line, no channel and no button; the sign-in kept in a file", async () => {
    const host = answering({ ...ABOUT, updatesEnabled: false, sessionStorage: "file" }, { ...STATUS, phase: "disabled" });
    renderInWindow(<AboutSection />, { host });
    await act(settle);
    const about = within(section()!);
    expect(about.getByText("1.4.0").getAttribute("dir")).toBe("ltr");
    expect(about.getByRole("status").textContent).toBe("Updates are turned off in this build.");
    expect(about.queryByRole("radio")).toBeNull();
    expect(about.queryByRole("button")).toBeNull();
    expect(about.getByText("This computer has no keychain, so your sign-in is kept in a file only your account can read.")).toBeTruthy();
  });

  test("follows the updater's events: lines, the button, and a ready required update to restart", async () => {
    const host = answering(ABOUT, { ...STATUS, lastCheckedAt: Date.UTC(2026, 0, 5, 9, 30) });
    renderInWindow(<AboutSection />, { host });
    await act(settle);
    const about = within(section()!);
    expect(about.getByRole("status").textContent).toMatch(/^Last checked .*2026/);
    fireEvent.click(about.getByRole("button", { name: "Check for updates" }));
    expect(commands(host)).toContain("update_check");

    for (const [payload, line, button] of [
      [{ phase: "checking" }, "Checking…", "disabled"],
      [{ phase: "downloading", version: "1.5.0" }, "Downloading version 1.5.0…", "disabled"],
      [{ phase: "failed", message: "signature mismatch" }, "Could not check for updates: signature mismatch", "enabled"],
      [{ phase: "upToDate", lastCheckedAt: Date.UTC(2026, 0, 6) }, "Tarvik Drive is up to date", "enabled"],
    ] as const) {
      act(() => host.emit("update://status", { ...STATUS, ...payload }));
      expect(about.getByRole("status").textContent!.startsWith(line), line).toBe(true);
      expect((about.getByRole("button", { name: "Check for updates" }) as HTMLButtonElement).disabled).toBe(button === "disabled");
    }
    act(() => host.emit("update://status", { ...STATUS, phase: "ready", version: "1.5.0", required: true }));
    expect(about.getByRole("status").textContent).toBe("Version 1.5.0 is ready to install");
    fireEvent.click(about.getByRole("button", { name: "Restart now" }));
    expect(commands(host)).toContain("update_install");
  });

  test("an answer to the first read that comes after an event does not undo the event", async () => {
    const host = answering(ABOUT);
    let answer!: (status: unknown) => void;
    host.answer("update_status", () => new Promise((resolve) => (answer = resolve)));
    renderInWindow(<AboutSection />, { host });
    await act(settle);
    act(() => host.emit("update://status", { ...STATUS, phase: "checking" }));
    await act(async () => {
      answer({ ...STATUS, phase: "idle" });
      await settle();
    });
    expect(within(section()!).getByRole("status").textContent).toBe("Checking…");
  });

  test("the channel shows the live status's, and a choice is sent and the description read again", async () => {
    const host = answering(ABOUT, { ...STATUS, channel: "beta" });
    renderInWindow(<AboutSection />, { host });
    await act(settle);
    const about = within(section()!);
    expect((about.getByRole("radio", { name: "Beta" }) as HTMLInputElement).checked).toBe(true);
    const before = commands(host).filter((name) => name === "app_about").length;
    fireEvent.click(about.getByRole("radio", { name: "Stable" }));
    await act(settle);
    expect(host.calls.find((call) => call.name === "update_set_channel")?.args).toEqual({ channel: "stable" });
    expect(commands(host).filter((name) => name === "app_about").length).toBe(before + 1);
    expect(about.getByText("Beta gets new versions first. Leaving beta keeps your version until stable catches up.")).toBeTruthy();
  });

  test("launch at login shows what the program answers, and the real state after a failure", async () => {
    const host = answering(ABOUT);
    host.answer("launch_at_login_set", () => false);
    renderInWindow(<AboutSection />, { host });
    await act(settle);
    const toggle = () => within(section()!).getByRole("switch", { name: /Open Tarvik Drive when you sign in to this computer/ }) as HTMLInputElement;
    fireEvent.click(toggle());
    await act(settle);
    expect(toggle().checked).toBe(false);
    fireEvent.click(toggle());
    await act(settle);
    expect(host.calls.filter((call) => call.name === "launch_at_login_set").map((call) => call.args)).toEqual([{ enabled: false }, { enabled: true }]);
    expect(toggle().checked).toBe(false);

    host.answer("launch_at_login_set", () => {
      throw "no autostart folder";
    });
    host.answer("app_about", () => ({ ...ABOUT, launchAtLogin: true }));
    fireEvent.click(toggle());
    await act(settle);
    expect(toggle().checked).toBe(true);
  });

  test("an unreadable launch-at-login state hides the switch; a locked keychain is named", async () => {
    renderInWindow(<AboutSection />, { host: answering({ ...ABOUT, launchAtLogin: null, sessionStorage: "locked" }) });
    await act(settle);
    expect(within(section()!).queryByRole("switch")).toBeNull();
    expect(within(section()!).getByText("Your keychain is locked.")).toBeTruthy();
  });

  test("the tray's request to show it waits for the section's content, then scrolls it to the top", async () => {
    const scrolled = vi.fn();
    const original = HTMLElement.prototype.scrollIntoView;
    HTMLElement.prototype.scrollIntoView = scrolled;
    try {
      const host = answering(ABOUT);
      let describe!: (about: unknown) => void;
      host.answer("app_about", () => new Promise((resolve) => (describe = resolve)));
      scrollToAbout();
      renderInWindow(<AboutSection />, { host });
      await act(settle);
      expect(scrolled).not.toHaveBeenCalled();
      await act(async () => {
        describe(ABOUT);
        await settle();
      });
      expect(scrolled).toHaveBeenCalledTimes(1);
      expect(scrolled.mock.contexts[0]).toBe(section());
      scrollToAbout();
      expect(scrolled).toHaveBeenCalledTimes(2);
      cleanup();
      // Gone from the screen: the next request waits again instead of scrolling a removed node.
      scrollToAbout();
      expect(scrolled).toHaveBeenCalledTimes(2);
    } finally {
      HTMLElement.prototype.scrollIntoView = original;
    }
  });
});

describe("the update banner", () => {
  const banner = () => document.querySelector<HTMLElement>("[data-banner=update]");

  test("Later puts off one version; a newer one asks again; a required one cannot be put off", async () => {
    const host = answering(ABOUT, { ...STATUS, phase: "ready", version: "1.5.0", rollback: true });
    renderInWindow(<UpdateBanner />, { host });
    await act(settle);
    expect(within(banner()!).getByText("Version 1.5.0 replaces a faulty release")).toBeTruthy();
    expect(banner()!.dataset.tone).toBe("info");
    fireEvent.click(within(banner()!).getByRole("button", { name: "Later" }));
    expect(banner()).toBeNull();
    act(() => host.emit("update://status", { ...STATUS, phase: "ready", version: "1.5.0", rollback: true }));
    expect(banner()).toBeNull();

    act(() => host.emit("update://status", { ...STATUS, phase: "ready", version: "1.5.1" }));
    expect(within(banner()!).getByText("Version 1.5.1 is ready")).toBeTruthy();

    act(() => host.emit("update://status", { ...STATUS, phase: "ready", version: "1.5.0", required: true }));
    const required = within(banner()!);
    expect(banner()!.dataset.tone).toBe("danger");
    expect(required.getByText("This version of Tarvik Drive is no longer supported")).toBeTruthy();
    expect(required.queryByRole("button", { name: "Later" })).toBeNull();
    fireEvent.click(required.getByRole("button", { name: "Restart now" }));
    expect(commands(host)).toContain("update_install");

    act(() => host.emit("update://status", { ...STATUS, phase: "upToDate" }));
    expect(banner()).toBeNull();
  });

  test("stops listening when it leaves the screen", async () => {
    const host = answering(ABOUT);
    renderInWindow(<UpdateBanner />, { host });
    await act(settle);
    expect(host.listeners("update://status")).toBe(1);
    cleanup();
    await act(settle);
    expect(host.listeners("update://status")).toBe(0);
  });
});

import { beforeAll, describe, expect, test } from "vitest";
import { initLocalization, localization } from "../i18n/localization";
import { aboutButton, aboutPhaseLine, readUpdateStatus, showsLastChecked, updateBanner, type TextLine } from "./updateStatus";

const english = (line: TextLine | undefined | null) => (line ? localization.t(line.key, line.values ?? {}) : null);
const status = (fields: Record<string, unknown>) =>
  readUpdateStatus({ currentVersion: "1.4.0", channel: "stable", lastCheckedAt: null, ...fields });

beforeAll(async () => {
  await initLocalization("en");
});

describe("the updater's status as read by the screens", () => {
  test.each<[string, unknown, unknown]>([
    ["an object", { currentVersion: "1", channel: "beta", lastCheckedAt: 5, phase: "downloading", version: "2" },
      { currentVersion: "1", channel: "beta", lastCheckedAt: 5, phase: "downloading", version: "2" }],
    ["the same as JSON text", '{"currentVersion":"1","channel":"stable","lastCheckedAt":null,"phase":"upToDate"}',
      { currentVersion: "1", channel: "stable", lastCheckedAt: null, phase: "upToDate" }],
    ["a ready offer without its flags", { phase: "ready", version: "2" },
      { currentVersion: "", channel: null, lastCheckedAt: null, phase: "ready", version: "2", notes: "", required: false, rollback: false }],
    ["an unknown channel and a time that is not a number", { channel: "nightly", lastCheckedAt: "yesterday", phase: "idle" },
      { currentVersion: "", channel: null, lastCheckedAt: null, phase: "idle" }],
    ["a ready phase without a version", { phase: "ready", required: true }, null],
    ["an installing phase with a numeric version", { phase: "installing", version: 2 }, null],
    ["an unknown phase", { phase: "exploding" }, null],
    ["the older tagged form", { phase: { idle: null } }, null],
    ["text that is not JSON", "{", null],
    ["null", null, null],
  ])("%s", (_, raw, read) => {
    expect(readUpdateStatus(raw as never)).toEqual(read);
  });
});

describe("the About section's line and button", () => {
  // Phase fields, updates enabled, the line, whether "Last checked" follows, the button.
  test.each<[Record<string, unknown>, boolean, string | null, boolean, string | null]>([
    [{ phase: "disabled" }, false, "Updates are turned off in this build.", false, null],
    [{ phase: "idle" }, true, null, false, "Check for updates"],
    [{ phase: "idle", lastCheckedAt: 1_700_000_000_000 }, true, null, true, "Check for updates"],
    [{ phase: "upToDate", lastCheckedAt: 1_700_000_000_000 }, true, "Tarvik Drive is up to date", true, "Check for updates"],
    [{ phase: "checking", lastCheckedAt: 1_700_000_000_000 }, true, "Checking…", false, "Check for updates (disabled)"],
    [{ phase: "downloading", version: "2.0.1" }, true, "Downloading version 2.0.1…", false, "Check for updates (disabled)"],
    [{ phase: "installing", version: "2.0.1" }, true, "Installing version 2.0.1…", false, "Check for updates (disabled)"],
    [{ phase: "ready", version: "2.0.1", required: true }, true, "Version 2.0.1 is ready to install", false, "Restart now"],
    // A ready package is installed even from a build whose own checks are off.
    [{ phase: "ready", version: "2.0.1" }, false, "Version 2.0.1 is ready to install", false, "Restart now"],
    [{ phase: "manual", version: "2.0.1" }, true, "Version 2.0.1 is available", false, "Check for updates"],
    [{ phase: "failed", message: "signature mismatch" }, true, "Could not check for updates: signature mismatch", false, "Check for updates"],
    [{ phase: "failed", message: "offline" }, false, "Could not check for updates: offline", false, null],
  ])("%j with updates %s", (fields, enabled, line, lastChecked, button) => {
    const read = status(fields)!;
    expect(english(aboutPhaseLine(read))).toBe(line);
    expect(showsLastChecked(read)).toBe(lastChecked);
    const shown = aboutButton(read, enabled);
    const label = shown === null ? null : shown.action === "install" ? "Restart now" : `Check for updates${shown.disabled ? " (disabled)" : ""}`;
    expect(label).toBe(button);
  });

  test("before any status arrives, the button follows the program's setting alone", () => {
    expect(aboutButton(null, true)).toEqual({ action: "check", disabled: false });
    expect(aboutButton(null, false)).toBeNull();
  });
});

describe("the update banner", () => {
  // Phase fields, the version put off, then tone, title, text and buttons (or no banner).
  test.each<[string, Record<string, unknown>, string | null, [string, string, string | null, string[]] | null]>([
    ["ready", { phase: "ready", version: "2.1.0" }, null,
      ["info", "Version 2.1.0 is ready", "Restart Tarvik Drive to finish updating. Sync picks up where it left off.", ["install", "later"]]],
    ["required: no Later, danger, and put-off versions do not count", { phase: "ready", version: "2.1.0", required: true, rollback: true }, "2.1.0",
      ["danger", "This version of Tarvik Drive is no longer supported",
        "Version 2.1.0 is installing. Tarvik Drive restarts on its own when sync is idle.", ["install"]]],
    ["rollback", { phase: "ready", version: "2.0.9", rollback: true }, null,
      ["info", "Version 2.0.9 replaces a faulty release", "Restart Tarvik Drive to finish updating. Sync picks up where it left off.", ["install", "later"]]],
    ["rollback put off", { phase: "ready", version: "2.0.9", rollback: true }, "2.0.9", null],
    ["a newer version after one was put off", { phase: "ready", version: "2.1.1" }, "2.1.0",
      ["info", "Version 2.1.1 is ready", "Restart Tarvik Drive to finish updating. Sync picks up where it left off.", ["install", "later"]]],
    ["manual", { phase: "manual", version: "2.1.0" }, null,
      ["info", "Version 2.1.0 is available", "Update Tarvik Drive with your package manager.", []]],
    ["manual, required and put off", { phase: "manual", version: "2.1.0", required: true }, "2.1.0",
      ["danger", "Version 2.1.0 is available", "Update Tarvik Drive with your package manager.", []]],
    ["manual put off", { phase: "manual", version: "2.1.0" }, "2.1.0", null],
    ["installing", { phase: "installing", version: "2.1.0" }, "2.1.0", ["info", "Installing version 2.1.0…", null, []]],
    ["downloading", { phase: "downloading", version: "2.1.0" }, null, null],
    ["failed", { phase: "failed", message: "no" }, null, null],
    ["up to date", { phase: "upToDate" }, null, null],
  ])("%s", (_, fields, dismissed, shown) => {
    const banner = updateBanner(status(fields), dismissed);
    if (shown === null) {
      expect(banner).toBeNull();
      return;
    }
    const buttons = [...(banner!.install ? ["install"] : []), ...(banner!.later ? ["later"] : [])];
    expect([banner!.tone, english(banner!.title), english(banner!.text), buttons]).toEqual(shown);
  });

  test("no status, no banner", () => {
    expect(updateBanner(null, null)).toBeNull();
  });
});

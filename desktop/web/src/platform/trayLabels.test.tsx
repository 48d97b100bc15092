// @vitest-environment jsdom
import { renderHook } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, test } from "vitest";
import ar from "../i18n/dictionaries/ar.json";
import en from "../i18n/dictionaries/en.json";
import { initLocalization, localization } from "../i18n/localization";
import { NOTIFICATION_TEXT_KEYS, OVERLAY_LABEL_KEYS, TRAY_LABEL_KEYS } from "../i18n/nativeTexts";
import { installHostDouble, settle, type HostDouble } from "./testing/hostDouble";
import { trayLabels, useTrayLabels } from "./trayLabels";

const DICTIONARIES = { ar: ar.desktop, en: en.desktop };

beforeAll(async () => {
  await initLocalization("ar");
});

describe("the texts handed to the tray", () => {
  test.each(["ar", "en"] as const)("are the 24 + 16 + 8 texts of %s, word for word, braces and all", async (language) => {
    await localization.changeLanguage(language);
    const labels = trayLabels(localization);
    const { tray, overlay, notify } = DICTIONARIES[language];
    const { overlay: sentOverlay, notifications, ...sentTray } = labels;
    expect(Object.keys(sentTray)).toEqual([...TRAY_LABEL_KEYS]);
    expect(Object.keys(sentOverlay)).toEqual([...OVERLAY_LABEL_KEYS]);
    expect(Object.keys(notifications)).toEqual([...NOTIFICATION_TEXT_KEYS]);
    expect(sentTray).toEqual(tray);
    expect(sentOverlay).toEqual(overlay);
    expect(notifications).toEqual(notify);
    expect(Object.keys(sentTray).length + Object.keys(sentOverlay).length + Object.keys(notifications).length).toBe(48);
    if (language === "en") {
      expect(labels.folder).toBe("{name}: {state}");
      expect(labels.restartToUpdate).toBe("Restart to update to {version}");
      expect(notifications.conflictBody).toBe("{drive}: new conflicted copies: {count}. Review them in Tarvik Drive.");
    }
  });
});

describe("useTrayLabels", () => {
  let host: HostDouble;
  beforeEach(async () => {
    host = installHostDouble();
    await localization.changeLanguage("ar");
  });
  afterEach(() => host.remove());

  test("sends the texts at mount and once per change of language, and a refusal changes nothing", async () => {
    host.answer("tray_set_labels", { error: "no tray" });
    const { unmount } = renderHook(() => useTrayLabels());
    await settle();
    host.answer("tray_set_labels", { value: null });
    await localization.changeLanguage("en");
    await settle();
    unmount();
    await localization.changeLanguage("ar");
    const sent = host.calls.filter((call) => call.name === "tray_set_labels").map((call) => call.args.labels as Record<string, unknown>);
    expect(sent.map((labels) => labels.quit)).toEqual([ar.desktop.tray.quit, en.desktop.tray.quit]);
    expect(host.calls.every((call) => Object.keys(call.args).join() === "labels")).toBe(true);
  });

  test("sends nothing outside the window", async () => {
    host.remove();
    const { unmount } = renderHook(() => useTrayLabels());
    await localization.changeLanguage("en");
    unmount();
    expect(host.calls).toEqual([]);
  });
});

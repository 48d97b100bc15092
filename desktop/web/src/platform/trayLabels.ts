import type { i18n as I18n } from "i18next";
import { useEffect } from "react";
import { localization } from "../i18n/localization";
import { NOTIFICATION_TEXT_KEYS, OVERLAY_LABEL_KEYS, TRAY_LABEL_KEYS } from "../i18n/nativeTexts";
import { invokeCommand, isDesktopHost } from "./host";

export interface TrayLabels {
  [key: string]: string | Record<string, string>;
  overlay: Record<string, string>;
  notifications: Record<string, string>;
}

// The texts of the tray, the file-manager overlays and the native notifications in the current
// language. Their single-brace placeholders are the native side's: the translator only fills
// double braces, and inserts nothing here.
export function trayLabels(i18n: Pick<I18n, "t">): TrayLabels {
  const read = (prefix: string, keys: readonly string[]) =>
    Object.fromEntries(keys.map((key) => [key, String(i18n.t(prefix + key, { interpolation: { escapeValue: false } }))]));
  return {
    ...read("desktop.tray.", TRAY_LABEL_KEYS),
    overlay: read("desktop.overlay.", OVERLAY_LABEL_KEYS),
    notifications: read("desktop.notify.", NOTIFICATION_TEXT_KEYS),
  };
}

// Hands the texts over at mount and after every change of language; a refused hand-over is
// tried again with the next change.
export function useTrayLabels(i18n: I18n = localization): void {
  useEffect(() => {
    if (!isDesktopHost()) return undefined;
    const send = () => {
      invokeCommand("tray_set_labels", { labels: trayLabels(i18n) }).catch(() => undefined);
    };
    send();
    i18n.on("languageChanged", send);
    return () => i18n.off("languageChanged", send);
  }, [i18n]);
}

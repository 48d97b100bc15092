import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslate } from "../i18n/LocaleProvider";
import type { DesktopBridge } from "../platform/bridges";
import { useOptionalDriveApp } from "../platform/config";
import type { Switches } from "../platform/records";

export const NOTIFICATION_SWITCH_KEYS = ["conflicts", "errors", "quota", "updates", "server"] as const;

export const desktopNotificationsKey = ["desktop-notifications"] as const;

// A switch the program did not answer for shows on, as the program's own default is on.
function switchesFrom(record: unknown): Switches {
  const fields = (typeof record === "object" && record !== null ? record : {}) as Record<string, unknown>;
  return Object.fromEntries(NOTIFICATION_SWITCH_KEYS.map((key) => [key, fields[key] !== false])) as unknown as Switches;
}

// The last section of the notifications page: which native notifications this computer shows.
export function DesktopNotificationSwitches() {
  const desktop = useOptionalDriveApp()?.desktop;
  if (typeof desktop?.notifications !== "function" || typeof desktop.setNotifications !== "function") return null;
  return <SwitchList desktop={desktop} />;
}

function SwitchList({ desktop }: { desktop: DesktopBridge }) {
  const { t } = useTranslate();
  const queryClient = useQueryClient();
  const switches = useQuery({ queryKey: desktopNotificationsKey, queryFn: async () => switchesFrom(await desktop.notifications()) });
  const [saving, setSaving] = useState(false);
  const [saveFailed, setSaveFailed] = useState(false);

  const change = (key: keyof Switches, value: boolean) => {
    if (!switches.data) return;
    setSaving(true);
    setSaveFailed(false);
    desktop
      .setNotifications({ ...switches.data, [key]: value })
      .catch(() => setSaveFailed(true))
      // Enabled again only once the record is read back, so the next change starts from what
      // the program holds rather than from what was asked.
      .then(() => queryClient.invalidateQueries({ queryKey: desktopNotificationsKey }))
      .finally(() => setSaving(false));
  };

  return (
    <section className="settings-section" data-section="desktopNotifications" aria-labelledby="desktop-notifications-title">
      <h2 id="desktop-notifications-title">{t("desktopNotifications.title")}</h2>
      <p>{t("desktopNotifications.intro")}</p>
      {(saveFailed || switches.isError) && (
        <div role="alert" className="notice notice-danger" data-tone="danger">
          {t("desktopNotifications.saveFailed")}
        </div>
      )}
      {switches.isPending && <div className="skeleton" aria-busy="true" data-skeleton="switches" />}
      {switches.data &&
        NOTIFICATION_SWITCH_KEYS.map((key) => (
          <label key={key} className="settings-switch" data-switch={key}>
            <input
              type="checkbox"
              role="switch"
              checked={switches.data[key]}
              disabled={saving}
              onChange={(event) => change(key, event.currentTarget.checked)}
            />
            <span>
              <span>{t(`desktopNotifications.switches.${key}.title`)}</span>
              <span className="settings-hint">{t(`desktopNotifications.switches.${key}.body`)}</span>
            </span>
          </label>
        ))}
      <p className="settings-closing">{t("desktopNotifications.closing")}</p>
    </section>
  );
}

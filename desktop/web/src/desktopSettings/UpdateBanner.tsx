import { useState } from "react";
import { useTranslate } from "../i18n/LocaleProvider";
import { useOptionalDriveApp } from "../platform/config";
import { updateBanner } from "./updateStatus";
import { useUpdateStatus } from "./useUpdateStatus";

// The shell's update banner. "Later" lasts while the shell is mounted and for one version only:
// a newer ready version asks again, and a required update cannot be put off.
export function UpdateBanner() {
  const desktop = useOptionalDriveApp()?.desktop;
  const { t } = useTranslate();
  const status = useUpdateStatus(desktop);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const content = updateBanner(status, dismissed);
  if (!desktop || !content) return null;
  return (
    <div
      role={content.tone === "danger" ? "alert" : "status"}
      className={`notice notice-${content.tone}`}
      data-tone={content.tone}
      data-banner="update"
    >
      <strong className="notice-title">{t(content.title.key, content.title.values)}</strong>
      {content.text && <p>{t(content.text.key, content.text.values)}</p>}
      {(content.install || content.later) && (
        <div className="notice-actions">
          {content.install && (
            <button type="button" onClick={() => void desktop.installUpdate().catch(() => undefined)}>
              {t("desktop.about.restartNow")}
            </button>
          )}
          {content.later && (
            <button type="button" onClick={() => setDismissed(content.version)}>
              {t("desktop.updateBanner.later")}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

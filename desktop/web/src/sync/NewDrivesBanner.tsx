import { useEffect } from "react";
import { useTranslate } from "../i18n/LocaleProvider";
import { useDriveApp } from "../platform/config";
import { listDriveLabel } from "./syncLogic";
import { useSyncStatus } from "./useSyncStatus";

// Until the account has chosen what syncs, every other screen gives way to the choice; and each
// drive added since the last visit gets a notice until it is dismissed on the native side.
export function NewDrivesBanner() {
  const { t } = useTranslate();
  const { sync, route, navigate } = useDriveApp();
  const status = useSyncStatus();
  const onChoose = route.name === "chooseSync";
  const setupNeeded = status?.setupNeeded === true;

  useEffect(() => {
    if (setupNeeded && !onChoose) navigate({ name: "chooseSync" });
  }, [setupNeeded, onChoose, navigate]);

  if (!sync || !status || onChoose) return null;
  return (
    <>
      {(status.newDrives ?? []).map((drive) => {
        const label = listDriveLabel(drive, t);
        return (
          <div key={drive.namespaceId} role="status" className="notice notice-info" data-tone="info" data-new-drive={drive.namespaceId}>
            <span className="notice-title">
              {t(drive.syncing ? "pages.sync.newDrive.syncing" : "pages.sync.newDrive.notSyncing", { drive: label })}
            </span>
            <span className="notice-actions">
              <button type="button" onClick={() => navigate({ name: "chooseSync" })}>
                {t("pages.sync.chooseWhatSyncs")}
              </button>
              <button type="button" onClick={() => void sync.dismissNotices([drive.namespaceId]).catch(() => undefined)}>
                {t("pages.sync.newDrive.dismiss")}
              </button>
            </span>
          </div>
        );
      })}
    </>
  );
}

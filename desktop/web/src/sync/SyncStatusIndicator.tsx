import { useEffect, useState } from "react";
import { formatNumber } from "../format/numbers";
import { useTranslate } from "../i18n/LocaleProvider";
import { useDriveApp } from "../platform/config";
import { RouteLink } from "../routes/RouteLink";
import { reasonKey, stateKey, stateTone, syncTotals } from "./syncLogic";
import { useSyncStatus } from "./useSyncStatus";

function useOnline(): boolean {
  const [online, setOnline] = useState(() => globalThis.navigator?.onLine ?? true);
  useEffect(() => {
    const follow = () => setOnline(globalThis.navigator?.onLine ?? true);
    globalThis.addEventListener?.("online", follow);
    globalThis.addEventListener?.("offline", follow);
    return () => {
      globalThis.removeEventListener?.("online", follow);
      globalThis.removeEventListener?.("offline", follow);
    };
  }, []);
  return online;
}

// The top bar's chip. In a browser there is no native status, so the browser's own online state
// stands in for it.
export function SyncStatusIndicator() {
  const { t, i18n } = useTranslate();
  const { sync } = useDriveApp();
  const status = useSyncStatus();
  const online = useOnline();
  if (!sync) {
    const text = t(online ? "sync.states.up_to_date" : "sync.states.offline");
    return (
      <span className="chip" data-tone={online ? "success" : "warning"} aria-label={t("pages.sync.indicatorLabel", { status: text })}>
        {text}
      </span>
    );
  }
  if (!status) return null;
  const totals = syncTotals(status.namespaces ?? []);
  const text =
    status.state === "syncing"
      ? t("pages.sync.transfers", {
          uploads: formatNumber(totals.uploads, i18n.language),
          downloads: formatNumber(totals.downloads, i18n.language),
        })
      : t(stateKey(status.state));
  const reason = reasonKey(status.reason);
  return (
    <RouteLink
      route={{ name: "sync" }}
      className="chip sync-indicator"
      data-tone={stateTone(status.state)}
      data-state={status.state}
      title={reason ? t(reason) : text}
      aria-label={t("pages.sync.indicatorLabel", { status: text })}
    >
      {text}
    </RouteLink>
  );
}

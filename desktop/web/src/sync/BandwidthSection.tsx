import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useState, type FormEvent } from "react";
import { DateTimeText } from "../format/DateTimeProvider";
import { formatBytes, formatNumber } from "../format/numbers";
import { useTranslate } from "../i18n/LocaleProvider";
import type { SyncBridge } from "../platform/bridges";
import type { Limits, SyncStatus } from "../platform/records";
import {
  BANDWIDTH_MAX_KB, formatRate, kbToLimit, limitToKb, reasonKey, stateKey, statsDriveLabel, STATS_PERIODS, sumSpeed, sumStats,
  type SpeedKey, type StatsPeriod,
} from "./syncLogic";

export const bandwidthKey = ["bandwidth"] as const;

function BandwidthForm({ sync, limits }: { sync: SyncBridge; limits: Limits }) {
  const { t } = useTranslate();
  const queryClient = useQueryClient();
  const [upload, setUpload] = useState(() => String(limitToKb(limits.upload)));
  const [download, setDownload] = useState(() => String(limitToKb(limits.download)));
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    setUpload(String(limitToKb(limits.upload)));
    setDownload(String(limitToKb(limits.download)));
  }, [limits.upload, limits.download]);

  const save = async (event: FormEvent) => {
    event.preventDefault();
    const sent = { upload: kbToLimit(upload), download: kbToLimit(download) };
    // The browser's own field checks stop most of these; a pasted value can still get past them.
    if (sent.upload === null || sent.download === null) {
      setFailed(true);
      return;
    }
    setSaving(true);
    setFailed(false);
    try {
      await sync.setBandwidth({ upload: sent.upload, download: sent.download });
    } catch {
      setFailed(true);
    }
    // The button stays disabled until the limits are read again, so the refreshed values never
    // land over a change typed after saving.
    await queryClient.invalidateQueries({ queryKey: bandwidthKey }).catch(() => undefined);
    setSaving(false);
  };

  const field = (name: "upload" | "download", value: string, set: (text: string) => void) => (
    <label className="field">
      <span>{t(name === "upload" ? "pages.sync.bandwidth.uploadLimit" : "pages.sync.bandwidth.downloadLimit")}</span>
      <input
        type="number" name={name} min={0} max={BANDWIDTH_MAX_KB} step={1} required dir="ltr"
        value={value} onChange={(event) => set(event.target.value)}
      />
    </label>
  );

  return (
    <form className="bandwidth-form" onSubmit={(event) => void save(event)}>
      {failed && <div role="alert" className="notice notice-danger" data-tone="danger">{t("errors.generic")}</div>}
      {field("upload", upload, setUpload)}
      {field("download", download, setDownload)}
      <button type="submit" disabled={saving}>{t("pages.sync.bandwidth.save")}</button>
      <p className="hint">{t("pages.sync.bandwidth.hint")}</p>
    </form>
  );
}

export function BandwidthSection({ sync, status }: { sync: SyncBridge; status: SyncStatus }) {
  const { t, i18n } = useTranslate();
  const limits = useQuery({ queryKey: bandwidthKey, queryFn: () => sync.bandwidth(), retry: false });
  const [driveChoice, setDriveChoice] = useState("all");
  const [period, setPeriod] = useState<StatsPeriod>("today");
  const drives = status.namespaces ?? [];
  const chosen = useMemo(
    () => (driveChoice === "all" ? drives : drives.filter((drive) => drive.namespaceId === driveChoice)),
    [drives, driveChoice],
  );
  const sum = sumStats(chosen);
  const counts = sum[period];
  const ids = chosen.map((drive) => drive.namespaceId);
  const rate = (key: SpeedKey) => formatRate(sumSpeed(status.speeds, ids, key), i18n.language);
  const speedLine = (up: SpeedKey, down: SpeedKey) => t("pages.sync.stats.speed", { up: rate(up), down: rate(down) });

  return (
    <section className="card" aria-labelledby="sync-bandwidth-title">
      <h2 id="sync-bandwidth-title">{t("pages.sync.bandwidth.title")}</h2>
      {limits.isError && <div role="alert" className="notice notice-danger" data-tone="danger">{t("errors.generic")}</div>}
      {limits.data && <BandwidthForm sync={sync} limits={limits.data} />}
      <div className="stats-filters">
        <label className="field">
          <span>{t("pages.sync.stats.drive")}</span>
          <select name="drive" value={driveChoice} onChange={(event) => setDriveChoice(event.target.value)}>
            <option value="all">{t("pages.sync.stats.allDrives")}</option>
            {drives.map((drive) => (
              <option key={drive.namespaceId} value={drive.namespaceId}>{statsDriveLabel(drive, t)}</option>
            ))}
          </select>
        </label>
        <label className="field">
          <span>{t("pages.sync.stats.period")}</span>
          <select name="period" value={period} onChange={(event) => setPeriod(event.target.value as StatsPeriod)}>
            {STATS_PERIODS.map((value) => (
              <option key={value} value={value}>{t(`pages.sync.stats.periods.${value}`)}</option>
            ))}
          </select>
        </label>
      </div>
      <dl className="stats" data-testid="sync-stats">
        <dt>{t("pages.sync.stats.uploaded")}</dt>
        <dd data-stat="uploaded">
          {formatBytes(counts.uploadBytes, i18n.language)} · {t("pages.sync.stats.files", { count: formatNumber(counts.uploadFiles, i18n.language) })}
        </dd>
        <dt>{t("pages.sync.stats.downloaded")}</dt>
        <dd data-stat="downloaded">
          {formatBytes(counts.downloadBytes, i18n.language)} · {t("pages.sync.stats.files", { count: formatNumber(counts.downloadFiles, i18n.language) })}
        </dd>
        <dt>{t("pages.sync.stats.conflicts")}</dt>
        <dd data-stat="conflicts">{formatNumber(counts.conflicts, i18n.language)}</dd>
        <dt>{t("pages.sync.stats.currentSpeed")}</dt>
        <dd data-stat="currentSpeed" dir="ltr">{speedLine("upload", "download")}</dd>
        <dt>{t("pages.sync.stats.averageSpeed")}</dt>
        <dd data-stat="averageSpeed" dir="ltr">{speedLine("averageUpload", "averageDownload")}</dd>
        <dt>{t("pages.sync.stats.lastFullSync")}</dt>
        <dd data-stat="lastFullSync">
          {sum.lastFullSync === null ? t("pages.sync.stats.notYet") : <DateTimeText value={sum.lastFullSync} />}
        </dd>
      </dl>
      <p className="hint">{t("pages.sync.stats.explanation")}</p>
      <ul className="stats-drives">
        {chosen.map((drive) => (
          <li key={drive.namespaceId}>
            <bdi>{statsDriveLabel(drive, t)}</bdi>: {t("pages.sync.stats.waiting", { count: formatNumber(drive.pending ?? 0, i18n.language) })} ·{" "}
            {t(reasonKey(drive.reason) ?? stateKey(drive.state))}
          </li>
        ))}
      </ul>
    </section>
  );
}

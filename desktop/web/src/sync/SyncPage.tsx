import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { DateTimeText, useDateFormatter } from "../format/DateTimeProvider";
import { formatNumber } from "../format/numbers";
import { useTranslate } from "../i18n/LocaleProvider";
import type { SyncBridge } from "../platform/bridges";
import { useDriveApp } from "../platform/config";
import type { NamespaceStatus, SyncStatus } from "../platform/records";
import { RouteLink } from "../routes/RouteLink";
import { BandwidthSection } from "./BandwidthSection";
import { useConflicts, useCurrentDrive } from "./conflictsQuery";
import { OverlaySection, StreamingSection } from "./StreamingSection";
import {
  isOnDemandDrive, listDriveLabel, reasonActionKind, reasonKey, stateKey, stateTone, syncErrorKey, syncTotals,
} from "./syncLogic";
import { useSyncStatus } from "./useSyncStatus";

export function ReasonAction({ reason }: { reason: string | null | undefined }) {
  const { t } = useTranslate();
  const { desktop } = useDriveApp();
  switch (reasonActionKind(reason)) {
    case "checkForUpdates":
      return desktop ? (
        <button type="button" onClick={() => void desktop.checkForUpdates().catch(() => undefined)}>
          {t("pages.sync.actions.checkForUpdates")}
        </button>
      ) : null;
    case "security":
      return <RouteLink route={{ name: "settings" }}>{t("pages.sync.actions.security")}</RouteLink>;
    case "plans":
      return <RouteLink route={{ name: "billing" }}>{t("pages.sync.actions.plans")}</RouteLink>;
    default:
      return null;
  }
}

function Chip({ tone, children }: { tone: string; children: React.ReactNode }) {
  return <span className="chip" data-tone={tone}>{children}</span>;
}

function ThisComputerCard({ sync, status }: { sync: SyncBridge; status: SyncStatus }) {
  const { t, i18n } = useTranslate();
  const [busy, setBusy] = useState(false);
  const totals = syncTotals(status.namespaces ?? []);
  const run = (action: () => Promise<void>) => {
    setBusy(true);
    action()
      .catch(() => undefined)
      .finally(() => setBusy(false));
  };
  const stateText = t(stateKey(status.state));
  const line = status.state === "syncing" ? t("pages.sync.transfers", {
          uploads: formatNumber(totals.uploads, i18n.language),
          downloads: formatNumber(totals.downloads, i18n.language),
        }) : stateText;
  const reason = reasonKey(status.reason);
  const tile = (key: string, value: number) => (
    <div className="tile" data-tile={key}>
      <span>{t(`pages.sync.computer.${key}`)}</span>
      <strong>{formatNumber(value, i18n.language)}</strong>
    </div>
  );
  return (
    <section className="card" aria-labelledby="sync-computer-title" data-testid="this-computer">
      <h2 id="sync-computer-title">{t("pages.sync.computer.title")}</h2>
      <p>{line}</p>
      <Chip tone={stateTone(status.state)}>{stateText}</Chip>
      <div className="actions">
        {status.paused ? (
          <button type="button" disabled={busy} onClick={() => run(() => sync.resume())}>{t("pages.sync.computer.resume")}</button>
        ) : (
          <button type="button" disabled={busy || status.state === "signed_out"} onClick={() => run(() => sync.pause())}>
            {t("pages.sync.computer.pause")}
          </button>
        )}
        {(status.state === "offline" || status.state === "error") && (
          <button type="button" disabled={busy} onClick={() => run(() => sync.retry())}>{t("pages.sync.computer.retry")}</button>
        )}
        <button type="button" onClick={() => run(() => sync.openFolder())}>{t("pages.sync.computer.openFolder")}</button>
        {typeof sync.drives === "function" && <RouteLink route={{ name: "chooseSync" }}>{t("pages.sync.chooseWhatSyncs")}</RouteLink>}
      </div>
      {reason && (
        <div role="alert" className="notice notice-warning" data-tone="warning">
          <span className="notice-title">{t(reason)}</span>
          <ReasonAction reason={status.reason} />
        </div>
      )}
      <div className="tiles">
        {tile("uploads", totals.uploads)}
        {tile("downloads", totals.downloads)}
        {tile("waiting", totals.pending)}
      </div>
    </section>
  );
}

function DriveRow({ sync, status, drive }: { sync: SyncBridge; status: SyncStatus; drive: NamespaceStatus }) {
  const { t, i18n } = useTranslate();
  const count = (value: number) => formatNumber(value ?? 0, i18n.language);
  const reason = reasonKey(drive.reason);
  const errors = drive.errors ?? [];
  const formatter = useDateFormatter();
  const syncedAt = drive.lastSyncedAt ? new Date(drive.lastSyncedAt) : null;
  const lastSynced = syncedAt && !Number.isNaN(syncedAt.getTime()) ? formatter.dateTime(syncedAt) : null;
  return (
    <li className="drive-row" data-namespace={drive.namespaceId} data-state={drive.state}>
      <div className="drive-head">
        <bdi className="drive-label">{listDriveLabel(drive, t)}</bdi>
        {drive.folder && <span className="drive-folder" dir="ltr">{drive.folder}</span>}
        {isOnDemandDrive(status, drive) && <Chip tone="info">{t("pages.sync.drive.onDemand")}</Chip>}
        {drive.removing ? (
          <Chip tone="info">{t("pages.sync.drive.removing")}</Chip>
        ) : (
          <Chip tone={stateTone(drive.state)}>{t(stateKey(drive.state))}</Chip>
        )}
        <button type="button" disabled={!drive.folder} onClick={() => void sync.openFolder(drive.namespaceId).catch(() => undefined)}>
          {t("pages.sync.drive.openFolder")}
        </button>
      </div>
      {drive.state !== "not_synced" && (
        <p className="drive-counts">
          <span>{t("pages.sync.computer.uploads")}: {count(drive.uploads)}</span>{" "}
          <span>{t("pages.sync.computer.downloads")}: {count(drive.downloads)}</span>{" "}
          <span>{t("pages.sync.computer.waiting")}: {count(drive.pending)}</span>{" "}
          {drive.conflicts > 0 && (
            <RouteLink route={{ name: "conflicts" }}>{t("pages.sync.drive.conflicts")}: {count(drive.conflicts)}</RouteLink>
          )}{" "}
          <span>
            {lastSynced ? t("pages.sync.drive.lastSynced", { date: lastSynced }) : t("pages.sync.drive.notSyncedYet")}
          </span>{" "}
          {drive.excluded > 0 && <span>{t("pages.sync.drive.excluded", { count: count(drive.excluded) })}</span>}
        </p>
      )}
      {reason ? (
        <div role="alert" className="notice" data-tone={drive.state === "removed" || drive.state === "error" ? "danger" : "warning"}>
          <span className="notice-title">{t(reason)}</span>
          <ReasonAction reason={drive.reason} />
        </div>
      ) : drive.message ? (
        <div role="alert" className="notice notice-danger" data-tone="danger">
          <strong className="notice-title">{t("sync.states.error")}</strong> <span>{drive.message}</span>
        </div>
      ) : null}
      {errors.length > 0 && (
        <div className="sync-errors">
          <strong>{t("pages.sync.drive.failedFiles")}</strong>
          <ul>
            {errors.map((entry) => {
              const known = syncErrorKey(entry.message);
              return (
                <li key={entry.path}>
                  <span dir="ltr">{entry.path}</span> — <span>{known ? t(known) : entry.message}</span>{" "}
                  <DateTimeText value={entry.at} />
                </li>
              );
            })}
          </ul>
        </div>
      )}
    </li>
  );
}

function DesktopBlock({ sync }: { sync: SyncBridge }) {
  const { t } = useTranslate();
  const status = useSyncStatus();
  if (!status) {
    return (
      <section className="card" data-testid="sync-starting">
        <Chip tone="info">{t("sync.states.starting")}</Chip>
      </section>
    );
  }
  const drives = status.namespaces ?? [];
  return (
    <div className="sync-desktop" data-state={status.state}>
      <BandwidthSection sync={sync} status={status} />
      {typeof sync.streaming === "function" && typeof sync.setStreaming === "function" && <StreamingSection sync={sync} />}
      {typeof sync.setOverlays === "function" && <OverlaySection sync={sync} />}
      <ThisComputerCard sync={sync} status={status} />
      <section className="card" aria-labelledby="sync-folders-title">
        <h2 id="sync-folders-title">{t("pages.sync.folders.title")}</h2>
        {drives.length === 0 ? (
          <div className="empty">
            <strong>{t("pages.sync.folders.emptyTitle")}</strong>
            <p>{t("pages.sync.folders.emptyBody")}</p>
          </div>
        ) : (
          <ul className="drive-rows">
            {drives.map((drive) => <DriveRow key={drive.namespaceId} sync={sync} status={status} drive={drive} />)}
          </ul>
        )}
      </section>
    </div>
  );
}

function EngineCard() {
  const { t } = useTranslate();
  const { coreInfo, sync } = useDriveApp();
  const info = useQuery({ queryKey: ["core-info"], queryFn: () => coreInfo(), staleTime: Infinity });
  const known = Boolean(info.data);
  return (
    <section className="card engine-card">
      <span className="dot" data-tone={known ? "success" : "warning"} aria-hidden="true" />
      <strong>{t("pages.sync.engine.title")}</strong>{" "}
      <span>{info.data ? t("pages.sync.engine.core", { version: info.data.coreVersion }) : t("pages.sync.engine.browser")}</span>
      {sync && info.data && (
        <p>
          {t("pages.sync.engine.localData")}: <span dir="ltr">{info.data.dataDir}</span>
        </p>
      )}
    </section>
  );
}

function ConflictsCard() {
  const { t, i18n } = useTranslate();
  const drive = useCurrentDrive();
  const conflicts = useConflicts(drive.namespace?.id);
  const open = conflicts.data?.length ?? 0;
  return (
    <RouteLink route={{ name: "conflicts" }} className="card link-card">
      <strong>{t("pages.sync.links.conflicts")}</strong>
      <span>{open > 0 ? t("pages.sync.links.openConflicts", { count: formatNumber(open, i18n.language) }) : t("pages.conflicts.emptyTitle")}</span>
    </RouteLink>
  );
}

export function SyncPage() {
  const { t } = useTranslate();
  const { sync } = useDriveApp();
  return (
    <div className="page sync-page">
      <header className="page-head" data-route="sync">
        <h1>{t("pages.sync.title")}</h1>
        <p>{t("pages.sync.subtitle")}</p>
      </header>
      {sync ? (
        <DesktopBlock sync={sync} />
      ) : (
        <section className="card">
          <strong>{t("pages.sync.web.title")}</strong>
          <p>{t("pages.sync.web.body")}</p>
        </section>
      )}
      <div className="link-cards">
        <ConflictsCard />
        <RouteLink route={{ name: "devices" }} className="card link-card">
          <strong>{t("pages.sync.links.devices")}</strong>
        </RouteLink>
      </div>
      <EngineCard />
    </div>
  );
}

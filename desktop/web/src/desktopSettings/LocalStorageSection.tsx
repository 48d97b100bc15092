import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { formatBytes, formatNumber, isolate } from "../format/numbers";
import { useTranslate } from "../i18n/LocaleProvider";
import type { DesktopBridge, ReportError, SyncBridge } from "../platform/bridges";
import { useOptionalDriveApp } from "../platform/config";
import type { CacheEntry, CacheKind } from "../platform/records";
import { clearOutcome, shownEntries, usedTotal, type ClearOutcome } from "./localStorage";

export const localStorageKeys = {
  caches: () => ["local-storage", "caches"] as const,
  free: () => ["local-storage", "free"] as const,
};

const FREE_SPACE_REFRESH_MS = 30_000;
const SKELETON_ROWS = 4;

// Written in two parts so that the report source is never taken for a dictionary key.
const CLEAR_SOURCE = ["cache", "clear"].join(".");

export function hasStorageOperations(desktop: Partial<DesktopBridge> | undefined): desktop is DesktopBridge {
  return typeof desktop?.caches === "function" && typeof desktop.clearCache === "function";
}

// "Storage on this computer" of the settings page: what the program keeps besides the synced
// files, and clearing what may be cleared.
export function LocalStorageSection() {
  const app = useOptionalDriveApp();
  const desktop = app?.desktop;
  if (!app || !hasStorageOperations(desktop)) return null;
  return <StorageContent desktop={desktop} sync={app.sync} reportError={app.reportError} />;
}

function StorageContent({ desktop, sync, reportError }: { desktop: DesktopBridge; sync: SyncBridge | undefined; reportError: ReportError }) {
  const { t, i18n } = useTranslate();
  const language = i18n.language;
  const queryClient = useQueryClient();
  const report = useQuery({ queryKey: localStorageKeys.caches(), queryFn: () => desktop.caches() });
  const free = useQuery({
    queryKey: localStorageKeys.free(),
    queryFn: async () => (typeof sync?.freeSpace === "function" ? await sync.freeSpace() : null),
    refetchInterval: FREE_SPACE_REFRESH_MS,
  });
  const [clearing, setClearing] = useState<CacheKind | null>(null);
  const [outcomes, setOutcomes] = useState<Partial<Record<CacheKind, ClearOutcome>>>({});

  const size = (bytes: number, partial: boolean) => {
    const written = isolate(formatBytes(bytes, language));
    return partial ? t("localStorage.atLeast", { size: written }) : written;
  };

  const clear = (kind: CacheKind) => {
    setClearing(kind);
    setOutcomes((current) => ({ ...current, [kind]: undefined }));
    desktop
      .clearCache(kind)
      .then(
        (result) => clearOutcome(result),
        (error: unknown) => {
          reportError(error, CLEAR_SOURCE);
          return clearOutcome(null);
        },
      )
      .then((outcome) => {
        setOutcomes((current) => ({ ...current, [kind]: outcome }));
        setClearing(null);
        void queryClient.invalidateQueries({ queryKey: localStorageKeys.caches() });
        void queryClient.invalidateQueries({ queryKey: localStorageKeys.free() });
      });
  };

  const withOutcome = new Set(Object.keys(outcomes).filter((kind) => outcomes[kind as CacheKind]) as CacheKind[]);
  const entries = report.data !== undefined ? shownEntries(report.data, withOutcome) : [];
  const total = usedTotal(entries);
  const freeBytes = typeof free.data === "number" && Number.isFinite(free.data) ? free.data : null;

  return (
    <section className="settings-section" data-section="localStorage" aria-labelledby="local-storage-title">
      <div className="settings-section-head">
        <div>
          <h2 id="local-storage-title">{t("localStorage.title")}</h2>
          <p>{t("localStorage.intro")}</p>
        </div>
        <div className="settings-aside">
          <p data-field="free">
            {freeBytes !== null ? t("localStorage.free", { size: size(freeBytes, false) }) : t("localStorage.freeUnknown")}
          </p>
          {report.data !== undefined && <p data-field="used">{t("localStorage.used", { size: size(total.bytes, total.partial) })}</p>}
        </div>
      </div>
      {report.isPending && (
        <div aria-busy="true" data-skeleton="caches">
          {Array.from({ length: SKELETON_ROWS }, (_, row) => (
            <div key={row} className="skeleton skeleton-row" />
          ))}
        </div>
      )}
      {report.isError && (
        <div role="alert" className="notice notice-danger" data-tone="danger">
          <strong className="notice-title">{t("localStorage.readFailed")}</strong>
          <button type="button" onClick={() => void report.refetch()}>
            {t("localStorage.retry")}
          </button>
        </div>
      )}
      {entries.length > 0 && (
        <ul className="settings-list">
          {entries.map((entry) => (
            <StorageEntry
              key={entry.kind}
              entry={entry}
              size={size(entry.bytes, entry.partial)}
              canOpenFolder={typeof sync?.openFolder === "function"}
              openFolder={() => void sync?.openFolder(null).catch(() => undefined)}
              clearing={clearing}
              outcome={outcomes[entry.kind]}
              onClear={() => clear(entry.kind)}
              itemsText={t("localStorage.items", { number: isolate(formatNumber(entry.items, language)) })}
            />
          ))}
        </ul>
      )}
      <aside className="settings-box">
        <h3>{t("localStorage.offlineTitle")}</h3>
        <p>{t("localStorage.offlineBody")}</p>
      </aside>
    </section>
  );
}

interface StorageEntryProps {
  entry: CacheEntry;
  size: string;
  itemsText: string;
  canOpenFolder: boolean;
  openFolder: () => void;
  clearing: CacheKind | null;
  outcome: ClearOutcome | undefined;
  onClear: () => void;
}

function StorageEntry({ entry, size, itemsText, canOpenFolder, openFolder, clearing, outcome, onClear }: StorageEntryProps) {
  const { t, i18n } = useTranslate();
  const notClearedHere = !entry.clearable && (entry.kind === "stores" || entry.kind === "keptFolders");
  return (
    <li className="settings-list-row" data-kind={entry.kind}>
      <div>
        <strong>{t(`localStorage.kinds.${entry.kind}.title`)}</strong>
        <p className="settings-hint">{t(`localStorage.kinds.${entry.kind}.body`)}</p>
        {outcome && (
          <p role="status" className={`notice notice-${outcome.tone}`} data-tone={outcome.tone} data-outcome={entry.kind}>
            {outcome.key === "localStorage.held"
              ? t(outcome.key, { number: isolate(formatNumber(outcome.number, i18n.language)) })
              : t(outcome.key)}
          </p>
        )}
      </div>
      <div className="settings-list-side">
        <span data-field="size">{size}</span>
        {entry.kind !== "webView" && entry.items > 0 && <span data-field="items">{itemsText}</span>}
        {entry.kind === "keptFolders" && canOpenFolder && (
          <button type="button" onClick={openFolder}>
            {t("localStorage.openFolder")}
          </button>
        )}
        {entry.clearable && (
          <button type="button" disabled={clearing !== null} onClick={onClear}>
            {t(clearing === entry.kind ? "localStorage.clearing" : "localStorage.clear")}
          </button>
        )}
        {notClearedHere && <span className="chip chip-neutral">{t("localStorage.notClearedHere")}</span>}
      </div>
    </li>
  );
}

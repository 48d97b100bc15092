// The uploads card at the bottom end corner: how far the queue is, where files without a folder
// go, and one row per file with its cancel and retry.
import { useState } from "react";
import { refusalMessage } from "../api/problemReaders";
import { formatBytes, formatNumber, isolate } from "../format/numbers";
import { useLocale, useTranslate } from "../i18n/LocaleProvider";
import { isFinal, type UploadItem } from "./uploadQueue";
import { useActiveUploadFolder, useUploads, type UploadFolder } from "./uploads";

type Translate = (key: string, values?: Record<string, string | number>) => string;

const STATUS_KEYS: Partial<Record<UploadItem["status"], string>> = {
  queued: "uploads.waiting",
  hashing: "uploads.preparing",
  committing: "uploads.finishing",
  done: "uploads.uploaded",
  canceled: "uploads.canceled",
};

/** The status line of a row. */
export function uploadStatusText(item: UploadItem, t: Translate, language: string): string {
  if (item.status === "failed") {
    if (item.refusal) return refusalMessage(item.refusal, t, language);
    return t(item.errorKey ?? "errors.generic");
  }
  if (item.status === "uploading") {
    return t("uploads.sentOf", { sent: formatBytes(item.sent, language), size: formatBytes(item.size, language) });
  }
  return t(STATUS_KEYS[item.status] ?? "uploads.waiting");
}

/** The progress bar's fraction: sent over size, at most 1; 0 for an empty file. */
export function uploadFraction(item: Pick<UploadItem, "sent" | "size">): number {
  return item.size > 0 ? Math.min(item.sent / item.size, 1) : 0;
}

/** The destination line of the default upload folder, and whether it is a warning. */
export function destinationText(folder: UploadFolder, t: Translate): { text: string; warning: boolean } {
  if (folder.status === "trashed") {
    return { text: t("uploadFolder.trashed", { name: isolate(folder.folder?.name ?? "") }), warning: true };
  }
  if (folder.status === "unavailable") return { text: t("uploadFolder.unavailable"), warning: true };
  const { driveKind, driveName, name } = folder.target;
  const drive = driveKind === "personal" ? t("uploadFolder.myFiles") : (driveName ?? "");
  let place: string;
  if (name && drive) place = t("uploadFolder.folderInDrive", { folder: isolate(name), drive: isolate(drive) });
  else if (driveKind === "personal" && !name) place = t("uploadFolder.myFiles");
  else place = isolate(name || drive);
  return { text: t("uploadFolder.uploadingTo", { place }), warning: false };
}

function UploadRow({ item, onCancel, onRetry }: { item: UploadItem; onCancel(): void; onRetry(): void }) {
  const { t } = useTranslate();
  const { locale: language } = useLocale();
  const final = isFinal(item);
  const icon = item.status === "done" ? "✓" : item.status === "failed" ? "!" : "📄";
  return (
    <li className="upload-row" data-status={item.status}>
      <span className="upload-icon" aria-hidden="true">
        {icon}
      </span>
      <div className="upload-row-body">
        <span className="upload-name">{item.name}</span>
        {!final ? <progress max={1} value={uploadFraction(item)} /> : null}
        <span className="upload-status">{uploadStatusText(item, t, language)}</span>
      </div>
      {!final ? (
        <button type="button" className="icon-button" aria-label={t("uploads.cancelOne", { name: isolate(item.name) })} onClick={onCancel}>
          ×
        </button>
      ) : null}
      {item.status === "failed" || item.status === "canceled" ? (
        <button type="button" className="icon-button" aria-label={t("uploads.retryOne", { name: isolate(item.name) })} onClick={onRetry}>
          ↻
        </button>
      ) : null}
    </li>
  );
}

export function UploadPanel() {
  const { items, cancel, retry, clearFinished } = useUploads();
  const { folder, setFolder } = useActiveUploadFolder();
  const { t } = useTranslate();
  const { locale: language } = useLocale();
  const [collapsed, setCollapsed] = useState(false);
  if (items.length === 0) return null;

  const done = items.filter(isFinal).length;
  const failed = items.filter((item) => item.status === "failed").length;
  const destination = folder ? destinationText(folder, t) : null;
  return (
    <section className="upload-panel" data-component="uploadPanel" style={{ maxWidth: 380 }}>
      <header className="upload-panel-header">
        <h2 aria-live="polite">
          {done === items.length
            ? t("uploads.finished")
            : t("uploads.progress", { done: formatNumber(done, language), total: formatNumber(items.length, language) })}
        </h2>
        {failed > 0 ? <span className="upload-failed-count">{t("uploads.failedCount", { count: formatNumber(failed, language) })}</span> : null}
        <button type="button" className="icon-button" aria-expanded={!collapsed} aria-label={t(collapsed ? "uploads.expand" : "uploads.collapse")} onClick={() => setCollapsed(!collapsed)}>
          {collapsed ? "▴" : "▾"}
        </button>
        {done > 0 ? (
          <button
            type="button"
            onClick={() => {
              clearFinished();
              setFolder(null);
            }}
          >
            {t("uploads.clearFinished")}
          </button>
        ) : null}
      </header>
      {destination ? (
        <p className={destination.warning ? "notice notice-warning" : "upload-destination"} data-tone={destination.warning ? "warning" : undefined}>
          {destination.text}
        </p>
      ) : null}
      {!collapsed ? (
        <ul className="upload-list">
          {items.map((item) => (
            <UploadRow key={item.id} item={item} onCancel={() => cancel(item.id)} onRetry={() => retry(item.id)} />
          ))}
        </ul>
      ) : null}
    </section>
  );
}

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { formatBytes, formatNumber } from "../format/numbers";
import { useTranslate } from "../i18n/LocaleProvider";
import type { SyncBridge } from "../platform/bridges";
import {
  cacheLimitFromOption, cacheLimitOption, migrationPhase, NO_CACHE_LIMIT, STREAM_CACHE_LIMITS, streamingAvailability,
} from "./syncLogic";

export const streamingKey = ["sync-streaming"] as const;
export const overlaysKey = ["sync-overlays"] as const;

const IDLE_POLL_MS = 30_000;
const SWITCH_POLL_MS = 2000;

export function StreamingSection({ sync }: { sync: SyncBridge }) {
  const { t, i18n } = useTranslate();
  const queryClient = useQueryClient();
  const info = useQuery({
    queryKey: streamingKey,
    queryFn: () => sync.streaming(),
    refetchInterval: (query) => (migrationPhase(query.state.data?.migrating) === "idle" ? IDLE_POLL_MS : SWITCH_POLL_MS),
  });
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const [cacheFailed, setCacheFailed] = useState(false);
  if (!info.data) return null;

  const current = info.data;
  const availability = streamingAvailability(current);
  const phase = migrationPhase(current.migrating);
  const shownOn = phase === "idle" ? current.enabled : phase === "toStreaming";

  const send = async (enabled: boolean, keepCopy: boolean) => {
    setAsking(false);
    setBusy(true);
    setFailed(false);
    try {
      await sync.setStreaming(enabled, keepCopy);
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
      void queryClient.invalidateQueries({ queryKey: streamingKey });
    }
  };

  const chooseLimit = async (option: string) => {
    setBusy(true);
    setCacheFailed(false);
    try {
      await sync.setStreamCache(cacheLimitFromOption(option));
    } catch {
      setCacheFailed(true);
    } finally {
      setBusy(false);
      void queryClient.invalidateQueries({ queryKey: streamingKey });
    }
  };

  return (
    <section className="card" aria-labelledby="sync-streaming-title" data-phase={phase}>
      <h2 id="sync-streaming-title">{t("syncStreaming.title")}</h2>
      <label className="switch">
        <input
          type="checkbox" role="switch" name="streaming" checked={shownOn}
          disabled={busy || availability !== "available" || phase !== "idle"}
          onChange={(event) => {
            if (event.target.checked) setAsking(true);
            else void send(false, true);
          }}
        />
        <span>{t("syncStreaming.switch")}</span>
      </label>
      {availability !== "available" && <p className="hint">{t(`syncStreaming.${availability}`)}</p>}
      {failed && <div role="alert" className="notice notice-danger" data-tone="danger">{t("syncStreaming.changeFailed")}</div>}
      {asking && (
        <div role="group" className="question-panel" aria-labelledby="sync-streaming-question">
          <strong id="sync-streaming-question">{t("syncStreaming.question.title")}</strong>
          <p>{t("syncStreaming.question.body")}</p>
          <button type="button" onClick={() => void send(true, true)}>{t("syncStreaming.question.keep")}</button>
          <button type="button" onClick={() => void send(true, false)}>{t("syncStreaming.question.trash")}</button>
          <button type="button" onClick={() => setAsking(false)}>{t("syncStreaming.question.cancel")}</button>
        </div>
      )}
      {phase !== "idle" && (
        <div role="status" className="notice notice-info" data-tone="info">
          {t(phase === "toStreaming" ? "syncStreaming.switching.toStreaming" : "syncStreaming.switching.toMirror", {
            number: formatNumber(current.waiting ?? 0, i18n.language),
          })}
        </div>
      )}
      {current.enabled && phase === "idle" && (
        <div className="stream-cache">
          <p>{t("syncStreaming.where")}</p>
          <label className="field">
            <span>{t("syncStreaming.cacheLimit")}</span>
            <select
              name="cacheLimit" value={cacheLimitOption(current.cacheLimit)} disabled={busy}
              onChange={(event) => void chooseLimit(event.target.value)}
            >
              {cacheLimitOption(current.cacheLimit) === "" && <option value="" disabled hidden />}
              <option value={NO_CACHE_LIMIT}>{t("syncStreaming.noLimit")}</option>
              {STREAM_CACHE_LIMITS.map((bytes) => (
                <option key={bytes} value={String(bytes)}>{formatBytes(bytes, i18n.language)}</option>
              ))}
            </select>
          </label>
          <span>{t("syncStreaming.downloadedNow", { size: formatBytes(current.cacheBytes ?? 0, i18n.language) })}</span>
          {cacheFailed && <div role="alert" className="notice notice-danger" data-tone="danger">{t("syncStreaming.changeFailed")}</div>}
        </div>
      )}
    </section>
  );
}

export function OverlaySection({ sync }: { sync: SyncBridge }) {
  const { t } = useTranslate();
  const queryClient = useQueryClient();
  const setting = useQuery({ queryKey: overlaysKey, queryFn: () => sync.overlays() });
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  if (!setting.data?.supported) return null;
  const change = async (enabled: boolean) => {
    setBusy(true);
    setFailed(false);
    try {
      await sync.setOverlays(enabled);
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
      void queryClient.invalidateQueries({ queryKey: overlaysKey });
    }
  };
  return (
    <section className="card" aria-label={t("syncOverlays.switch")}>
      <label className="switch">
        <input
          type="checkbox" role="switch" name="overlays" checked={setting.data.enabled} disabled={busy}
          onChange={(event) => void change(event.target.checked)}
        />
        <span>{t("syncOverlays.switch")}</span>
      </label>
      <p className="hint">{t("syncOverlays.description")}</p>
      {setting.data.enabled && <p className="hint">{t("syncOverlays.hint")}</p>}
      {failed && <div role="alert" className="notice notice-danger" data-tone="danger">{t("syncOverlays.failed")}</div>}
    </section>
  );
}

import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { formatBytes, formatNumber } from "../format/numbers";

// A modal that is open while it is rendered; Escape is the same as its "Cancel".
function Modal({ titleId, onCancel, className, children }: { titleId: string; onCancel: () => void; className: string; children: ReactNode }) {
  const dialog = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const element = dialog.current;
    if (element && !element.open) {
      if (typeof element.showModal === "function") element.showModal();
      else element.setAttribute("open", "");
    }
  }, []);
  return (
    <dialog
      ref={dialog}
      className={`dialog ${className}`}
      aria-labelledby={titleId}
      onCancel={(event) => {
        event.preventDefault();
        onCancel();
      }}
    >
      {children}
    </dialog>
  );
}

export function SpaceGuardDialog({ needs, free, onCancel, onConfirm }: { needs: number; free: number; onCancel: () => void; onConfirm: () => void }) {
  const { t, i18n } = useTranslation();
  const titleId = useId();
  return (
    <Modal titleId={titleId} onCancel={onCancel} className="space-guard-dialog">
      <h2 id={titleId}>{t("chooseSync.space.title")}</h2>
      <p>{t("chooseSync.space.text", { needs: formatBytes(needs, i18n.language), free: formatBytes(free, i18n.language) })}</p>
      <div className="dialog-actions">
        <button type="button" onClick={onCancel}>
          {t("chooseSync.cancel")}
        </button>
        <button type="button" className="danger" onClick={onConfirm}>
          {t("chooseSync.space.applyAnyway")}
        </button>
      </div>
    </Modal>
  );
}

export function DriveOffDialog(props: {
  name: string;
  frees: number;
  pending: number;
  busy: boolean;
  onCancel: () => void;
  onStop: (keep: boolean) => void;
}) {
  const { name, frees, pending, busy, onCancel, onStop } = props;
  const { t, i18n } = useTranslation();
  const titleId = useId();
  const [keep, setKeep] = useState(true);
  return (
    <Modal titleId={titleId} onCancel={onCancel} className="drive-off-dialog">
      <h2 id={titleId}>{t("chooseSync.driveOff.title", { name })}</h2>
      <p>{t("chooseSync.driveOff.text")}</p>
      <fieldset className="choices">
        <label>
          <input type="radio" name="drive-off" checked={keep} onChange={() => setKeep(true)} />
          <span>{t("chooseSync.driveOff.keep")}</span>
          <small>{t("chooseSync.driveOff.keepHint")}</small>
        </label>
        <label>
          <input type="radio" name="drive-off" checked={!keep} onChange={() => setKeep(false)} />
          <span>{t("chooseSync.driveOff.remove")}</span>
          <small>{t("chooseSync.driveOff.removeHint", { size: formatBytes(frees, i18n.language) })}</small>
        </label>
      </fieldset>
      {pending > 0 && <p className="info">{t("chooseSync.driveOff.pending", { count: formatNumber(pending, i18n.language) })}</p>}
      <div className="dialog-actions">
        <button type="button" onClick={onCancel}>
          {t("chooseSync.cancel")}
        </button>
        <button type="button" className={keep ? "primary" : "danger"} disabled={busy} onClick={() => onStop(keep)}>
          {t("chooseSync.driveOff.stop")}
        </button>
      </div>
    </Modal>
  );
}

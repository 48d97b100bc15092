import { useState } from "react";
import { useTranslation } from "react-i18next";
import { formatBytes, formatNumber } from "../format/numbers";
import type { DriveSetting } from "../platform/records";
import { FolderList } from "./FolderList";
import { syncedBytes, type FolderTree } from "./folderTree";
import type { TreeStore } from "./data";

export interface DriveRowProps {
  drive: DriveSetting;
  store: TreeStore;
  tree: FolderTree;
  selection: ReadonlySet<string>;
  isNew: boolean;
  setupMode: boolean;
  busy: boolean;
  onToggleFolder: (namespaceId: string, folderId: string) => void;
  onSwitch: (drive: DriveSetting, enabled: boolean) => void;
}

export function useDriveName(drive: DriveSetting): string {
  const { t } = useTranslation();
  return drive.kind === "personal" ? t("chooseSync.myFiles") : (drive.driveName ?? "");
}

export function DriveRow(props: DriveRowProps) {
  const { drive, store, tree, selection, isNew, setupMode, busy, onToggleFolder, onSwitch } = props;
  const { t, i18n } = useTranslation();
  const [open, setOpen] = useState(false);
  const name = useDriveName(drive);
  const expandable = drive.enabled || setupMode;
  const shown = open && expandable;
  const state = drive.removing
    ? t("chooseSync.state.removing")
    : drive.enabled
      ? t("chooseSync.state.syncing")
      : drive.kept
        ? t("chooseSync.state.kept")
        : t("chooseSync.state.notSynced");
  const synced = syncedBytes(tree, selection);
  return (
    <li className="drive-row" data-namespace={drive.namespaceId}>
      <div className="drive-line">
        <button
          type="button"
          className="expand"
          disabled={!expandable}
          aria-expanded={shown}
          aria-label={t(shown ? "chooseSync.hideFolders" : "chooseSync.showFolders", { name })}
          onClick={() => setOpen(!open)}
        >
          {shown ? "▾" : "▸"}
        </button>
        <div className="drive-text">
          <span className="drive-name">
            {name}
            {isNew && <span className="chip">{t("chooseSync.newChip")}</span>}
          </span>
          <span className="drive-detail">
            {tree.size === null ? t("chooseSync.measuring") : formatBytes(tree.size, i18n.language)}
            {" · "}
            {state}
            {drive.enabled && selection.size > 0 && (
              <>
                {" · "}
                {t("chooseSync.leftOut", { count: formatNumber(selection.size, i18n.language) })}
              </>
            )}
          </span>
        </div>
        {expandable && selection.size > 0 && synced !== null && (
          <span className="drive-synced">{t("chooseSync.willSync", { size: formatBytes(synced, i18n.language) })}</span>
        )}
        <label className="switch">
          <input
            type="checkbox"
            role="switch"
            aria-label={t("chooseSync.driveSwitch", { name })}
            checked={drive.enabled}
            disabled={busy}
            onChange={(event) => onSwitch(drive, event.target.checked)}
          />
        </label>
      </div>
      {shown && (
        <FolderList
          store={store}
          namespaceId={drive.namespaceId}
          parentId={drive.namespaceId}
          level={1}
          tree={tree}
          selection={selection}
          onToggle={(folderId) => onToggleFolder(drive.namespaceId, folderId)}
          disabled={busy}
        />
      )}
    </li>
  );
}

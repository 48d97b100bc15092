import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { formatBytes } from "../format/numbers";
import { folderState, type FolderState, type FolderTree } from "./folderTree";
import { useFolderListing, type TreeStore } from "./data";

export const LEVEL_INDENT_PX = 20;

interface FolderListProps {
  store: TreeStore;
  namespaceId: string;
  parentId: string;
  level: number;
  tree: FolderTree;
  selection: ReadonlySet<string>;
  onToggle: (folderId: string) => void;
  disabled: boolean;
}

export function FolderList(props: FolderListProps) {
  const { store, namespaceId, parentId, level } = props;
  const { t } = useTranslation();
  const listing = useFolderListing(store, namespaceId, parentId, false);
  const indent = { paddingInlineStart: `${level * LEVEL_INDENT_PX}px` };
  if (listing.isPending) return <div className="skeleton folder-skeleton" style={indent} aria-busy="true" />;
  if (listing.isError && !listing.data) {
    return (
      <div className="folder-list-failure" style={indent}>
        <span>{t("chooseSync.loadFailed")}</span>{" "}
        <button type="button" onClick={() => void listing.refetch()}>
          {t("chooseSync.tryAgain")}
        </button>
      </div>
    );
  }
  const folders = listing.data?.pages.flatMap((page) => page.folders ?? []) ?? [];
  return (
    <ul className="folder-list" data-parent={parentId}>
      {folders.length === 0 && (
        <li className="folder-empty" style={indent}>
          {t("chooseSync.noFolders")}
        </li>
      )}
      {folders.map((folder) => (
        <FolderRow key={folder.id} {...props} folder={folder} />
      ))}
      {listing.hasNextPage && (
        <li style={indent}>
          <button type="button" disabled={listing.isFetchingNextPage} onClick={() => void listing.fetchNextPage()}>
            {t("chooseSync.showMore")}
          </button>
        </li>
      )}
    </ul>
  );
}

function FolderRow(props: FolderListProps & { folder: { id: string; name: string; size: number; hasFolders: boolean } }) {
  const { folder, tree, selection, onToggle, level, disabled } = props;
  const { t, i18n } = useTranslation();
  const [open, setOpen] = useState(false);
  const state = folderState(tree, selection, folder.id);
  const label = t(open ? "chooseSync.hideFolders" : "chooseSync.showFolders", { name: folder.name });
  return (
    <li className="folder-row" data-folder={folder.id}>
      <div className="folder-line" style={{ paddingInlineStart: `${level * LEVEL_INDENT_PX}px` }}>
        {folder.hasFolders ? (
          <button type="button" className="expand" aria-expanded={open} aria-label={label} onClick={() => setOpen(!open)}>
            {open ? "▾" : "▸"}
          </button>
        ) : (
          <span className="expand-space" />
        )}
        <TriStateBox
          state={state}
          label={t("chooseSync.syncFolder", { name: folder.name })}
          disabled={disabled}
          onChange={() => onToggle(folder.id)}
        />
        <span className="folder-name">{folder.name}</span>
        <span className="folder-size">{formatBytes(folder.size, i18n.language)}</span>
      </div>
      {open && <FolderList {...props} parentId={folder.id} level={level + 1} />}
    </li>
  );
}

function TriStateBox({ state, label, disabled, onChange }: { state: FolderState; label: string; disabled: boolean; onChange: () => void }) {
  const box = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (box.current) box.current.indeterminate = state === "partial";
  }, [state]);
  return (
    <input
      ref={box}
      type="checkbox"
      aria-label={label}
      aria-checked={state === "partial" ? "mixed" : state === "on"}
      checked={state === "on"}
      disabled={disabled}
      onChange={onChange}
    />
  );
}

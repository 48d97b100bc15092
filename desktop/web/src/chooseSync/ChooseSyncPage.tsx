import { useQueries, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { formatBytes } from "../format/numbers";
import { useDriveApp } from "../platform/config";
import type { SyncBridge } from "../platform/bridges";
import type { DriveSetting } from "../platform/records";
import type { Route } from "../routes/route";
import { ACTION_SOURCES, createActionRunner } from "./actions";
import {
  chooseSyncKeys, driveSignature, readExclusions, refreshNativeRecords, useDrives, useFolderListing, useFreeSpace,
  useLiveSyncStatus, useNoticeIds, useStableStore, useTreeVersion, type SavedExclusion, type TreeStore,
} from "./data";
import { DriveOffDialog, SpaceGuardDialog } from "./dialogs";
import { DriveRow } from "./DriveRow";
import {
  exceedsFreeSpace, exclusionChange, registerAncestry, sumChanges, syncedBytes, toggleFolder, type FolderTree, type SpaceChange,
} from "./folderTree";
import { groupDrives, sameSet } from "./groups";
import "./chooseSync.css";

export function ChooseSyncPage(_props: { route: Route }) {
  const { sync } = useDriveApp();
  const { t } = useTranslation();
  // A plain browser has no native side to hand the choice to.
  if (!sync || typeof sync.drives !== "function") {
    return (
      <section className="choose-sync">
        <header className="page-head" data-route="chooseSync">
          <h1>{t("chooseSync.title")}</h1>
        </header>
        <p>{t("chooseSync.browserOnly")}</p>
      </section>
    );
  }
  return <ChooseSync sync={sync} />;
}

// Reads every page of one listing without showing it, so the drive's size and the sizes of its
// saved exclusions are known before anyone expands a folder.
function HiddenLoader({ store, namespaceId, parentId }: { store: TreeStore; namespaceId: string; parentId: string }) {
  useFolderListing(store, namespaceId, parentId, true);
  return null;
}

interface SpaceAsk {
  needs: number;
  free: number;
  action: () => void;
}

function ChooseSync({ sync }: { sync: SyncBridge }) {
  const { navigate, reportError } = useDriveApp();
  const { t, i18n } = useTranslation();
  const queryClient = useQueryClient();
  const status = useLiveSyncStatus(sync);
  const setupMode = status?.setupNeeded ?? false;
  const drivesQuery = useDrives(sync);
  const freeQuery = useFreeSpace(sync);
  const free = typeof freeQuery.data === "number" ? freeQuery.data : null;
  const noticeIds = useNoticeIds(sync);
  const store = useStableStore();
  useTreeVersion(store);

  // States change on screen as the native side works through a drive.
  const signature = driveSignature(status);
  const firstSignature = useRef(true);
  useEffect(() => {
    if (firstSignature.current) {
      firstSignature.current = false;
      return;
    }
    void queryClient.invalidateQueries({ queryKey: chooseSyncKeys.drives() });
  }, [signature, queryClient]);

  const drives = useMemo(() => drivesQuery.data?.drives ?? [], [drivesQuery.data]);
  const exclusionQueries = useQueries({
    queries: drives.map((drive) => ({
      queryKey: chooseSyncKeys.exclusions(drive.namespaceId),
      queryFn: async () => readExclusions(await sync.exclusions(drive.namespaceId)),
    })),
  });
  const saved = new Map<string, SavedExclusion[]>();
  drives.forEach((drive, index) => saved.set(drive.namespaceId, exclusionQueries[index]?.data ?? []));

  const [selections, setSelections] = useState<Map<string, Set<string>>>(new Map());
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const [savedBanner, setSavedBanner] = useState(false);
  const [spaceAsk, setSpaceAsk] = useState<SpaceAsk | null>(null);
  const [driveOff, setDriveOff] = useState<DriveSetting | null>(null);

  const runner = useMemo(
    () =>
      createActionRunner({
        setBusy,
        clearBanners: () => {
          setFailed(false);
          setSavedBanner(false);
        },
        showFailure: () => setFailed(true),
        refresh: () => refreshNativeRecords(queryClient),
        reportError,
      }),
    [queryClient, reportError],
  );

  const treeOf = (namespaceId: string): FolderTree => registerAncestry(store.tree(namespaceId), saved.get(namespaceId) ?? []);
  const savedSet = (namespaceId: string) => new Set((saved.get(namespaceId) ?? []).map((item) => item.id));
  const selectionOf = (namespaceId: string): Set<string> => selections.get(namespaceId) ?? savedSet(namespaceId);
  const isChanged = (namespaceId: string) => {
    const own = selections.get(namespaceId);
    return own !== undefined && !sameSet(own, savedSet(namespaceId));
  };
  const changedDrives = drives.filter((drive) => isChanged(drive.namespaceId));
  const change: SpaceChange = sumChanges(
    changedDrives
      .filter((drive) => drive.enabled || setupMode)
      .map((drive) => exclusionChange(treeOf(drive.namespaceId), savedSet(drive.namespaceId), selectionOf(drive.namespaceId))),
  );
  const anyChanged = changedDrives.length > 0;

  // Asks first when an action would need more than the free space.
  const guarded = (needs: number, action: () => void) => {
    if (exceedsFreeSpace({ needs }, free)) setSpaceAsk({ needs, free: free ?? 0, action });
    else action();
  };

  const writeExclusions = async () => {
    for (const drive of changedDrives) await sync.setExclusions(drive.namespaceId, [...selectionOf(drive.namespaceId)]);
  };

  const apply = () =>
    void runner.run(
      ACTION_SOURCES.apply,
      async () => {
        await writeExclusions();
        setSelections(new Map());
      },
      () => setSavedBanner(true),
    );

  const startSyncing = () =>
    void runner.run(
      ACTION_SOURCES.setup,
      async () => {
        await writeExclusions();
        await sync.finishSetup();
      },
      () => navigate({ name: "sync" }),
    );

  const notNow = () =>
    void runner.run(
      ACTION_SOURCES.later,
      async () => {
        setSelections(new Map());
        for (const drive of drives) if (drive.enabled) await sync.setDrive(drive.namespaceId, false, { keep: true });
        await sync.finishSetup();
      },
      () => navigate({ name: "home" }),
    );

  const turnOn = (drive: DriveSetting) => {
    const selection = selectionOf(drive.namespaceId);
    const needs = syncedBytes(treeOf(drive.namespaceId), selection) ?? 0;
    guarded(needs, () =>
      void runner.run(
        ACTION_SOURCES.driveOn,
        () => sync.setDrive(drive.namespaceId, true, { exclusions: [...selection] }),
        () =>
          setSelections((current) => {
            const next = new Map(current);
            next.delete(drive.namespaceId);
            return next;
          }),
      ),
    );
  };

  const turnOff = (drive: DriveSetting, keep: boolean) =>
    runner.run(ACTION_SOURCES.driveOff, () => sync.setDrive(drive.namespaceId, false, { keep }));

  const onSwitch = (drive: DriveSetting, enabled: boolean) => {
    if (runner.isRunning()) return;
    if (enabled) turnOn(drive);
    else if (setupMode) void turnOff(drive, true);
    else setDriveOff(drive);
  };

  const onToggleFolder = (namespaceId: string, folderId: string) => {
    const next = toggleFolder(treeOf(namespaceId), selectionOf(namespaceId), folderId);
    setSelections((current) => new Map(current).set(namespaceId, next));
  };

  const setNewTeamDrives = (enabled: boolean) =>
    void runner.run(ACTION_SOURCES.newTeamDrives, () => sync.setNewTeamDrives(enabled));

  const heading = (
    <header className="page-head" data-route="chooseSync">
      <h1>{t("chooseSync.title")}</h1>
    </header>
  );
  if (drivesQuery.isPending) {
    return (
      <section className="choose-sync">
        {heading}
        <div className="skeleton" aria-busy="true" />
      </section>
    );
  }
  if (drivesQuery.isError && !drivesQuery.data) {
    return (
      <section className="choose-sync">
        {heading}
        <p role="alert">
          {t("chooseSync.loadFailed")}{" "}
          <button type="button" onClick={() => void drivesQuery.refetch()}>
            {t("chooseSync.tryAgain")}
          </button>
        </p>
      </section>
    );
  }

  const groups = groupDrives(drives, i18n.language);
  const driveOffName = driveOff ? (driveOff.kind === "personal" ? t("chooseSync.myFiles") : (driveOff.driveName ?? "")) : "";
  const sizeText = (bytes: number) => formatBytes(bytes, i18n.language);
  return (
    <section className="choose-sync">
      {heading}
      {drives.flatMap((drive) => [
        <HiddenLoader key={`root:${drive.namespaceId}`} store={store} namespaceId={drive.namespaceId} parentId={drive.namespaceId} />,
        ...[...new Set((saved.get(drive.namespaceId) ?? []).map((item) => item.path.at(-1) ?? drive.namespaceId))]
          .filter((parent) => parent !== drive.namespaceId)
          .map((parent) => <HiddenLoader key={`${drive.namespaceId}:${parent}`} store={store} namespaceId={drive.namespaceId} parentId={parent} />),
      ])}
      {setupMode && (
        <div className="banner info" role="status">
          <strong>{t("chooseSync.setup.title")}</strong>
          <p>{t("chooseSync.setup.text")}</p>
        </div>
      )}
      <div className="card">
        <label className="switch-line">
          <input
            type="checkbox"
            role="switch"
            checked={drivesQuery.data?.syncNewTeamDrives !== false}
            disabled={busy}
            onChange={(event) => setNewTeamDrives(event.target.checked)}
          />
          <span>{t("chooseSync.newTeamDrives")}</span>
        </label>
        <p className="hint">{t("chooseSync.newTeamDrivesHint")}</p>
        <p className="free-space">{free !== null ? t("chooseSync.free", { size: sizeText(free) }) : t("chooseSync.freeUnknown")}</p>
      </div>
      {drives.length === 0 ? (
        <div className="empty">
          <strong>{t("chooseSync.empty.title")}</strong>
          <p>{t("chooseSync.empty.text")}</p>
        </div>
      ) : (
        groups.map((group) => (
          <div className="card drive-group" key={group.key}>
            <h2>{group.name}</h2>
            <ul className="drive-list">
              {group.drives.map((drive) => (
                <DriveRow
                  key={drive.namespaceId}
                  drive={drive}
                  store={store}
                  tree={treeOf(drive.namespaceId)}
                  selection={selectionOf(drive.namespaceId)}
                  isNew={noticeIds.has(drive.namespaceId)}
                  setupMode={setupMode}
                  busy={busy}
                  onToggleFolder={onToggleFolder}
                  onSwitch={onSwitch}
                />
              ))}
            </ul>
          </div>
        ))
      )}
      {failed && (
        <div className="banner danger" role="alert">
          {t("chooseSync.saveFailed")}
        </div>
      )}
      {savedBanner && (
        <div className="banner success" role="status">
          {t("chooseSync.saved")}
        </div>
      )}
      {(anyChanged || setupMode) && (
        <ChangeBar
          change={change}
          free={free}
          changed={anyChanged}
          setupMode={setupMode}
          busy={busy}
          onDiscard={() => setSelections(new Map())}
          onNotNow={notNow}
          onStart={() => guarded(change.needs, startSyncing)}
          onApply={() => guarded(change.needs, apply)}
        />
      )}
      {spaceAsk && (
        <SpaceGuardDialog
          needs={spaceAsk.needs}
          free={spaceAsk.free}
          onCancel={() => setSpaceAsk(null)}
          onConfirm={() => {
            const { action } = spaceAsk;
            setSpaceAsk(null);
            action();
          }}
        />
      )}
      {driveOff && (
        <DriveOffDialog
          name={driveOffName}
          frees={syncedBytes(treeOf(driveOff.namespaceId), savedSet(driveOff.namespaceId)) ?? 0}
          pending={driveOff.pending}
          busy={busy}
          onCancel={() => setDriveOff(null)}
          onStop={(keep) => {
            const drive = driveOff;
            setDriveOff(null);
            void turnOff(drive, keep);
          }}
        />
      )}
    </section>
  );
}

interface ChangeBarProps {
  change: SpaceChange;
  free: number | null;
  changed: boolean;
  setupMode: boolean;
  busy: boolean;
  onDiscard: () => void;
  onNotNow: () => void;
  onStart: () => void;
  onApply: () => void;
}

export function ChangeBar({ change, free, changed, setupMode, busy, onDiscard, onNotNow, onStart, onApply }: ChangeBarProps) {
  const { t, i18n } = useTranslation();
  const size = (bytes: number) => formatBytes(bytes, i18n.language);
  const tooBig = free !== null && exceedsFreeSpace(change, free);
  const summary =
    change.needs > 0
      ? t("chooseSync.bar.needs", { size: size(change.needs) })
      : change.frees > 0
        ? t("chooseSync.bar.frees", { size: size(change.frees) })
        : t("chooseSync.bar.noChanges");
  return (
    <div className="change-bar" role="region" aria-label={t("chooseSync.title")}>
      {tooBig && (
        <div className="banner warning" role="alert">
          <strong>{t("chooseSync.space.title")}</strong>
          <p>{t("chooseSync.space.text", { needs: size(change.needs), free: size(free) })}</p>
        </div>
      )}
      <p className="change-summary">
        <span>{summary}</span>
        {free !== null && <span>{t("chooseSync.free", { size: size(free) })}</span>}
      </p>
      <div className="change-actions">
        {changed && (
          <button type="button" disabled={busy} onClick={onDiscard}>
            {t("chooseSync.bar.discard")}
          </button>
        )}
        {setupMode ? (
          <>
            <button type="button" disabled={busy} onClick={onNotNow}>
              {t("chooseSync.bar.notNow")}
            </button>
            <button type="button" className="primary" disabled={busy} onClick={onStart}>
              {busy ? t("chooseSync.bar.starting") : t("chooseSync.bar.start")}
            </button>
          </>
        ) : (
          <button type="button" className="primary" disabled={busy || !changed} onClick={onApply}>
            {t("chooseSync.bar.apply")}
          </button>
        )}
      </div>
    </div>
  );
}

import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { ErrorNotice } from "../api/ErrorNotice";
import { DateTimeText, useDateFormatter } from "../format/DateTimeProvider";
import { formatBytes } from "../format/numbers";
import { useTranslate } from "../i18n/LocaleProvider";
import { useDriveApp } from "../platform/config";
import { RouteLink } from "../routes/RouteLink";
import {
  conflictsKey, resolveConflict, useConflicts, useCurrentDrive, type Conflict, type ConflictChoice, type ConflictNode,
} from "./conflictsQuery";

const CHOICE_KEYS: Record<ConflictChoice, { title: string; body: string; done: string }> = {
  keep_mine: { title: "pages.conflicts.confirm.keepMineTitle", body: "pages.conflicts.confirm.keepMineBody", done: "pages.conflicts.done.keepMine" },
  keep_theirs: { title: "pages.conflicts.confirm.keepTheirsTitle", body: "pages.conflicts.confirm.keepTheirsBody", done: "pages.conflicts.done.keepTheirs" },
  keep_both: { title: "pages.conflicts.confirm.keepBothTitle", body: "pages.conflicts.confirm.keepBothBody", done: "pages.conflicts.done.keepBoth" },
};

// What the rest of the client may show differently once a conflict is settled.
const STALE_AFTER_RESOLVE = [["children"], ["trash"], ["search"], ["versions"], ["namespaces"], ["organizations"]] as const;

function Skeleton() {
  return <div className="skeleton" aria-busy="true" data-testid="skeleton" />;
}

function NodePanel({ title, node, namespaceId, missingText }: { title: string; node: ConflictNode | null; namespaceId: string; missingText?: string }) {
  const { t, i18n } = useTranslate();
  const formatter = useDateFormatter();
  const at = node?.updatedAt ? new Date(node.updatedAt) : null;
  const modified = at && !Number.isNaN(at.getTime()) ? formatter.dateTime(at) : null;
  return (
    <div className="conflict-panel">
      <strong>{title}</strong>
      {node ? (
        <>
          <bdi className="node-name">{node.name}</bdi>
          {typeof node.revision?.size === "number" && <span>{formatBytes(node.revision.size, i18n.language)}</span>}
          {modified && <span>{t("pages.conflicts.modified", { date: modified })}</span>}
          {node.parentId && (
            <RouteLink route={{ name: "files", nodeId: node.parentId, select: node.id, drive: namespaceId }}>
              {t("pages.conflicts.showInFolder")}
            </RouteLink>
          )}
        </>
      ) : (
        <p>{missingText}</p>
      )}
    </div>
  );
}

function ConfirmDialog({
  conflict, choice, device, namespaceId, onClose, onDone,
}: {
  conflict: Conflict;
  choice: ConflictChoice;
  device: string;
  namespaceId: string;
  onClose: () => void;
  onDone: (choice: ConflictChoice) => void;
}) {
  const { t } = useTranslate();
  const { api } = useDriveApp();
  const queryClient = useQueryClient();
  const mutation = useMutation({
    mutationFn: () => resolveConflict(api, namespaceId, conflict.id, choice),
    onSuccess: () => {
      queryClient.setQueryData<Conflict[]>(conflictsKey(namespaceId), (list) => list?.filter((item) => item.id !== conflict.id));
      void queryClient.invalidateQueries({ queryKey: conflictsKey(namespaceId) });
      for (const key of STALE_AFTER_RESOLVE) void queryClient.invalidateQueries({ queryKey: [...key] });
      onDone(choice);
    },
  });
  const copy = conflict.copy.name ?? "";
  const values = { device, copy, original: conflict.original?.name ?? copy };
  return (
    <div role="dialog" aria-modal="true" aria-labelledby="conflict-confirm-title" className="dialog">
      <h2 id="conflict-confirm-title">{t(CHOICE_KEYS[choice].title, values)}</h2>
      <p>{t(CHOICE_KEYS[choice].body, values)}</p>
      <ErrorNotice error={mutation.error} />
      <div className="actions">
        <button type="button" onClick={onClose} disabled={mutation.isPending}>{t("pages.conflicts.cancel")}</button>
        <button type="button" onClick={() => mutation.mutate()} disabled={mutation.isPending}>
          {mutation.isPending ? t("pages.conflicts.saving") : t("pages.conflicts.confirmButton")}
        </button>
      </div>
    </div>
  );
}

function ConflictCard({ conflict, namespaceId, onDone }: { conflict: Conflict; namespaceId: string; onDone: (choice: ConflictChoice) => void }) {
  const { t } = useTranslate();
  const [choice, setChoice] = useState<ConflictChoice | null>(null);
  const device = conflict.device?.name || t("pages.conflicts.anotherDevice");
  const by = conflict.createdBy?.displayName;
  const gone = conflict.original === null || conflict.original === undefined;
  return (
    <li className="card conflict-card" data-conflict={conflict.id}>
      <span className="chip" data-tone="warning">
        {t(conflict.reason === "name" ? "pages.conflicts.reasons.name" : "pages.conflicts.reasons.edit")}
      </span>
      <p>
        {by ? t("pages.conflicts.madeOnBy", { device, name: by }) : t("pages.conflicts.madeOn", { device })}
        {conflict.createdAt && <> <DateTimeText value={conflict.createdAt} /></>}
      </p>
      <div className="conflict-panels">
        <NodePanel title={t("pages.conflicts.inDrive")} node={conflict.original ?? null} namespaceId={namespaceId} missingText={t("pages.conflicts.originalGone")} />
        <NodePanel title={t("pages.conflicts.fromDevice", { device })} node={conflict.copy} namespaceId={namespaceId} />
      </div>
      <div className="actions">
        <button type="button" onClick={() => setChoice("keep_both")}>{t("pages.conflicts.keepBoth")}</button>
        <button type="button" disabled={gone} onClick={() => setChoice("keep_theirs")}>{t("pages.conflicts.keepTheirs")}</button>
        <button type="button" disabled={gone} onClick={() => setChoice("keep_mine")}>{t("pages.conflicts.keepMine", { device })}</button>
      </div>
      {choice && (
        <ConfirmDialog
          conflict={conflict} choice={choice} device={device} namespaceId={namespaceId}
          onClose={() => setChoice(null)}
          onDone={(done) => {
            setChoice(null);
            onDone(done);
          }}
        />
      )}
    </li>
  );
}

export function ConflictsPage() {
  const { t } = useTranslate();
  const drive = useCurrentDrive();
  const namespaceId = drive.namespace?.id;
  const conflicts = useConflicts(namespaceId);
  const [done, setDone] = useState<ConflictChoice | null>(null);

  let body: React.ReactNode;
  if (drive.isPending) body = <Skeleton />;
  else if (!namespaceId) {
    body = (
      <div role="alert" className="notice notice-danger" data-tone="danger">
        <span className="notice-title">{t("errors.network")}</span>
        <button type="button" onClick={() => void drive.refetch()}>{t("errors.retry")}</button>
      </div>
    );
  } else if (conflicts.isPending) body = <Skeleton />;
  else if (conflicts.isError) {
    body = (
      <>
        <ErrorNotice error={conflicts.error} />
        <button type="button" onClick={() => void conflicts.refetch()}>{t("errors.retry")}</button>
      </>
    );
  } else if (conflicts.data.length === 0) {
    body = (
      <div className="empty">
        <strong>{t("pages.conflicts.emptyTitle")}</strong>
        <p>{t("pages.conflicts.emptyBody")}</p>
      </div>
    );
  } else {
    body = (
      <ul className="conflict-list">
        {conflicts.data.map((conflict) => (
          <ConflictCard key={conflict.id} conflict={conflict} namespaceId={namespaceId} onDone={setDone} />
        ))}
      </ul>
    );
  }

  return (
    <div className="page conflicts-page">
      <header className="page-head" data-route="conflicts">
        <h1>{t("nav.conflicts")}</h1>
      </header>
      {done && (
        <div role="status" className="notice notice-success" data-tone="success">{t(CHOICE_KEYS[done].done)}</div>
      )}
      {body}
    </div>
  );
}

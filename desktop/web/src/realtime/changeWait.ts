// The open drive follows remote changes through a long poll on its change feed. One tab asks;
// every tab invalidates its cached listings when the drive's cursor moves past the one it knows.
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import type { DriveApi } from "../api/client";
import { fileKeys, organizationKeys, otherKeys } from "../api/queryKeys";
import { useApi } from "../api/apiContext";
import { abortableWait } from "../upload/uploadFile";
import { changesChannel, runAsLeader, type LeaderPlatform } from "./leader";

export const WAIT_SECONDS = 55;
export const WAIT_BACKOFF_FIRST = 1000;
export const WAIT_BACKOFF_LIMIT = 30000;

export type ChangeWaitOptions = {
  api: DriveApi;
  queryClient: Pick<QueryClient, "invalidateQueries">;
  namespaceId: string;
  /** The drive's cursor when it became the current drive. */
  cursor: number;
  signal: AbortSignal;
  platform?: LeaderPlatform;
  onLeader?: (leading: boolean) => void;
  /** The waits between failed requests; tests read them. */
  sleep?: (ms: number, signal: AbortSignal) => Promise<void>;
};

function invalidateDrive(queryClient: Pick<QueryClient, "invalidateQueries">, namespaceId: string): void {
  for (const queryKey of [
    ["children", namespaceId],
    ["ancestors", namespaceId],
    fileKeys.trash(namespaceId),
    ["shares", namespaceId],
    fileKeys.namespaces(),
    otherKeys.home(),
    organizationKeys.all(),
  ]) {
    void queryClient.invalidateQueries({ queryKey });
  }
}

/** Takes part in the drive's change wait until the signal aborts. */
export function runDriveChangeWait(options: ChangeWaitOptions): Promise<void> {
  const { api, queryClient, namespaceId, signal } = options;
  const sleep = options.sleep ?? abortableWait;
  let known = options.cursor;
  let backoff = WAIT_BACKOFF_FIRST;
  const online = () => {
    backoff = WAIT_BACKOFF_FIRST;
  };
  globalThis.addEventListener?.("online", online);
  signal.addEventListener("abort", () => globalThis.removeEventListener?.("online", online), { once: true });

  return runAsLeader<number>(
    changesChannel(namespaceId),
    {
      async lead(publish, leaderSignal) {
        while (!leaderSignal.aborted) {
          let answer: { cursor?: unknown; changed?: unknown } | undefined;
          try {
            const { data, response } = await api.GET("/v1/namespaces/{namespaceId}/changes/wait", {
              params: { path: { namespaceId }, query: { cursor: String(known), timeoutSeconds: WAIT_SECONDS } },
              signal: leaderSignal,
            });
            if (response.ok && data !== undefined && data !== null) answer = data as typeof answer;
          } catch {
            // Counted as a failure below.
          }
          if (leaderSignal.aborted) return;
          if (!answer) {
            await sleep(backoff, leaderSignal).catch(() => undefined);
            backoff = Math.min(backoff * 2, WAIT_BACKOFF_LIMIT);
            continue;
          }
          backoff = WAIT_BACKOFF_FIRST;
          if (answer.changed === true && typeof answer.cursor === "number") publish(answer.cursor);
        }
      },
      receive(cursor) {
        if (typeof cursor !== "number" || !(cursor > known)) return;
        known = cursor;
        invalidateDrive(queryClient, namespaceId);
      },
      ...(options.onLeader ? { onLeader: options.onLeader } : {}),
    },
    signal,
    options.platform,
  );
}

/** Runs the change wait of the current drive while both the drive and its cursor are known. */
export function useDriveChangeWait(namespaceId: string | undefined, cursor: number | undefined): void {
  const api = useApi();
  const queryClient = useQueryClient();
  useEffect(() => {
    if (namespaceId === undefined || cursor === undefined) return;
    const controller = new AbortController();
    void runDriveChangeWait({ api, queryClient, namespaceId, cursor, signal: controller.signal });
    return () => controller.abort();
  }, [api, queryClient, namespaceId, cursor]);
}

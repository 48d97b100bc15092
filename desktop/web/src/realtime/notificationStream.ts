// The user's notifications arrive as a server-sent event stream, read with fetch so the typed
// client's middleware (token refresh, sign-out on a lost session) applies to it. One tab holds
// the stream; every tab refreshes its lists from the events the leader publishes.
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import type { DriveApi } from "../api/client";
import { notificationKeys, otherKeys } from "../api/queryKeys";
import { abortableWait } from "../upload/uploadFile";
import { parseEventStream, RecentIds, retryAfterDelay, streamBackoff, type StreamEvent } from "./eventStream";
import { NOTIFICATIONS_CHANNEL, runAsLeader, type LeaderPlatform } from "./leader";
import type { NotificationPayload } from "./notifications";

type Invalidator = Pick<QueryClient, "invalidateQueries">;

export function invalidateNotifications(queryClient: Invalidator): void {
  void queryClient.invalidateQueries({ queryKey: notificationKeys.all() });
}

export function invalidateForNotificationType(queryClient: Invalidator, type: unknown): void {
  if (type === "item_shared") {
    for (const queryKey of [otherKeys.home("shared"), otherKeys.sharedWithMe(), ["namespaces"]]) {
      void queryClient.invalidateQueries({ queryKey });
    }
  } else if (type === "team_drive_added") {
    void queryClient.invalidateQueries({ queryKey: ["namespaces"] });
    void queryClient.invalidateQueries({ predicate: (query) => query.queryKey[0] === "organizations" && query.queryKey[2] === "team-drives" });
  }
}

export function invalidateNodeActivity(queryClient: Invalidator, namespaceId: string, nodeId: string): void {
  void queryClient.invalidateQueries({ queryKey: otherKeys.nodeActivity(namespaceId, nodeId) });
  void queryClient.invalidateQueries({ queryKey: otherKeys.home("activity") });
}

function parsed(data: string): unknown {
  try {
    return JSON.parse(data) as unknown;
  } catch {
    return undefined;
  }
}

export type NotificationStreamOptions = {
  api: DriveApi;
  queryClient: Invalidator;
  /** Makes sure the access token is fresh before connecting; false when it cannot be. */
  ensureFresh: () => Promise<boolean>;
  /** Raises the native notification of a new payload; called in the leading tab only. */
  push?: ((payload: NotificationPayload) => void) | undefined;
  onConnected?: (connected: boolean) => void;
  onLeader?: (leading: boolean) => void;
  signal: AbortSignal;
  platform?: LeaderPlatform;
  sleep?: (ms: number, signal: AbortSignal) => Promise<void>;
};

type Outcome = "error" | "reauth" | "reconnect";

/**
 * The most text an unfinished event may hold. A stream that goes on without ever ending an event
 * is dropped as a failure rather than read into memory without end.
 */
export const UNFINISHED_EVENT_LIMIT = 1 << 20;

/** Takes part in the notification stream until the signal aborts. */
export function runNotificationStream(options: NotificationStreamOptions): Promise<void> {
  const { api, queryClient, signal } = options;
  const sleep = options.sleep ?? abortableWait;
  // Each run starts afresh: a duplicate after a restart may raise its notification again.
  const recent = new RecentIds(500);
  let lastEventId: string | undefined;
  let leading = false;
  let current = false;
  let failures = 0;
  const online = () => {
    failures = 0;
  };
  globalThis.addEventListener?.("online", online);
  signal.addEventListener("abort", () => globalThis.removeEventListener?.("online", online), { once: true });

  const receive = (message: StreamEvent) => {
    switch (message.event) {
      case "notification": {
        const payload = parsed(message.data);
        const record: NotificationPayload = typeof payload === "object" && payload !== null ? (payload as NotificationPayload) : {};
        if (message.id !== undefined) lastEventId = message.id;
        const fresh = typeof record.id !== "string" || recent.add(record.id);
        invalidateNotifications(queryClient);
        invalidateForNotificationType(queryClient, record.type);
        // Only a payload with an id can be found in the list the native notification is made from.
        if (fresh && leading && typeof record.id === "string") options.push?.(record);
        break;
      }
      case "comment": {
        const payload = parsed(message.data) as { namespaceId?: unknown; nodeId?: unknown } | undefined;
        if (typeof payload?.namespaceId === "string" && typeof payload.nodeId === "string") {
          invalidateNodeActivity(queryClient, payload.namespaceId, payload.nodeId);
        }
        break;
      }
      case "read":
      case "archived":
      case "resync":
      case "open":
        invalidateNotifications(queryClient);
        break;
      default:
        break;
    }
  };

  const lead = async (publish: (message: StreamEvent) => void, leaderSignal: AbortSignal, setState: (connected: boolean) => void) => {
    const connected = (value: boolean) => {
      current = value;
      options.onConnected?.(value);
      setState(value);
    };
    const wait = (ms: number) => sleep(ms, leaderSignal).catch(() => undefined);
    await wait(0);
    while (!leaderSignal.aborted) {
      let outcome: Outcome = "error";
      let fresh = false;
      try {
        fresh = await options.ensureFresh();
      } catch {
        fresh = false;
      }
      if (!fresh) {
        connected(false);
        await wait(streamBackoff(failures));
        failures += 1;
        continue;
      }
      let body: ReadableStream<Uint8Array> | null = null;
      try {
        const headers: Record<string, string> = { Accept: "text/event-stream" };
        if (lastEventId !== undefined) headers["Last-Event-ID"] = lastEventId;
        const { response } = await api.GET("/v1/notifications/stream", { headers, parseAs: "stream", signal: leaderSignal });
        if (!response.ok || !response.body) {
          connected(false);
          await response.body?.cancel().catch(() => undefined);
          let delay = streamBackoff(failures);
          if (response.status === 429) delay = Math.max(delay, retryAfterDelay(response.headers));
          failures += 1;
          await wait(delay);
          continue;
        }
        body = response.body;
        connected(true);
        failures = 0;
        publish({ event: "open", data: "" });
        const reader = body.getReader();
        const decoder = new TextDecoder();
        let buffer = "";
        let stop = false;
        while (!stop) {
          const { done, value } = await reader.read();
          if (done) break;
          buffer += decoder.decode(value, { stream: true });
          const { events, rest } = parseEventStream(buffer);
          buffer = rest;
          if (buffer.length > UNFINISHED_EVENT_LIMIT) throw new Error("an event without end");
          for (const event of events) {
            if (event.event === "reauth" || event.event === "reconnect") {
              outcome = event.event;
              stop = true;
            } else if (event.event === "session_ended") {
              outcome = "reconnect";
              stop = true;
              void queryClient.invalidateQueries();
            } else {
              publish(event);
            }
          }
        }
        await reader.cancel().catch(() => undefined);
      } catch {
        await body?.cancel().catch(() => undefined);
      }
      if (leaderSignal.aborted) break;
      connected(false);
      if (outcome === "reauth") continue;
      if (outcome === "reconnect") {
        await wait(1000);
        continue;
      }
      await wait(streamBackoff(failures));
      failures += 1;
    }
  };

  return runAsLeader<StreamEvent, boolean>(
    NOTIFICATIONS_CHANNEL,
    {
      lead,
      receive,
      state: () => current,
      onState: (connected) => options.onConnected?.(connected === true),
      onLeader: (value) => {
        leading = value;
        options.onLeader?.(value);
        if (!value) {
          current = false;
          options.onConnected?.(false);
        }
      },
    },
    signal,
    options.platform,
  );
}

export type StreamContext = {
  api: DriveApi;
  ensureFresh: () => Promise<boolean>;
  push?: ((payload: NotificationPayload) => void) | undefined;
};

/** Runs the notification stream while enabled; true while the leader's stream is open. */
export function useNotificationStream(enabled: boolean, context: StreamContext): boolean {
  const queryClient = useQueryClient();
  const [connected, setConnected] = useState(false);
  const { api, ensureFresh } = context;
  // The push changes with the language; reading the newest one keeps the stream (and the ids it
  // has seen) open across such a change.
  const push = useRef(context.push);
  push.current = context.push;
  useEffect(() => {
    if (!enabled) return;
    const controller = new AbortController();
    void runNotificationStream({
      api,
      queryClient,
      ensureFresh,
      push: (payload) => push.current?.(payload),
      onConnected: setConnected,
      signal: controller.signal,
    });
    return () => {
      controller.abort();
      setConnected(false);
    };
  }, [enabled, api, queryClient, ensureFresh]);
  return connected;
}

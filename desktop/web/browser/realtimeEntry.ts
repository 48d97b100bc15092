// What the realtime and download browser tests run in a page: the loops, the desktop push and the
// checked download, wired to a devservice with a bearer token, and what they did, for the test
// to read.
import { createTypedClient } from "../src/api/client";
import { downloadFile, fetchRevisionBlob } from "../src/download/download";
import { createDesktopBridge } from "../src/platform/bridges";
import { runDriveChangeWait } from "../src/realtime/changeWait";
import { runNotificationStream } from "../src/realtime/notificationStream";
import { describeNotification, pushDesktopNotification, type NotificationPreference } from "../src/realtime/notifications";
import { createWorkerChunker } from "../src/upload/chunker";
import { uploadFile } from "../src/upload/uploadFile";

export type Observed = {
  changeLeader: boolean;
  streamLeader: boolean;
  connected: boolean;
  invalidated: unknown[];
  cursorsAsked: string[];
  pushes: Promise<boolean>[];
};

export function connect(baseUrl: string, token: string) {
  const cursorsAsked: string[] = [];
  const api = createTypedClient({
    baseUrl,
    fetch: (request) => {
      const url = new URL(request.url);
      if (url.pathname.endsWith("/changes/wait")) cursorsAsked.push(url.searchParams.get("cursor") ?? "");
      const signed = new Request(request, { headers: new Headers(request.headers) });
      signed.headers.set("Authorization", "Bearer " + token);
      return fetch(signed);
    },
  });
  const observed: Observed = { changeLeader: false, streamLeader: false, connected: false, invalidated: [], cursorsAsked, pushes: [] };
  const queryClient = {
    invalidateQueries: async (filters?: { queryKey?: readonly unknown[] }) => {
      observed.invalidated.push(filters?.queryKey ?? "everything");
    },
  };
  const controller = new AbortController();
  const chunker = createWorkerChunker();
  return {
    api,
    observed,
    chunker,
    stop: () => controller.abort(),
    startChangeWait(namespaceId: string, cursor: number) {
      void runDriveChangeWait({
        api,
        queryClient,
        namespaceId,
        cursor,
        signal: controller.signal,
        onLeader: (leading) => {
          observed.changeLeader = leading;
        },
      });
    },
    startStream() {
      const desktop = createDesktopBridge({ reportError: () => undefined, reloadSession: async () => false });
      const preferences = async () => {
        const { data } = await api.GET("/v1/notification-preferences");
        return ((data as { types?: NotificationPreference[] } | undefined)?.types ?? []) as NotificationPreference[];
      };
      const t = (key: string, values: Record<string, string | number> = {}) => `${key} ${JSON.stringify(values)}`;
      void runNotificationStream({
        api,
        queryClient,
        ensureFresh: async () => true,
        signal: controller.signal,
        push: (payload) => {
          observed.pushes.push(
            pushDesktopNotification(payload, {
              api,
              showNotification: desktop.showNotification,
              preferences,
              describe: (item) => describeNotification(item, { t, language: "en" }),
            }),
          );
        },
        onConnected: (connected) => {
          observed.connected = connected;
        },
        onLeader: (leading) => {
          observed.streamLeader = leading;
        },
      });
    },
    async upload(namespaceId: string, parentId: string, file: File) {
      return uploadFile({ api, chunker, namespaceId, parentId, file, signal: controller.signal, onProgress: () => undefined });
    },
    fetchRevisionBlob,
    downloadFile,
  };
}

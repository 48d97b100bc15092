// What the shell mounts for a signed-in page: the current drive's change wait, and the
// notification stream with the desktop push while the session holds and nobody impersonates.
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useMemo } from "react";
import { useApi } from "../api/apiContext";
import { expectData, isRecord } from "../api/driveError";
import { notificationKeys } from "../api/queryKeys";
import { useLocale, useTranslate } from "../i18n/LocaleProvider";
import { useOptionalDriveApp } from "../platform/config";
import { useDriveChangeWait } from "./changeWait";
import { useNotificationStream } from "./notificationStream";
import { describeNotification, pushDesktopNotification, type NotificationPayload, type NotificationPreference } from "./notifications";
import { useSessionLost } from "./sessionLost";

const PREFERENCES_FRESH_MS = 60000;

/** The push of new notifications to the desktop; none where the platform shows no notifications. */
export function useDesktopPush(): ((payload: NotificationPayload) => void) | undefined {
  const api = useApi();
  const queryClient = useQueryClient();
  const app = useOptionalDriveApp();
  const { t } = useTranslate();
  const { locale } = useLocale();
  const showNotification = app?.desktop?.showNotification;
  const push = useCallback(
    (payload: NotificationPayload) => {
      if (!showNotification) return;
      const preferences = () =>
        queryClient.fetchQuery({
          queryKey: notificationKeys.preferences(),
          queryFn: async ({ signal }) => {
            const answer = await expectData<unknown>(api.GET("/v1/notification-preferences", { signal }));
            const types = isRecord(answer) && Array.isArray(answer.types) ? answer.types : [];
            return types.filter((entry): entry is NotificationPreference => isRecord(entry) && typeof entry.type === "string");
          },
          staleTime: PREFERENCES_FRESH_MS,
        });
      void pushDesktopNotification(payload, {
        api,
        showNotification,
        preferences,
        describe: (item) => describeNotification(item, { t, language: locale }),
      });
    },
    [api, queryClient, showNotification, t, locale],
  );
  return showNotification ? push : undefined;
}

export type RealtimeOptions = {
  /** The current drive and the cursor its record had when it became current. */
  namespaceId: string | undefined;
  cursor: number | undefined;
  /** A support impersonation is active: no stream. */
  impersonating: boolean;
};

/** Runs both loops; true while the notification stream is open (the bell stops polling then). */
export function useRealtime({ namespaceId, cursor, impersonating }: RealtimeOptions): boolean {
  const api = useApi();
  const app = useOptionalDriveApp();
  const lost = useSessionLost();
  const push = useDesktopPush();
  useDriveChangeWait(namespaceId, cursor);
  const session = app?.session;
  const ensureFresh = useCallback(async () => (session ? session.ensureFresh() : true), [session]);
  const context = useMemo(() => ({ api, ensureFresh, push }), [api, ensureFresh, push]);
  return useNotificationStream(!lost && !impersonating, context);
}

// The top bar's bell: unread counts (polled only while the stream is down), the six newest
// notifications of the organization, and the way into each.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useId, useState } from "react";
import { useApi } from "../api/apiContext";
import { expectData, isRecord } from "../api/driveError";
import { notificationKeys } from "../api/queryKeys";
import { DateTimeText } from "../format/DateTimeProvider";
import { formatNumber } from "../format/numbers";
import { useLocale, useTranslate } from "../i18n/LocaleProvider";
import { useDriveApp } from "../platform/config";
import { describeNotification, notificationRoute, type NotificationItem } from "./notifications";

export const UNREAD_POLL_MS = 60000;
const FRESH_MS = 15000;
const SHOWN = 6;

export type UnreadCounts = { organizations: { organizationId: string; unread: number }[]; addressed: number };

function readCounts(answer: unknown): UnreadCounts {
  const organizations = isRecord(answer) && Array.isArray(answer.organizations) ? answer.organizations : [];
  const addressed = isRecord(answer) && typeof answer.addressed === "number" ? answer.addressed : 0;
  return {
    organizations: organizations.filter(
      (entry): entry is { organizationId: string; unread: number } =>
        isRecord(entry) && typeof entry.organizationId === "string" && typeof entry.unread === "number",
    ),
    addressed,
  };
}

/** Unread counts; polled every minute while the stream is not connected. */
export function useUnreadCounts(connected: boolean) {
  const api = useApi();
  return useQuery({
    queryKey: notificationKeys.unread(),
    queryFn: async ({ signal }) => readCounts(await expectData<unknown>(api.GET("/v1/notifications/unread", { signal }))),
    staleTime: FRESH_MS,
    refetchInterval: connected ? false : UNREAD_POLL_MS,
  });
}

/** Unread here (the organization's own plus those addressed to the user) and elsewhere. */
export function unreadSplit(counts: UnreadCounts | undefined, organizationId: string | undefined): { here: number; elsewhere: number } {
  if (!counts) return { here: 0, elsewhere: 0 };
  let here = 0;
  let elsewhere = 0;
  for (const entry of counts.organizations) {
    if (entry.organizationId === organizationId) here += entry.unread;
    else elsewhere += entry.unread;
  }
  return { here: here + counts.addressed, elsewhere };
}

/** The badge text: the number, or "99+" above 99. */
export function badgeText(count: number, language: string): string {
  return count > 99 ? `${formatNumber(99, language)}+` : formatNumber(count, language);
}

export type NotificationBellProps = {
  /** The current organization; none while it is not known yet. */
  organizationId: string | undefined;
  /** Whether the notification stream is open (from `useNotificationStream`). */
  connected: boolean;
};

export function NotificationBell({ organizationId, connected }: NotificationBellProps) {
  const api = useApi();
  const queryClient = useQueryClient();
  const { navigate } = useDriveApp();
  const { t } = useTranslate();
  const { locale: language } = useLocale();
  const [open, setOpen] = useState(false);
  const popoverId = useId();
  const counts = useUnreadCounts(connected);
  const { here, elsewhere } = unreadSplit(counts.data, organizationId);

  const list = useQuery({
    queryKey: notificationKeys.list(organizationId ?? "", "all"),
    queryFn: async ({ signal }) => {
      const answer = await expectData<unknown>(
        api.GET("/v1/notifications", { params: { query: { organizationId: organizationId as string, filter: "all", limit: 30 } }, signal }),
      );
      const items = isRecord(answer) && Array.isArray(answer.items) ? answer.items : [];
      return items.filter((item): item is NotificationItem => isRecord(item) && typeof item.id === "string");
    },
    enabled: open && organizationId !== undefined,
    staleTime: FRESH_MS,
  });

  const settle = () => void queryClient.invalidateQueries({ queryKey: notificationKeys.all() });
  const markAll = useMutation({
    mutationFn: () => expectData(api.POST("/v1/notifications/read-all", { body: { organizationId: organizationId as string } })),
    onSettled: settle,
  });
  const markRead = useMutation({
    mutationFn: (notificationId: string) =>
      expectData(api.POST("/v1/notifications/{notificationId}/read", { params: { path: { notificationId } }, body: { read: true } })),
    onSettled: settle,
  });

  const choose = (item: NotificationItem) => {
    if (item.read !== true) markRead.mutate(item.id);
    setOpen(false);
    navigate(notificationRoute(item));
  };

  const label = here > 0 ? t("notifications.bell.labelUnread", { number: formatNumber(here, language) }) : t("notifications.bell.label");
  const items = (list.data ?? []).slice(0, SHOWN);
  return (
    <div className="notification-bell" data-component="notificationBell">
      <button type="button" className="icon-button" aria-label={label} aria-expanded={open} aria-controls={popoverId} onClick={() => setOpen(!open)}>
        <span aria-hidden="true">🔔</span>
        {here > 0 ? (
          <span className="badge badge-count" data-badge="count">
            {badgeText(here, language)}
          </span>
        ) : elsewhere > 0 ? (
          <span className="badge badge-dot" data-badge="dot" />
        ) : null}
      </button>
      {open ? (
        <div id={popoverId} className="popover notification-popover" role="dialog" aria-label={t("notifications.bell.title")}>
          <div className="popover-header">
            <h2>{t("notifications.bell.title")}</h2>
            <button type="button" disabled={here === 0 || organizationId === undefined || markAll.isPending} onClick={() => markAll.mutate()}>
              {t("notifications.bell.markAllRead")}
            </button>
          </div>
          {items.length === 0 && list.isSuccess ? <p className="empty">{t("notifications.bell.caughtUp")}</p> : null}
          <ul>
            {items.map((item) => (
              <li key={item.id}>
                <button type="button" className="notification-row" data-unread={item.read !== true} onClick={() => choose(item)}>
                  {item.read !== true ? <span className="unread-dot" aria-hidden="true" /> : null}
                  <span className="notification-title">{describeNotification(item, { t, language }).title}</span>
                  {item.createdAt ? <DateTimeText value={item.createdAt} kind="relative" secondary /> : null}
                </button>
              </li>
            ))}
          </ul>
          <button
            type="button"
            onClick={() => {
              setOpen(false);
              navigate({ name: "notifications" });
            }}
          >
            {t("notifications.bell.viewAll")}
          </button>
          {elsewhere > 0 ? <p className="popover-footer">{t("notifications.bell.elsewhere", { number: formatNumber(elsewhere, language) })}</p> : null}
        </div>
      ) : null}
    </div>
  );
}

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { expectData } from "../api/driveError";
import { useMe } from "../api/queries";
import { fileKeys, notificationKeys } from "../api/queryKeys";
import type { Me, Organization } from "../api/reads";
import { useDateFormatter } from "../format/DateTimeProvider";
import { formatBytes } from "../format/numbers";
import { isSupportedLanguage, type Language } from "../i18n/languages";
import { useTranslate } from "../i18n/LocaleProvider";
import { useDriveApp } from "../platform/config";
import { RouteLink } from "../routes/RouteLink";
import { endImpersonation, useImpersonationGrant } from "../session/impersonation";
import {
  firstLiveBroadcast, maintenanceChoice, passwordExpiresSoon, readStatusEvents, storageFullVariant, type UsageRecord,
} from "./bannerRules";
import { useOnline } from "./ErrorPage";
import type { OrganizationLossNotice } from "./organizationWatch";
import {
  addToIdList, DISMISSED_BROADCASTS_KEPT, DISMISSED_MAINTENANCE_KEPT, readIdList, setCurrentOrganization, STORAGE_KEYS,
} from "./storage";

type Tone = "info" | "success" | "warning" | "danger";

export function Banner({ tone, title, children, name, label }: { tone: Tone; title: ReactNode; children?: ReactNode; name: string; label?: string }) {
  return (
    <div className={`notice notice-${tone} shell-banner`} data-tone={tone} data-banner={name} role="status" {...(label ? { "aria-label": label } : {})}>
      <strong className="notice-title">{title}</strong>
      {children}
    </div>
  );
}

function useLanguage(): Language {
  const { i18n } = useTranslate();
  return isSupportedLanguage(i18n.language) ? i18n.language : "ar";
}

// The longest a browser timer waits; a grant ending later is checked again after that.
const LONGEST_TIMER_MS = 2_147_483_647;

export function ImpersonationBanner() {
  const { t } = useTranslate();
  const grant = useImpersonationGrant();
  const { api, navigate } = useDriveApp();
  const queryClient = useQueryClient();
  const me = useMe().data;
  const dates = useDateFormatter();
  const [, setTick] = useState(0);

  useEffect(() => {
    if (!grant) return;
    const left = Date.parse(grant.endsAt) - Date.now();
    if (!(left > 0)) {
      endImpersonation();
      return;
    }
    const timer = setTimeout(() => {
      if (Date.parse(grant.endsAt) <= Date.now()) endImpersonation();
      else setTick((tick) => tick + 1);
    }, Math.min(left, LONGEST_TIMER_MS));
    return () => clearTimeout(timer);
  }, [grant]);

  // A grant that goes away returns the staff member to where they came from.
  const [previous, setPrevious] = useState(grant);
  if (previous !== grant) {
    setPrevious(grant);
    if (previous && !grant) {
      queryClient.clear();
      setCurrentOrganization(previous.returnOrganizationId);
      navigate({ name: "admin" });
    }
  }

  if (!grant) return null;
  const staff = me?.impersonation?.staffName ?? me?.impersonation?.staffEmail;
  const memberName = grant.memberName || grant.memberEmail;
  const end = async () => {
    try {
      await api.POST("/v1/impersonation/end");
    } catch {
      // The grant ends here whatever the service says.
    }
    endImpersonation();
  };
  return (
    <div className="impersonation-strip" role="status" data-banner="impersonation">
      <strong>
        {staff
          ? t("pages.admin.impersonation.bannerTitle", { staff, member: memberName })
          : t("pages.admin.impersonation.bannerTitleShort", { member: memberName })}
      </strong>
      <span>{t("pages.admin.impersonation.bannerBody", { org: grant.organizationName, time: dates.dateTime(grant.endsAt) })}</span>
      <button type="button" className="button" onClick={() => void end()}>
        {t("pages.admin.impersonation.end")}
      </button>
    </div>
  );
}

export function MaintenanceBanner() {
  const { t } = useTranslate();
  const { api, platform } = useDriveApp();
  const language = useLanguage();
  const dates = useDateFormatter();
  const [dismissed, setDismissed] = useState(() => readIdList(STORAGE_KEYS.dismissedMaintenance));
  const status = useQuery({
    queryKey: ["public-status"],
    queryFn: async ({ signal }) => expectData(api.GET("/v1/public/status", { signal })),
    staleTime: 30_000,
    refetchInterval: 300_000,
    refetchOnWindowFocus: true,
    retry: 1,
  });
  const choice = useMemo(
    () => (status.data ? maintenanceChoice(readStatusEvents(status.data, language), status.dataUpdatedAt, dismissed) : null),
    [status.data, status.dataUpdatedAt, language, dismissed],
  );
  if (!choice) return null;
  const components = choice.event.components.map((name) => t(`status.components.${name}`)).join(language === "ar" ? "، " : ", ");
  const end = choice.event.endsAt !== undefined ? dates.dateTime(choice.event.endsAt) : "";
  const start = choice.event.startsAt !== undefined ? dates.dateTime(choice.event.startsAt) : "";
  const body =
    choice.kind === "outage"
      ? t("status.banner.outageBody", { components })
      : choice.kind === "maintenance"
        ? t("status.banner.maintenanceBody", { end, components })
        : t("status.banner.upcomingBody", { start, end, components });
  return (
    <Banner tone={choice.tone} title={choice.event.title} name="maintenance">
      <p>{body}</p>
      {/* The status page is public, and a signed-in window shows Home in its place, so the link
          would lead nowhere on the desktop. */}
      {platform !== "desktop" && <RouteLink route={{ name: "status" }}>{t("status.banner.open")}</RouteLink>}
      {choice.kind === "upcoming" && (
        <button
          type="button"
          className="button"
          onClick={() => setDismissed(addToIdList(STORAGE_KEYS.dismissedMaintenance, choice.event.id, DISMISSED_MAINTENANCE_KEPT))}
        >
          {t("status.banner.dismiss")}
        </button>
      )}
    </Banner>
  );
}

export function OrganizationLossBanner({ notice, onDismiss }: { notice: OrganizationLossNotice | null; onDismiss: () => void }) {
  const { t } = useTranslate();
  if (!notice) return null;
  const left = notice.kind === "left";
  const title = left
    ? t("organizationLoss.left", { org: notice.name })
    : notice.name
      ? t("organizationLoss.removed", { org: notice.name })
      : t("organizationLoss.removedUnknown");
  return (
    <Banner tone={left ? "success" : "warning"} title={title} name="organizationLoss">
      <p>{t(left ? "organizationLoss.leftBody" : "organizationLoss.removedBody")}</p>
      <button type="button" className="button" onClick={onDismiss}>
        {t("actions.dismiss")}
      </button>
    </Banner>
  );
}

export function OfflineBanner() {
  const { t } = useTranslate();
  const online = useOnline();
  if (online) return null;
  return (
    <Banner tone="warning" title={t("app.offlineTitle")} name="offline">
      <p>{t("app.offlineBody")}</p>
    </Banner>
  );
}

const RESEND_WAIT_SECONDS = 60;

function EmailVerifyDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslate();
  const { api } = useDriveApp();
  const queryClient = useQueryClient();
  const [code, setCode] = useState("");
  const [wait, setWait] = useState(0);
  useEffect(() => {
    if (wait <= 0) return;
    const timer = setTimeout(() => setWait(wait - 1), 1000);
    return () => clearTimeout(timer);
  }, [wait]);
  const verify = useMutation({
    mutationFn: async () => expectData(api.POST("/v1/me/email/verify", { body: { code } } as never)) as Promise<Me>,
    onSuccess: (user) => {
      queryClient.setQueryData(fileKeys.me(), user);
      onClose();
    },
  });
  const resend = useMutation({
    mutationFn: async () => expectData(api.POST("/v1/me/email/code")),
    onSuccess: () => setWait(RESEND_WAIT_SECONDS),
  });
  return (
    <div className="dialog-backdrop">
      <form
        role="dialog"
        aria-modal="true"
        aria-labelledby="email-verify-title"
        className="dialog"
        onSubmit={(event) => {
          event.preventDefault();
          if (/^\d{6}$/.test(code)) verify.mutate();
        }}
      >
        <h2 id="email-verify-title">{t("auth.verify.dialogTitle")}</h2>
        <label>
          {t("auth.verify.codeLabel")}
          <input
            inputMode="numeric"
            autoComplete="one-time-code"
            maxLength={6}
            dir="ltr"
            value={code}
            onChange={(event) => setCode(event.target.value.replace(/\D/g, "").slice(0, 6))}
          />
        </label>
        {verify.isError && <p role="alert">{t("auth.verify.failed")}</p>}
        <div className="dialog-actions">
          <button type="submit" className="button button-primary" disabled={code.length !== 6 || verify.isPending}>
            {t("auth.verify.submit")}
          </button>
          <button type="button" className="button" disabled={wait > 0 || resend.isPending} onClick={() => resend.mutate()}>
            {wait > 0 ? t("auth.verify.resendIn", { seconds: wait }) : t("auth.verify.resend")}
          </button>
          <button type="button" className="button" onClick={onClose}>
            {t("actions.cancel")}
          </button>
        </div>
      </form>
    </div>
  );
}

export function EmailVerifyBanner({ user }: { user: Me | undefined }) {
  const { t } = useTranslate();
  const [open, setOpen] = useState(false);
  if (user?.emailVerified !== false) return null;
  return (
    <Banner tone="warning" title={t("auth.verify.bannerTitle")} name="emailVerify">
      <p>{t("auth.verify.bannerBody")}</p>
      <button type="button" className="button" onClick={() => setOpen(true)}>
        {t("auth.verify.action")}
      </button>
      {open && <EmailVerifyDialog onClose={() => setOpen(false)} />}
    </Banner>
  );
}

export function PasswordExpiryBanner({ user, mountedAt }: { user: Me | undefined; mountedAt: number }) {
  const { t } = useTranslate();
  const dates = useDateFormatter();
  if (!passwordExpiresSoon(user?.passwordExpiresAt, mountedAt)) return null;
  return (
    <Banner tone="warning" title={t("account.expiry.bannerTitle", { date: dates.date(user!.passwordExpiresAt!) })} name="passwordExpiry">
      <p>{t("account.expiry.bannerBody")}</p>
      <RouteLink route={{ name: "settings" }}>{t("account.expiry.bannerAction")}</RouteLink>
    </Banner>
  );
}

// The organization's idle sign-out belongs to the browser build; the desktop app never signs out
// for idleness, so there is nothing to warn about here.
export function IdleTimeoutBanner() {
  return null;
}

export function StorageFullBanner({ usage, organization, manager }: { usage: UsageRecord | undefined; organization: Organization | undefined; manager: boolean }) {
  const { t, i18n } = useTranslate();
  const variant = storageFullVariant(usage, manager);
  if (!variant || !usage || !organization) return null;
  const org = organization.name;
  if (variant.kind === "member") {
    const limit = formatBytes(usage.memberLimitBytes, i18n.language);
    return (
      <Banner tone="danger" title={t("storage.banner.memberTitle")} name="storageFull">
        <p>
          {t("storage.banner.memberBody", { limit, org })} {t("storage.banner.memberAsk", { org })}
        </p>
        <RouteLink route={{ name: "trash" }}>{t("storage.banner.openTrash")}</RouteLink>
      </Banner>
    );
  }
  const limit = formatBytes(usage.limitBytes, i18n.language);
  return (
    <Banner tone="danger" title={t("storage.banner.organizationTitle", { org })} name="storageFull">
      <p>
        {t("storage.banner.organizationBody", { limit })}{" "}
        {t(variant.manager ? "storage.banner.organizationManage" : "storage.banner.organizationAsk")}
      </p>
      <RouteLink route={{ name: "trash" }}>{t("storage.banner.openTrash")}</RouteLink>
      {variant.manager && <RouteLink route={{ name: "billing" }}>{t("storage.banner.upgrade")}</RouteLink>}
    </Banner>
  );
}

export function BroadcastBanner({ organizationId }: { organizationId: string | undefined }) {
  const { t } = useTranslate();
  const { api } = useDriveApp();
  const [dismissed, setDismissed] = useState(() => readIdList(STORAGE_KEYS.dismissedBroadcasts));
  const broadcasts = useQuery({
    queryKey: notificationKeys.broadcasts(organizationId ?? ""),
    queryFn: async ({ signal }) =>
      expectData(api.GET("/v1/organizations/{organizationId}/broadcasts", { params: { path: { organizationId: organizationId! } }, signal })),
    enabled: Boolean(organizationId),
    staleTime: 30_000,
  });
  const shown = firstLiveBroadcast(broadcasts.data, dismissed, broadcasts.dataUpdatedAt || Date.now());
  if (!shown) return null;
  return (
    <section className="notice notice-info shell-banner" role="status" aria-label={t("notifications.banner.label")} data-banner="broadcast">
      <strong className="notice-title">{shown.title}</strong>
      <p style={{ whiteSpace: "pre-line" }}>{shown.body}</p>
      {shown.author && <p className="muted">{t("notifications.banner.from", { name: shown.author })}</p>}
      <button type="button" className="button" onClick={() => setDismissed(addToIdList(STORAGE_KEYS.dismissedBroadcasts, shown.id, DISMISSED_BROADCASTS_KEPT))}>
        {t("notifications.banner.dismiss")}
      </button>
    </section>
  );
}

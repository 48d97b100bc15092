import type { Me, Organization } from "../api/reads";
import { useTranslate } from "../i18n/LocaleProvider";
import { formatNumber } from "../format/numbers";
import { useDriveApp } from "../platform/config";
import type { Route } from "../routes/route";

export type GateKind = "unauthorized" | "suspended" | "ipBlocked" | "mfaEnrollment" | "passwordExpired";

export interface GateInputs {
  route: Route;
  // A service query failed with 401 while the shell was shown.
  unauthorized: boolean;
  organization: Pick<Organization, "suspended" | "memberSuspended" | "ipBlocked" | "mfaEnrollmentRequired" | "passwordExpired"> | undefined;
}

// What replaces the page, in precedence order; the settings page (and, for a suspension, the
// devices page) stays reachable so the user can do what the gate asks.
export function gateFor({ route, unauthorized, organization }: GateInputs): GateKind | null {
  if (unauthorized) return "unauthorized";
  if (!organization) return null;
  const onSettings = route.name === "settings";
  if ((organization.suspended || organization.memberSuspended) && !onSettings && route.name !== "devices") return "suspended";
  if (onSettings) return null;
  if (organization.ipBlocked) return "ipBlocked";
  if (organization.mfaEnrollmentRequired) return "mfaEnrollment";
  if (organization.passwordExpired) return "passwordExpired";
  return null;
}

function GateCard({ kind, title, children }: { kind: GateKind; title: string; children?: React.ReactNode }) {
  return (
    <section className="gate-card" data-gate={kind} aria-labelledby={`gate-${kind}`}>
      <h1 id={`gate-${kind}`}>{title}</h1>
      {children}
    </section>
  );
}

export function SuspendedGate({ organization }: { organization: Pick<Organization, "name" | "suspended"> }) {
  const { t } = useTranslate();
  const which = organization.suspended ? "organization" : "member";
  return (
    <GateCard kind="suspended" title={t(`pages.organization.suspendedGate.${which}Title`, { name: organization.name })}>
      <p>{t(`pages.organization.suspendedGate.${which}Body`, { name: organization.name })}</p>
    </GateCard>
  );
}

export function IpBlockedPage({ organization }: { organization: Pick<Organization, "name" | "clientIp"> }) {
  const { t } = useTranslate();
  return (
    <GateCard kind="ipBlocked" title={t("pages.organization.blocked.title", { name: organization.name })}>
      <p>{t("pages.organization.blocked.body", { name: organization.name })}</p>
      <p>
        {t("pages.organization.allowlist.yourIp")}{" "}
        {organization.clientIp ? <bdi dir="ltr" data-client-ip>{organization.clientIp}</bdi> : t("pages.organization.blocked.unknownIp")}
      </p>
      <p className="muted">{t("pages.organization.blocked.hint")}</p>
    </GateCard>
  );
}

// Until the account pages arrive, both set-up actions open the settings page, where they live.
export function MfaEnrollmentGate({ organization, user }: { organization: Pick<Organization, "name">; user: Pick<Me, "emailVerified"> | undefined }) {
  const { t } = useTranslate();
  const { navigate } = useDriveApp();
  const verified = user?.emailVerified === true;
  return (
    <GateCard kind="mfaEnrollment" title={t("pages.organization.held.title", { name: organization.name })}>
      <p>{t("pages.organization.held.body", { name: organization.name })}</p>
      <div className="gate-actions">
        <button type="button" className="button button-primary" disabled={!verified} onClick={() => navigate({ name: "settings" })}>
          {t("pages.organization.held.totp")}
        </button>
        <button type="button" className="button" disabled={!verified} onClick={() => navigate({ name: "settings" })}>
          {t("pages.organization.held.email")}
        </button>
      </div>
      {!verified && <p className="muted">{t("pages.settings.mfa.needsVerified")}</p>}
    </GateCard>
  );
}

export function PasswordExpiredGate({ organization }: { organization: Pick<Organization, "name" | "passwordMaxAgeDays"> }) {
  const { t, i18n } = useTranslate();
  const { navigate } = useDriveApp();
  const days = formatNumber(organization.passwordMaxAgeDays ?? 0, i18n.language);
  return (
    <GateCard kind="passwordExpired" title={t("account.expiry.gateTitle")}>
      <p>{t("account.expiry.gateBody", { name: organization.name, days })}</p>
      <button type="button" className="button button-primary" onClick={() => navigate({ name: "settings" })}>
        {t("account.expiry.gateAction")}
      </button>
    </GateCard>
  );
}

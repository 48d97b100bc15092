import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { isDriveError } from "../api/driveError";
import { fileKeys } from "../api/queryKeys";
import type { SyncStatus } from "../platform/records";
import { useMe, useMyUsage, usePlans } from "../api/queries";
import type { Me, Namespace, Organization } from "../api/reads";
import { DateTimeProvider } from "../format/DateTimeProvider";
import { formatBytes, initials } from "../format/numbers";
import { useLocale, useTranslate } from "../i18n/LocaleProvider";
import { useDriveApp } from "../platform/config";
import { routePath } from "../routes/paths";
import type { Route } from "../routes/route";
import { RouteLink } from "../routes/RouteLink";
import { useImpersonationGrant } from "../session/impersonation";
import { signOutUser } from "../session/signOut";
import { useUploads } from "../upload/uploads";
import {
  BroadcastBanner, EmailVerifyBanner, IdleTimeoutBanner, ImpersonationBanner, MaintenanceBanner, OfflineBanner,
  OrganizationLossBanner, PasswordExpiryBanner, StorageFullBanner,
} from "./banners";
import { MANAGER_ROLES, readUsage, storageLevelChip, storageView, type UsageRecord } from "./bannerRules";
import { CommandPalette } from "./CommandPalette";
import { ErrorPage, RouteErrorBoundary, useOnline } from "./ErrorPage";
import { gateFor, IpBlockedPage, MfaEnrollmentGate, PasswordExpiredGate, SuspendedGate } from "./gates";
import { HeaderClock } from "./HeaderClock";
import { otherLanguage } from "./languageSwitch";
import { pageForRoute, sectionForRoute, visibleSections, type NavSection } from "./navigation";
import { canEditIn, isPlatformStaff, teamDrivesOf, useCurrentDrive, useCurrentOrganization, usePersonalDrive } from "./organizations";
import { LeaveOrganizationContext, useOrganizationWatch } from "./organizationWatch";
import { isPaletteShortcut } from "./paletteMatch";
import { useShellSlots } from "./slots";
import { dropOrganizationMemory, readContextPanelOpen, rememberTeamDrive, setCurrentOrganization, writeContextPanelOpen } from "./storage";
import { toggledPreference, useTheme } from "./ThemeProvider";
import "./shell.css";

function NavIcon({ name }: { name: string }) {
  return <span className={`nav-icon nav-icon-${name}`} aria-hidden="true" />;
}

// Only web addresses load as the avatar; anything else the service sends shows the initials.
function safeImageAddress(address: string | null | undefined): boolean {
  return typeof address === "string" && /^https?:\/\//i.test(address);
}

function AccountMenu({ user }: { user: Me | undefined }) {
  const { t } = useTranslate();
  const { preference, setPreference } = useTheme();
  const { locale, setLocale } = useLocale();
  const { api, session, navigate } = useDriveApp();
  const queryClient = useQueryClient();
  const [open, setOpen] = useState(false);
  // Here the language also goes to the account, so other devices follow; the palette's switch
  // stays on this device.
  const switchLanguage = async () => {
    const next = otherLanguage(locale);
    await setLocale(next);
    try {
      await api.PATCH("/v1/me", { body: { locale: next } } as never);
    } catch {
      // The device has switched; the account keeps its language until the next change.
    }
  };
  const signOut = () =>
    signOutUser({ api, bridge: session, queryClient, showSignIn: () => navigate({ name: "signIn" }) }).catch(() => undefined);
  const name = user?.displayName ?? user?.email ?? "";
  return (
    <div className="account-menu">
      <button type="button" className="account-avatar" aria-haspopup="menu" aria-expanded={open} aria-label={name || t("app.account")} onClick={() => setOpen(!open)}>
        {safeImageAddress(user?.avatar) ? <img src={user!.avatar!} alt="" /> : initials(name) || "·"}
      </button>
      {open && (
        <div role="menu" className="menu account-menu-list">
          {(["light", "dark", "system"] as const).map((choice) => (
            <button key={choice} type="button" role="menuitemradio" aria-checked={preference === choice} onClick={() => setPreference(choice)}>
              {t(`app.theme.${choice}`)}
            </button>
          ))}
          <button type="button" role="menuitem" lang={otherLanguage(locale)} onClick={() => void switchLanguage()}>
            {t("app.switchLanguage")}
          </button>
          <button type="button" role="menuitem" onClick={() => void signOut()}>
            {t("app.signOut")}
          </button>
        </div>
      )}
    </div>
  );
}

function NavRail({ route, staff, user }: { route: Route; staff: boolean; user: Me | undefined }) {
  const { t } = useTranslate();
  const active = sectionForRoute(route)?.key;
  const item = (section: NavSection) => (
    <RouteLink
      key={section.key}
      route={{ name: section.route } as Route}
      className="rail-item"
      data-section={section.key}
      aria-current={section.key === active ? "page" : undefined}
      style={{ ["--nav-accent" as string]: `var(${section.accent})` }}
    >
      <NavIcon name={section.icon} />
      <span>{t(section.label)}</span>
    </RouteLink>
  );
  const sections = visibleSections(staff);
  return (
    <nav className="nav-rail" aria-label={t("app.navigation")}>
      <RouteLink route={{ name: "home" }} className="rail-mark" aria-label={t("app.name")}>
        <img src="/brand/mark.png" alt="" />
      </RouteLink>
      <div className="rail-top">{sections.filter((section) => section.placement === "top").map(item)}</div>
      <div className="rail-bottom">
        {sections.filter((section) => section.placement === "bottom").map(item)}
        <AccountMenu user={user} />
      </div>
    </nav>
  );
}

function StorageCard({ usage }: { usage: UsageRecord | undefined }) {
  const { t, i18n } = useTranslate();
  if (!usage) return null;
  const { mine, limit } = storageView(usage);
  const used = formatBytes(usage.usedBytes, i18n.language);
  const total = limit === -1 ? t("pages.billing.unlimited") : formatBytes(limit, i18n.language);
  const chip = storageLevelChip(usage.warningLevel);
  const fraction = limit > 0 ? Math.min(1, usage.usedBytes / limit) : 0;
  return (
    <section className="storage-card" data-card="storage">
      <h3>{t(mine ? "storage.mine" : "storage.title")}</h3>
      {mine && <p className="muted">{t("storage.limit")}</p>}
      <meter min={0} max={1} value={fraction} aria-label={t("storage.used", { used, total })} />
      <p>{t("storage.used", { used, total })}</p>
      {chip && (
        <>
          <span className={`chip chip-${chip.tone}`}>{t(chip.key)}</span>
          <p className="muted">
            {t("storage.hint")}
            {mine && !usage.canManage ? ` ${t("storage.hintAdmin")}` : ""}
          </p>
        </>
      )}
    </section>
  );
}

function PlanCard({ organization }: { organization: Organization | undefined }) {
  const { t } = useTranslate();
  if (!organization) return null;
  return (
    <section className="plan-card" data-card="plan">
      <p>{t(`plans.${organization.effectivePlanId ?? "free"}`)}</p>
      <RouteLink route={{ name: "billing" }}>{t("nav.billing")}</RouteLink>
    </section>
  );
}

function ContextPanel({
  route, section, drive, namespaces, organization, usage,
}: {
  route: Route;
  section: NavSection;
  drive: Namespace | undefined;
  namespaces: Namespace[] | undefined;
  organization: Organization | undefined;
  usage: UsageRecord | undefined;
}) {
  const { t } = useTranslate();
  const activePage = pageForRoute(route)?.key;
  const onTeamDrive = drive?.kind === "team";
  const teamDrives = section.key === "drive" ? teamDrivesOf(namespaces, organization?.id) : [];
  return (
    <aside className="context-panel" aria-label={t(section.label)}>
      <h2>{t(section.label)}</h2>
      <ul className="panel-pages">
        {section.pages.map((entry) => {
          const active = entry.key === activePage && !(entry.key === "files" && onTeamDrive);
          return (
            <li key={entry.key}>
              <RouteLink
                route={{ name: entry.key } as Route}
                className="panel-link"
                data-page={entry.key}
                aria-current={active ? "page" : undefined}
                onClick={() => entry.key === "files" && organization && rememberTeamDrive(organization.id, null)}
              >
                <NavIcon name={entry.icon} />
                {t(entry.label)}
              </RouteLink>
            </li>
          );
        })}
      </ul>
      {teamDrives.length > 0 && (
        <>
          <h3>{t("teamDrives.section")}</h3>
          <ul className="panel-pages">
            {teamDrives.map((team) => (
              <li key={team.id}>
                <RouteLink
                  route={{ name: "files", drive: team.id }}
                  className="panel-link"
                  aria-current={route.name === "files" && drive?.id === team.id ? "page" : undefined}
                  onClick={() => rememberTeamDrive(team.organizationId, team.id)}
                >
                  {team.name}
                </RouteLink>
              </li>
            ))}
          </ul>
        </>
      )}
      <div className="panel-foot">{section.key === "drive" ? <StorageCard usage={usage} /> : <PlanCard organization={organization} />}</div>
    </aside>
  );
}

export function OrganizationSwitcher({ organizations, current, loading }: { organizations: Organization[] | undefined; current: Organization | undefined; loading: boolean }) {
  const { t } = useTranslate();
  const { navigate } = useDriveApp();
  const [open, setOpen] = useState(false);
  if (loading) return <div className="switcher-placeholder" aria-busy="true" />;
  if (!current) return null;
  const plan = (organization: Organization) => (
    <span className="plan-badge" title={t("app.switcher.plan")}>
      {t(`plans.${organization.effectivePlanId ?? "free"}`)}
    </span>
  );
  const choose = (organization: Organization) => {
    setOpen(false);
    if (organization.id === current.id) return;
    setCurrentOrganization(organization.id);
    navigate({ name: "home" });
  };
  return (
    <div className="organization-switcher">
      <button type="button" className="switcher-trigger" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="org-initials" aria-hidden="true">{initials(current.name)}</span>
        <span className="org-name">{current.name}</span>
        {plan(current)}
      </button>
      {open && (
        <div role="menu" className="menu switcher-menu">
          {(organizations ?? []).map((organization) => (
            <button
              key={organization.id}
              type="button"
              role="menuitemradio"
              aria-checked={organization.id === current.id}
              data-organization={organization.id}
              onClick={() => choose(organization)}
            >
              <span className="org-initials" aria-hidden="true">{initials(organization.name)}</span>
              <span className="org-name">{organization.name}</span>
              <span className="muted">
                {t(`app.switcher.kinds.${organization.kind ?? "company"}`)} · {t(`pages.organization.roles.${organization.role ?? "member"}`)}
              </span>
              {organization.ipBlocked ? (
                <span className="chip chip-warning">{t("app.switcher.blocked")}</span>
              ) : organization.mfaEnrollmentRequired ? (
                <span className="chip chip-warning">{t("app.switcher.held")}</span>
              ) : null}
              {plan(organization)}
              {organization.id === current.id && <span className="check" aria-hidden="true">✓</span>}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function SectionTabs({ route, section }: { route: Route; section: NavSection }) {
  const { t } = useTranslate();
  const active = pageForRoute(route)?.key;
  return (
    <nav className="section-tabs" aria-label={t(section.label)}>
      {section.pages.map((entry) => (
        <RouteLink key={entry.key} route={{ name: entry.key } as Route} aria-current={entry.key === active ? "page" : undefined}>
          {t(entry.label)}
        </RouteLink>
      ))}
    </nav>
  );
}

// Set once any query fails with 401 while the shell is shown; it stays until the shell goes.
function useUnauthorized(): boolean {
  const queryClient = useQueryClient();
  const [unauthorized, setUnauthorized] = useState(false);
  useEffect(
    () =>
      queryClient.getQueryCache().subscribe((event) => {
        if (event.type === "updated" && event.action.type === "error" && isDriveError(event.action.error) && event.action.error.status === 401) {
          setUnauthorized(true);
        }
      }),
    [queryClient],
  );
  return unauthorized;
}

// A drive named by a drive page's route makes its organization current and is remembered there.
function useRouteDrive(route: Route, namespaces: Namespace[] | undefined, currentOrganizationId: string | undefined) {
  const driveId = route.name === "files" || route.name === "trash" || route.name === "archived" ? route.drive : undefined;
  useEffect(() => {
    const drive = driveId ? namespaces?.find((known) => known.id === driveId) : undefined;
    if (!drive) return;
    if (drive.organizationId !== currentOrganizationId) setCurrentOrganization(drive.organizationId);
    rememberTeamDrive(drive.organizationId, drive.kind === "team" ? drive.id : null);
  }, [driveId, namespaces, currentOrganizationId]);
}

// On the desktop the drive list and the native sync service keep each other current: drives the
// native side lists anew refresh the list, and a changed list asks the native side to look again.
function useNativeSyncRefresh(namespaces: Namespace[] | undefined) {
  const { sync } = useDriveApp();
  const queryClient = useQueryClient();
  const ids = (namespaces ?? []).map((drive) => drive.id).join(",");
  const [nativeIds, setNativeIds] = useState("");
  useEffect(() => {
    if (!sync) return;
    const follow = (status: SyncStatus) => setNativeIds(syncedDriveIds(status));
    sync.getStatus().then(follow, () => undefined);
    return sync.subscribe(follow);
  }, [sync]);
  useEffect(() => {
    if (nativeIds) void queryClient.invalidateQueries({ queryKey: fileKeys.namespaces() });
  }, [nativeIds, queryClient]);
  useEffect(() => {
    if (ids && sync) sync.refresh().catch(() => undefined);
  }, [ids, sync]);
}

export function syncedDriveIds(status: Pick<SyncStatus, "namespaces"> | null | undefined): string {
  const rows = Array.isArray(status?.namespaces) ? status.namespaces : [];
  return rows
    .filter((row) => row && typeof row.namespaceId === "string" && row.state !== "removed")
    .map((row) => row.namespaceId)
    .sort()
    .join(",");
}

export interface AppShellProps {
  route: Route;
  children: ReactNode;
}

export function AppShell({ route, children }: AppShellProps) {
  const { t } = useTranslate();
  const slots = useShellSlots();
  const { theme, setPreference } = useTheme();
  const me = useMe();
  const user = me.data;
  const staff = isPlatformStaff(user);
  const { drive, organization, namespaces } = useCurrentDrive();
  const { drive: organizationDrive } = usePersonalDrive();
  const { organizations: organizationsQuery } = useCurrentOrganization();
  const usageQuery = useMyUsage(organization?.id, organization?.mfaEnrollmentRequired === true);
  const usage = readUsage(usageQuery.data);
  usePlans();
  const grant = useImpersonationGrant();
  const unauthorized = useUnauthorized();
  const watch = useOrganizationWatch();
  const online = useOnline();
  const uploads = useUploads();
  const [panelOpen, setPanelOpen] = useState(readContextPanelOpen);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [mountedAt] = useState(() => Date.now());
  const chooser = useRef<HTMLInputElement>(null);

  useEffect(() => dropOrganizationMemory, []);
  useRouteDrive(route, namespaces.data, organization?.id);
  useNativeSyncRefresh(namespaces.data);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!isPaletteShortcut(event)) return;
      event.preventDefault();
      setPaletteOpen(true);
    };
    globalThis.addEventListener("keydown", onKey);
    return () => globalThis.removeEventListener("keydown", onKey);
  }, []);

  const section = sectionForRoute(route);
  const hasPages = Boolean(section && section.pages.length > 0);
  const togglePanel = () => {
    writeContextPanelOpen(!panelOpen);
    setPanelOpen(!panelOpen);
  };
  const canUpload = Boolean(slots.startUpload && uploads.supported && canEditIn(organizationDrive));
  const gate = gateFor({ route, unauthorized, organization });
  const manager = MANAGER_ROLES.has(organization?.role ?? "");
  const path = routePath(route);
  const firstSegment = path.split("/")[1] ?? "";

  let page: ReactNode;
  switch (gate) {
    case "unauthorized":
      page = <ErrorPage kind="unauthorized" />;
      break;
    case "suspended":
      page = <SuspendedGate organization={organization!} />;
      break;
    case "ipBlocked":
      page = <IpBlockedPage organization={organization!} />;
      break;
    case "mfaEnrollment":
      page = <MfaEnrollmentGate organization={organization!} user={user} />;
      break;
    case "passwordExpired":
      page = <PasswordExpiredGate organization={organization!} />;
      break;
    default:
      page = (
        <RouteErrorBoundary resetKey={path} organization={organization}>
          {children}
        </RouteErrorBoundary>
      );
  }

  return (
    <DateTimeProvider user={user}>
      <div className="app-shell" data-section={section?.key ?? "none"}>
        <NavRail route={route} staff={staff} user={user} />
        {section && hasPages && panelOpen && (
          <ContextPanel route={route} section={section} drive={drive} namespaces={namespaces.data} organization={organization} usage={usage} />
        )}
        <div className="shell-main">
          <ImpersonationBanner />
          <header className="top-bar">
            {hasPages && (
              <button type="button" className="icon-button panel-toggle" onClick={togglePanel} aria-label={t(panelOpen ? "app.collapseMenu" : "app.expandMenu")} aria-expanded={panelOpen} />
            )}
            <OrganizationSwitcher organizations={organizationsQuery.data} current={organization} loading={organizationsQuery.isPending} />
            <button type="button" className="search-button" aria-keyshortcuts="Meta+K Control+K" onClick={() => setPaletteOpen(true)}>
              <span>{t("commandPalette.open")}</span>
              <kbd dir="ltr">⌘K</kbd>
            </button>
            <div className="top-bar-end">
              <HeaderClock />
              {slots.syncIndicator ?? (
                <span className={`chip ${online ? "chip-success" : "chip-warning"}`} data-online={online}>
                  {t(online ? "sync.synced" : "sync.offline")}
                </span>
              )}
              {!grant && slots.notificationBell}
              <RouteLink route={{ name: "help" }} className="icon-button help-link" aria-label={t("help.title")}>
                ?
              </RouteLink>
              <button type="button" className="icon-button theme-button" aria-label={t("app.toggleTheme")} onClick={() => setPreference(toggledPreference(theme))}>
                {theme === "dark" ? "☾" : "☀"}
              </button>
            </div>
          </header>
          <main className="page-area">
            {section && hasPages && <SectionTabs route={route} section={section} />}
            <div className="shell-banners">
              <MaintenanceBanner />
              <OrganizationLossBanner notice={watch.notice} onDismiss={watch.dismiss} />
              {slots.updateBanner}
              {slots.newDrivesBanner}
              <OfflineBanner />
              <EmailVerifyBanner user={user} />
              <PasswordExpiryBanner user={user} mountedAt={mountedAt} />
              <IdleTimeoutBanner />
              <StorageFullBanner usage={usage} organization={organization} manager={manager} />
              <BroadcastBanner organizationId={organization?.id} />
            </div>
            <div key={firstSegment} className="page-enter" data-gate={gate ?? undefined}>
              <LeaveOrganizationContext.Provider value={watch.leave}>{page}</LeaveOrganizationContext.Provider>
            </div>
          </main>
        </div>
        <CommandPalette
          open={paletteOpen}
          onClose={() => setPaletteOpen(false)}
          organization={organization}
          drive={drive}
          namespaces={namespaces.data}
          staff={staff}
          onUpload={canUpload ? () => chooser.current?.click() : undefined}
        />
        {canUpload && (
          <input
            ref={chooser}
            type="file"
            multiple
            hidden
            data-upload-chooser
            onChange={(event) => {
              const chosen = [...(event.target.files ?? [])];
              event.target.value = "";
              if (chosen.length > 0) slots.startUpload?.(chosen);
            }}
          />
        )}
        {slots.overlay}
      </div>
    </DateTimeProvider>
  );
}

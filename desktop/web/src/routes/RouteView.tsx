import type { ComponentType } from "react";
import { SignInRoute } from "../auth/SignInRoute";
import { ChooseSyncPage } from "../chooseSync/ChooseSyncPage";
import { CheckoutReturnPage } from "../desktopSettings/CheckoutReturnPage";
import { NotificationsPage } from "../desktopSettings/NotificationsPage";
import { SettingsPage } from "../desktopSettings/SettingsPage";
import { HelpPage } from "../help/HelpPage";
import { useTranslate } from "../i18n/LocaleProvider";
import { useDriveApp } from "../platform/config";
import { AppShell } from "../shell/AppShell";
import { ConflictsPage } from "../sync/ConflictsPage";
import { SyncPage } from "../sync/SyncPage";
import { pageTitleKey } from "./pageTitles";
import { isPublicRoute, type Route, type RouteName } from "./route";

export type PageComponent = ComponentType<{ route: Route }>;

// The head every page starts with; a route whose page is still to come shows only this.
export function PageHead({ route }: { route: Route }) {
  const { t } = useTranslate();
  return (
    <header className="page-head" data-route={route.name}>
      <h1>{t(pageTitleKey(route))}</h1>
    </header>
  );
}

function HelpRoute({ route }: { route: Route }) {
  const { navigate } = useDriveApp();
  const article = route.name === "help" ? route.article : undefined;
  return <HelpPage article={article} onOpen={(slug) => navigate(slug ? { name: "help", article: slug } : { name: "help" })} />;
}

const BUILT_PAGES: Partial<Record<RouteName, PageComponent>> = {
  checkoutReturn: CheckoutReturnPage,
  chooseSync: ChooseSyncPage,
  help: HelpRoute,
  notifications: NotificationsPage,
  settings: SettingsPage,
  signIn: SignInRoute,
  sync: SyncPage,
  conflicts: ConflictsPage,
};

export interface RouteViewProps {
  route: Route;
  // Pages supplied by the caller take precedence over the built-in table.
  pages?: Partial<Record<RouteName, PageComponent>>;
}

export function RouteView({ route, pages }: RouteViewProps) {
  const Page = pages?.[route.name] ?? BUILT_PAGES[route.name] ?? PageHead;
  const page = <Page route={route} />;
  return isPublicRoute(route) ? <main className="public-page">{page}</main> : <AppShell route={route}>{page}</AppShell>;
}

import { useTranslate } from "../i18n/LocaleProvider";
import { pageTitleKey } from "../routes/pageTitles";
import type { Route } from "../routes/route";
import { DesktopNotificationSwitches } from "./DesktopNotificationSwitches";

// The notifications page's section about this computer, its last; it hides itself outside the
// window.
export function NotificationsPage({ route }: { route: Route }) {
  const { t } = useTranslate();
  return (
    <>
      <header className="page-head" data-route={route.name}>
        <h1>{t(pageTitleKey(route))}</h1>
      </header>
      <DesktopNotificationSwitches />
    </>
  );
}

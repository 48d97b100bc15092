import { useTranslate } from "../i18n/LocaleProvider";
import { pageTitleKey } from "../routes/pageTitles";
import type { Route } from "../routes/route";
import { AboutSection } from "./AboutSection";
import { LocalStorageSection } from "./LocalStorageSection";

// The settings page's sections about this computer, in the page's order; each hides itself
// outside the window.
export function SettingsPage({ route }: { route: Route }) {
  const { t } = useTranslate();
  return (
    <>
      <header className="page-head" data-route={route.name}>
        <h1>{t(pageTitleKey(route))}</h1>
      </header>
      <AboutSection />
      <LocalStorageSection />
    </>
  );
}

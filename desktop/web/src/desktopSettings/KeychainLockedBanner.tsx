import { useEffect, useState } from "react";
import { useTranslate } from "../i18n/LocaleProvider";
import { useOptionalDriveApp } from "../platform/config";

// The first thing of the sign-in form when the program could not open the keychain its sign-in
// is kept in: unlocking it and trying again spares a new sign-in.
export function KeychainLockedBanner() {
  const desktop = useOptionalDriveApp()?.desktop;
  const { t } = useTranslate();
  const [locked, setLocked] = useState(false);
  const [retrying, setRetrying] = useState(false);
  const usable = typeof desktop?.about === "function" && typeof desktop.retrySession === "function";

  useEffect(() => {
    if (!usable) return undefined;
    let active = true;
    desktop.about().then(
      (about) => {
        if (active) setLocked(about?.sessionStorage === "locked");
      },
      () => undefined,
    );
    return () => {
      active = false;
    };
  }, [desktop, usable]);

  if (!usable || !locked) return null;

  const retry = () => {
    setRetrying(true);
    desktop.retrySession().then((loaded) => {
      setRetrying(false);
      if (loaded) setLocked(false);
    });
  };

  return (
    <div role="alert" className="notice notice-warning" data-tone="warning" data-banner="keychainLocked">
      <strong className="notice-title">{t("desktop.keychainLocked.title")}</strong>
      <p>{t("desktop.keychainLocked.body")}</p>
      <button type="button" disabled={retrying} onClick={retry}>
        {t("desktop.keychainLocked.retry")}
      </button>
    </div>
  );
}

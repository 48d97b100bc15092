import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useMe } from "../api/queries";
import { DateTimeProvider, type DateTimeUser } from "../format/DateTimeProvider";
import { HeaderClock } from "../format/HeaderClock";
import { useLocale, useTranslate } from "../i18n/LocaleProvider";
import { useDriveApp } from "../platform/config";
import { signOutUser } from "../session/signOut";

// The signed-in header: the clock, who is signed in, the language switch and the user's sign-out.
export function AccountBar() {
  const app = useDriveApp();
  const queryClient = useQueryClient();
  const me = useMe();
  const { t } = useTranslate();
  const { locale, setLocale } = useLocale();
  const [leaving, setLeaving] = useState(false);
  const other = locale === "ar" ? "en" : "ar";
  const user = me.data as (DateTimeUser & { displayName?: unknown }) | undefined;
  const name = typeof user?.displayName === "string" ? user.displayName : "";

  const signOut = async () => {
    setLeaving(true);
    await signOutUser({ api: app.api, bridge: app.session, queryClient, showSignIn: () => app.navigate({ name: "signIn" }) });
  };

  return (
    <div className="account-bar">
      <DateTimeProvider user={user}>
        <HeaderClock />
      </DateTimeProvider>
      <bdi className="account-name" data-account-name>{name}</bdi>
      <button type="button" lang={other} onClick={() => void setLocale(other)}>
        {t("app.switchLanguage")}
      </button>
      <button type="button" disabled={leaving} onClick={() => void signOut()}>
        {t("app.signOut")}
      </button>
    </div>
  );
}

import { useTranslate } from "../i18n/LocaleProvider";

export function RenderFailure() {
  const { t } = useTranslate();
  return (
    <main className="public-page">
      <p role="alert">{t("errors.generic")}</p>
    </main>
  );
}

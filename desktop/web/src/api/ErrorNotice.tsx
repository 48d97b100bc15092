import { isSupportedLanguage } from "../i18n/languages";
import { useTranslate } from "../i18n/LocaleProvider";
import { errorMessageKey } from "./driveError";
import { errorMessageValues } from "./wait";

// How pages show a failed query or mutation: nothing without an error, otherwise a danger notice
// titled with the error's message in the current language.
export function ErrorNotice({ error }: { error: unknown }) {
  const { t, i18n } = useTranslate();
  if (error === null || error === undefined) return null;
  const language = isSupportedLanguage(i18n.language) ? i18n.language : "ar";
  return (
    <div role="alert" className="notice notice-danger" data-tone="danger">
      <strong className="notice-title">{t(errorMessageKey(error), errorMessageValues(error, language))}</strong>
    </div>
  );
}

import type { Language } from "../i18n/languages";

export function otherLanguage(language: Language): Language {
  return language === "ar" ? "en" : "ar";
}

import i18next, { type i18n as I18n } from "i18next";
import { initReactI18next } from "react-i18next";
import ar from "./dictionaries/ar.json";
import en from "./dictionaries/en.json";
import { DEFAULT_LANGUAGE, isSupportedLanguage, SUPPORTED_LANGUAGES, type Language } from "./languages";

export const LOCALE_STORAGE_KEY = "drive.locale";

// The page's one localisation instance; both dictionaries are compiled in, so nothing is fetched.
export const localization: I18n = i18next.createInstance();

// Initialises the library once, or switches it to `language` when it already runs.
export async function initLocalization(language: Language = DEFAULT_LANGUAGE): Promise<void> {
  if (!localization.isInitialized) {
    await localization.use(initReactI18next).init({
      resources: { ar: { translation: ar }, en: { translation: en } },
      lng: language,
      fallbackLng: DEFAULT_LANGUAGE,
      supportedLngs: [...SUPPORTED_LANGUAGES],
      ns: ["translation"],
      defaultNS: "translation",
      // Texts are never rendered as HTML (rich text is built from known tags only), so inserted
      // values go in as they are; the native side receives its texts the same way.
      interpolation: { escapeValue: false },
      returnNull: false,
      initAsync: false,
    });
    return;
  }
  if (localization.language !== language) await localization.changeLanguage(language);
}

export function currentLanguage(): Language {
  const language = localization.language;
  return isSupportedLanguage(language) ? language : DEFAULT_LANGUAGE;
}

// Storage may be missing or refuse to be read; either way the page starts in Arabic.
export function readStoredLocale(storage: Pick<Storage, "getItem"> | undefined = safeLocalStorage()): Language {
  try {
    const stored = storage?.getItem(LOCALE_STORAGE_KEY);
    return isSupportedLanguage(stored) ? stored : DEFAULT_LANGUAGE;
  } catch {
    return DEFAULT_LANGUAGE;
  }
}

export function safeLocalStorage(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

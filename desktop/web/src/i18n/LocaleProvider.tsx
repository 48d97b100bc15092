import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { I18nextProvider, useTranslation } from "react-i18next";
import { intlLocaleTag, isSupportedLanguage, textDirection, type Language, type TextDirection } from "./languages";
import { currentLanguage, localization, LOCALE_STORAGE_KEY, safeLocalStorage } from "./localization";

export interface LocaleState {
  locale: Language;
  dir: TextDirection;
  // The locale tag of numbers, dates and the component kit: "ar-EG" or "en-US".
  intlLocale: "ar-EG" | "en-US";
  setLocale: (language: Language) => Promise<void>;
}

const LocaleContext = createContext<LocaleState | null>(null);

export interface LocaleProviderProps {
  children: ReactNode;
  storage?: Pick<Storage, "setItem"> | undefined;
  root?: HTMLElement | undefined;
}

export function LocaleProvider({ children, storage = safeLocalStorage(), root }: LocaleProviderProps) {
  const [locale, setCurrent] = useState<Language>(currentLanguage);

  useEffect(() => {
    const follow = (language: string) => setCurrent(isSupportedLanguage(language) ? language : "ar");
    localization.on("languageChanged", follow);
    follow(localization.language);
    return () => localization.off("languageChanged", follow);
  }, []);

  useEffect(() => {
    const element = root ?? globalThis.document?.documentElement;
    if (!element) return;
    element.lang = locale;
    element.dir = textDirection(locale);
  }, [locale, root]);

  // The choice is stored first; a store that refuses it still switches the page.
  const setLocale = useCallback(
    async (language: Language) => {
      try {
        storage?.setItem(LOCALE_STORAGE_KEY, language);
      } catch {
        // The language still changes for this session.
      }
      await localization.changeLanguage(language);
    },
    [storage],
  );

  const value = useMemo<LocaleState>(
    () => ({ locale, dir: textDirection(locale), intlLocale: intlLocaleTag(locale), setLocale }),
    [locale, setLocale],
  );
  return (
    <I18nextProvider i18n={localization}>
      <LocaleContext.Provider value={value}>{children}</LocaleContext.Provider>
    </I18nextProvider>
  );
}

export function useLocale(): LocaleState {
  const state = useContext(LocaleContext);
  if (!state) throw new Error("useLocale must be used inside <LocaleProvider>");
  return state;
}

export type TranslateValues = Record<string, string | number>;

// The translate function of the current language, and the library.
export function useTranslate() {
  const { t, i18n } = useTranslation();
  const translate = useCallback((key: string, values?: TranslateValues) => t(key, values ?? {}) as string, [t]);
  return { t: translate, i18n };
}

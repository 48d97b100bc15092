export const SUPPORTED_LANGUAGES = ["ar", "en"] as const;

export type Language = (typeof SUPPORTED_LANGUAGES)[number];

export type TextDirection = "rtl" | "ltr";

// Arabic is the default and the fallback: a fresh installation starts in it.
export const DEFAULT_LANGUAGE: Language = "ar";

export function isSupportedLanguage(value: unknown): value is Language {
  return value === "ar" || value === "en";
}

export function textDirection(language: string): TextDirection {
  return language === "ar" ? "rtl" : "ltr";
}

// The locale of numbers, money, lists, percentages and the component kit.
export function intlLocaleTag(language: string): "ar-EG" | "en-US" {
  return language === "ar" ? "ar-EG" : "en-US";
}

export function numberingSystem(language: string): "arab" | "latn" {
  return language === "ar" ? "arab" : "latn";
}

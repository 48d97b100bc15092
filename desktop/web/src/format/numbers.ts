import { intlLocaleTag } from "../i18n/languages";

// Platform formatters are costly to build and every list row asks for one, so each locale and
// option set gets one formatter for the life of the page.
const numberFormats = new Map<string, Intl.NumberFormat>();

export function cachedNumberFormat(locale: string, options: Intl.NumberFormatOptions = {}): Intl.NumberFormat {
  const cacheKey = `${locale} ${JSON.stringify(options)}`;
  let format = numberFormats.get(cacheKey);
  if (!format) {
    format = new Intl.NumberFormat(locale, options);
    numberFormats.set(cacheKey, format);
  }
  return format;
}

export function formatNumber(value: number, language: string): string {
  return cachedNumberFormat(intlLocaleTag(language)).format(value);
}

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB", "PB"] as const;

// The unit stays in Latin letters in both languages; only the digits follow the language.
export function formatBytes(bytes: number, language: string): string {
  let value = bytes;
  let unit = 0;
  while (Math.abs(value) >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const format = cachedNumberFormat(intlLocaleTag(language), { maximumFractionDigits: unit === 0 ? 0 : 1 });
  return `${format.format(value)} ${BYTE_UNITS[unit]}`;
}

function currencyFormat(language: string, currency: string, whole: boolean): Intl.NumberFormat | undefined {
  try {
    return cachedNumberFormat(
      intlLocaleTag(language),
      whole ? { style: "currency", currency, minimumFractionDigits: 0, maximumFractionDigits: 0 } : { style: "currency", currency },
    );
  } catch {
    // The currency comes from the service; a code the platform does not know must not break the
    // screen that shows it.
    return undefined;
  }
}

export function formatMoney(amount: number, language: string, currency: string): string {
  const format = currencyFormat(language, currency, Number.isInteger(amount));
  return format ? format.format(amount) : `${formatNumber(amount, language)} ${currency}`;
}

// The usual number of decimals of a currency, as the platform's English currency format has it.
export function currencyDecimals(currency: string): number {
  try {
    return cachedNumberFormat("en-US", { style: "currency", currency }).resolvedOptions().maximumFractionDigits ?? 2;
  } catch {
    return 2;
  }
}

export function formatMinorUnits(amount: number, currency: string, language: string): string {
  return formatMoney(amount / 10 ** currencyDecimals(currency), language, currency);
}

export function initials(name: string): string {
  return name
    .split(/\s+/u)
    .filter((part) => part !== "")
    .slice(0, 2)
    .map((part) => String.fromCodePoint(part.codePointAt(0) ?? 0))
    .join("");
}

// First strong isolate … pop directional isolate: the inserted text keeps its own direction and
// does not reorder the sentence around it.
export function isolate(text: string): string {
  return `\u2068${text}\u2069`;
}

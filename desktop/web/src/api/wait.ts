import { intlLocaleTag } from "../i18n/languages";
import { isDriveError } from "./driveError";

const unitFormats = new Map<string, Intl.NumberFormat>();

function unitFormat(language: string, unit: "second" | "minute" | "hour"): Intl.NumberFormat {
  const tag = intlLocaleTag(language);
  const cacheKey = `${tag} ${unit}`;
  let format = unitFormats.get(cacheKey);
  if (!format) {
    format = new Intl.NumberFormat(tag, { style: "unit", unit, unitDisplay: "long" });
    unitFormats.set(cacheKey, format);
  }
  return format;
}

// A wait in the largest unit that keeps it short, always rounded up, so that the user never tries
// again before the service allows it.
export function formatWait(seconds: number, language: string): string {
  const whole = Math.max(1, Math.ceil(Number.isFinite(seconds) ? seconds : 1));
  if (whole < 60) return unitFormat(language, "second").format(whole);
  if (whole < 3600) return unitFormat(language, "minute").format(Math.ceil(whole / 60));
  return unitFormat(language, "hour").format(Math.ceil(whole / 3600));
}

export function errorMessageValues(thrown: unknown, language: string): { wait: string } | undefined {
  if (!isDriveError(thrown) || thrown.retryAfter === undefined) return undefined;
  return { wait: formatWait(thrown.retryAfter, language) };
}

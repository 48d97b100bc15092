import { createContext, useContext, useMemo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { isSupportedLanguage, type Language } from "../i18n/languages";
import { createDateFormatter, type DateFormatter, type DateTimePreferences, type DateValue } from "./dates";

export interface DateTimeUser {
  dateTimePreferences?: DateTimePreferences | null | undefined;
  timeZone?: string | null | undefined;
}

const DateTimeContext = createContext<DateFormatter | null>(null);

function useLanguage(): Language {
  const { i18n } = useTranslation();
  return isSupportedLanguage(i18n.language) ? i18n.language : "ar";
}

// The formatter of the current language with the user's preferences and zone; the settings page
// passes `preview` to show a choice before it is saved.
export function DateTimeProvider({
  user, preview, children,
}: { user?: DateTimeUser | null | undefined; preview?: DateTimeUser | undefined; children: ReactNode }) {
  const locale = useLanguage();
  const preferences = preview?.dateTimePreferences ?? user?.dateTimePreferences ?? undefined;
  const timeZone = preview?.timeZone ?? user?.timeZone ?? undefined;
  const formatter = useMemo(
    () => createDateFormatter({ ...(preferences ?? {}), locale, timeZone }),
    [locale, preferences, timeZone],
  );
  return <DateTimeContext.Provider value={formatter}>{children}</DateTimeContext.Provider>;
}

// The provided formatter, or one with the language's defaults.
export function useDateFormatter(): DateFormatter {
  const provided = useContext(DateTimeContext);
  const locale = useLanguage();
  return useMemo(() => provided ?? createDateFormatter({ locale }), [provided, locale]);
}

export type DateTimeKind = "dateTime" | "date" | "time" | "relative";

export function DateTimeText({ value, kind = "dateTime", secondary = true }: { value: DateValue; kind?: DateTimeKind; secondary?: boolean }) {
  const formatter = useDateFormatter();
  const moment = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(moment.getTime())) return null;
  const zone = formatter.zone(moment);
  const title = `${formatter.dateTime(moment)} · ${zone.name}${zone.offset ? ` (${zone.offset})` : ""}`;
  const parts =
    kind === "date"
      ? formatter.dateParts(moment)
      : kind === "dateTime"
        ? formatter.dateTimeParts(moment)
        : { primary: kind === "time" ? formatter.time(moment) : formatter.relative(moment), numeric: false };
  return (
    <time dateTime={moment.toISOString()} title={title}>
      <bdi {...(parts.numeric ? { dir: "ltr" } : {})}>{parts.primary}</bdi>
      {secondary && parts.secondary ? (
        <>
          {" "}
          <span className="date-secondary" style={{ opacity: 0.7 }}>{parts.secondary}</span>
        </>
      ) : null}
    </time>
  );
}

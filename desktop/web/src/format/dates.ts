import { intlLocaleTag, numberingSystem, type Language } from "../i18n/languages";

export type Calendar = "hijri" | "gregorian";
export type DateFormat = "system" | "short" | "medium" | "long" | "numeric";
export type TimeFormat = "system" | "h12" | "h24";
export type WeekStart = "system" | "sat" | "sun" | "mon";

// The user's date and time settings; a missing field takes the language's default.
export interface DateTimePreferences {
  calendar?: Calendar;
  dateFormat?: DateFormat;
  timeFormat?: TimeFormat;
  weekStart?: WeekStart;
  secondaryCalendar?: boolean;
  showClock?: boolean;
}

export type ResolvedPreferences = Required<DateTimePreferences>;

export interface DateFormatterOptions extends DateTimePreferences {
  locale: Language;
  // An IANA zone name; one the platform refuses counts as none (the device's zone).
  timeZone?: string | null | undefined;
}

export type DateValue = Date | number | string;

export interface DateParts {
  primary: string;
  secondary?: string;
  numeric: boolean;
}

export interface ZoneName {
  name: string;
  offset: string;
}

export interface ClockText {
  time: string;
  gregorian: string;
  hijri: string;
  zone: ZoneName;
}

export interface DateFormatter {
  locale: Language;
  calendar: Calendar;
  timeZone: string | undefined;
  preferences: ResolvedPreferences;
  intlLocale: "ar-EG" | "en-US";
  date(value: DateValue, format?: DateFormat): string;
  dateParts(value: DateValue, format?: DateFormat): DateParts;
  dateTime(value: DateValue): string;
  dateTimeParts(value: DateValue): DateParts;
  time(value: DateValue): string;
  relative(value: DateValue, now?: DateValue): string;
  daysFromNow(value: DateValue, now?: DateValue): string;
  day(text: string, style?: "short" | "medium"): string;
  calendarDate(value: DateValue, calendar: Calendar, format?: DateFormat): string;
  zone(moment?: DateValue): ZoneName;
  clock(moment?: DateValue): ClockText;
  firstDayOfWeek(): 0 | 1 | 6;
  weekday(n: number): string;
}

export function defaultPreferences(locale: Language): ResolvedPreferences {
  return {
    calendar: locale === "ar" ? "hijri" : "gregorian",
    dateFormat: "system",
    timeFormat: "system",
    weekStart: "system",
    secondaryCalendar: locale === "ar",
    showClock: true,
  };
}

export function resolvePreferences(locale: Language, given: DateTimePreferences = {}): ResolvedPreferences {
  const defaults = defaultPreferences(locale);
  const pick = <K extends keyof ResolvedPreferences>(key: K, allowed: readonly ResolvedPreferences[K][]): ResolvedPreferences[K] => {
    const value = given[key];
    return value !== undefined && allowed.includes(value as ResolvedPreferences[K]) ? (value as ResolvedPreferences[K]) : defaults[key];
  };
  return {
    calendar: pick("calendar", ["hijri", "gregorian"]),
    dateFormat: pick("dateFormat", ["system", "short", "medium", "long", "numeric"]),
    timeFormat: pick("timeFormat", ["system", "h12", "h24"]),
    weekStart: pick("weekStart", ["system", "sat", "sun", "mon"]),
    secondaryCalendar: pick("secondaryCalendar", [true, false]),
    showClock: pick("showClock", [true, false]),
  };
}

// Formatters are built once per locale and option set for the life of the page.
const dateFormats = new Map<string, Intl.DateTimeFormat>();
const relativeFormats = new Map<string, Intl.RelativeTimeFormat>();

function dateFormat(locale: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${locale} ${JSON.stringify(options)}`;
  let format = dateFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, options);
    dateFormats.set(key, format);
  }
  return format;
}

function relativeFormat(locale: string): Intl.RelativeTimeFormat | undefined {
  if (typeof Intl.RelativeTimeFormat !== "function") return undefined;
  let format = relativeFormats.get(locale);
  if (!format) {
    format = new Intl.RelativeTimeFormat(locale, { numeric: "auto" });
    relativeFormats.set(locale, format);
  }
  return format;
}

export function validTimeZone(zone: string | null | undefined): string | undefined {
  if (!zone) return undefined;
  try {
    new Intl.DateTimeFormat("en-US", { timeZone: zone });
    return zone;
  } catch {
    return undefined;
  }
}

function toDate(value: DateValue): Date | undefined {
  const date = value instanceof Date ? value : new Date(value);
  return Number.isNaN(date.getTime()) ? undefined : date;
}

const SECOND = 1_000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

export function createDateFormatter(options: DateFormatterOptions): DateFormatter {
  const locale = options.locale;
  const preferences = resolvePreferences(locale, options);
  const timeZone = validTimeZone(options.timeZone);
  const tag = intlLocaleTag(locale);
  const digits = numberingSystem(locale);
  const zoned = timeZone ? { timeZone } : {};
  const calendarLocale = (calendar: Calendar) =>
    `${tag}-u-ca-${calendar === "hijri" ? "islamic-umalqura" : "gregory"}-nu-${digits}`;
  const other = (calendar: Calendar): Calendar => (calendar === "hijri" ? "gregorian" : "hijri");
  const separator = locale === "ar" ? "، " : ", ";

  const calendarDate = (value: DateValue, calendar: Calendar, format: DateFormat = preferences.dateFormat): string => {
    const date = toDate(value);
    if (!date) return "";
    const where = calendarLocale(calendar);
    if (format === "numeric") {
      const parts = dateFormat(where, { year: "numeric", month: "2-digit", day: "2-digit", ...zoned }).formatToParts(date);
      const part = (type: string) => parts.find((item) => item.type === type)?.value ?? "";
      return `${part("year")}-${part("month")}-${part("day")}`;
    }
    const style = format === "system" ? (locale === "ar" ? "long" : "medium") : format;
    return dateFormat(where, { dateStyle: style, ...zoned }).format(date);
  };

  const time = (value: DateValue): string => {
    const date = toDate(value);
    if (!date) return "";
    const cycle = preferences.timeFormat === "h12" ? "h12" : preferences.timeFormat === "h24" ? "h23" : locale === "en" ? "h12" : "h23";
    return dateFormat(calendarLocale(preferences.calendar), { hour: "numeric", minute: "2-digit", hourCycle: cycle, ...zoned }).format(date);
  };

  const date = (value: DateValue, format?: DateFormat) => calendarDate(value, preferences.calendar, format);
  const dateTime = (value: DateValue) => {
    const primary = date(value);
    return primary === "" ? "" : `${primary}${separator}${time(value)}`;
  };

  const dateParts = (value: DateValue, format: DateFormat = preferences.dateFormat): DateParts => {
    const parts: DateParts = { primary: calendarDate(value, preferences.calendar, format), numeric: format === "numeric" };
    if (preferences.secondaryCalendar) parts.secondary = calendarDate(value, other(preferences.calendar), format);
    return parts;
  };

  const relativeLocale = `${tag}-u-nu-${digits}`;

  const relative = (value: DateValue, now: DateValue = Date.now()): string => {
    const moment = toDate(value);
    const reference = toDate(now);
    if (!moment || !reference) return "";
    const format = relativeFormat(relativeLocale);
    if (!format) return dateTime(moment);
    const difference = moment.getTime() - reference.getTime();
    const distance = Math.abs(difference);
    if (distance < 45 * SECOND) return format.format(0, "second");
    if (distance < HOUR) return format.format(Math.round(difference / MINUTE), "minute");
    if (distance < DAY) return format.format(Math.round(difference / HOUR), "hour");
    if (distance < 7 * DAY) return format.format(Math.round(difference / DAY), "day");
    return date(moment);
  };

  const daysFromNow = (value: DateValue, now: DateValue = Date.now()): string => {
    const moment = toDate(value);
    const reference = toDate(now);
    if (!moment || !reference) return "";
    const days = Math.max(0, Math.ceil((moment.getTime() - reference.getTime()) / DAY));
    const format = relativeFormat(relativeLocale);
    return format ? format.format(days, "day") : date(moment);
  };

  const day = (text: string, style: "short" | "medium" = "medium"): string => {
    const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
    if (!match) return text;
    const moment = new Date(Date.UTC(Number(match[1]), Number(match[2]) - 1, Number(match[3])));
    if (Number.isNaN(moment.getTime())) return text;
    const where = calendarLocale(preferences.calendar);
    return style === "short"
      ? dateFormat(where, { month: "short", day: "numeric", timeZone: "UTC" }).format(moment)
      : dateFormat(where, { dateStyle: "medium", timeZone: "UTC" }).format(moment);
  };

  const zone = (moment: DateValue = Date.now()): ZoneName => {
    const name = timeZone ?? new Intl.DateTimeFormat().resolvedOptions().timeZone;
    let offset = "";
    try {
      const at = toDate(moment) ?? new Date();
      offset = dateFormat(`${tag}-u-nu-${digits}`, { timeZone: name, timeZoneName: "shortOffset" })
        .formatToParts(at)
        .find((part) => part.type === "timeZoneName")?.value ?? "";
    } catch {
      offset = "";
    }
    return { name, offset };
  };

  const firstDayOfWeek = (): 0 | 1 | 6 => {
    switch (preferences.weekStart) {
      case "sat":
        return 6;
      case "sun":
        return 0;
      case "mon":
        return 1;
      default:
        return locale === "ar" ? 6 : 0;
    }
  };

  // Sunday 4 January 2026 is day 0.
  const weekday = (n: number): string =>
    dateFormat(`${tag}-u-nu-${digits}`, { weekday: "long", timeZone: "UTC" }).format(new Date(Date.UTC(2026, 0, 4 + n)));

  return {
    locale,
    calendar: preferences.calendar,
    timeZone,
    preferences,
    intlLocale: tag,
    date,
    dateParts,
    dateTime,
    dateTimeParts: (value) => {
      const parts = dateParts(value);
      return parts.primary === "" ? parts : { ...parts, primary: `${parts.primary}${separator}${time(value)}` };
    },
    time,
    relative,
    daysFromNow,
    day,
    calendarDate,
    zone,
    clock: (moment = Date.now()) => ({
      time: time(moment),
      gregorian: calendarDate(moment, "gregorian"),
      hijri: calendarDate(moment, "hijri"),
      zone: zone(moment),
    }),
    firstDayOfWeek,
    weekday,
  };
}

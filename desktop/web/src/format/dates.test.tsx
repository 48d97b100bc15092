// @vitest-environment jsdom
import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, test } from "vitest";
import { initLocalization } from "../i18n/localization";
import { createDateFormatter } from "./dates";
import { DateTimeProvider, DateTimeText } from "./DateTimeProvider";

afterEach(cleanup);

// 5 March 2026, 14:07 in Riyadh (UTC+3): 16 Ramadan 1447.
const MOMENT = Date.UTC(2026, 2, 5, 11, 7);
const RIYADH = "Asia/Riyadh";
const ARABIC_DIGIT = /[٠-٩]/;
const LATIN_DIGIT = /[0-9]/;

describe("date and time in Arabic with the defaults", () => {
  const ar = createDateFormatter({ locale: "ar", timeZone: RIYADH });

  test("the Hijri date in the long style with Arabic-Indic digits, a 24-hour time, and the Gregorian date beside it", () => {
    const parts = ar.dateTimeParts(MOMENT);
    expect(parts.primary).toBe("١٦ رمضان ١٤٤٧ هـ، ١٤:٠٧");
    expect(parts.secondary).toBe("٥ مارس ٢٠٢٦");
    expect(parts.numeric).toBe(false);
    expect(parts.primary).not.toMatch(LATIN_DIGIT);
  });

  test("the week starts on Saturday and the calendar is Umm al-Qura", () => {
    expect(ar.firstDayOfWeek()).toBe(6);
    expect(ar.calendar).toBe("hijri");
    expect(ar.weekday(0)).toBe("الأحد");
    expect(ar.intlLocale).toBe("ar-EG");
  });

  test("the zone's offset in Arabic digits", () => {
    expect(ar.zone(MOMENT)).toEqual({ name: RIYADH, offset: "غرينتش+٣" });
  });

  test("numeric dates in the Hijri calendar", () => {
    expect(ar.date(MOMENT, "numeric")).toBe("١٤٤٧-٠٩-١٦");
  });
});

describe("date and time in English with the defaults", () => {
  const en = createDateFormatter({ locale: "en", timeZone: RIYADH });

  test("a Gregorian medium date, a 12-hour time, and no second date", () => {
    const parts = en.dateTimeParts(MOMENT);
    expect(parts.primary.replace(/\u202f/g, " ")).toBe("Mar 5, 2026, 2:07 PM");
    expect(parts.secondary).toBeUndefined();
  });

  test.each([
    [{ dateFormat: "numeric" as const }, "2026-03-05"],
    [{ dateFormat: "short" as const }, "3/5/26"],
    [{ dateFormat: "long" as const }, "March 5, 2026"],
    [{ calendar: "hijri" as const, dateFormat: "long" as const }, "Ramadan 16, 1447 AH"],
  ])("%j → %s", (preferences, text) => {
    expect(createDateFormatter({ locale: "en", timeZone: RIYADH, ...preferences }).date(MOMENT)).toBe(text);
  });

  test.each([
    [{ timeFormat: "h24" as const }, "14:07"],
    [{ timeFormat: "h12" as const }, "2:07 PM"],
  ])("time %j → %s", (preferences, text) => {
    expect(createDateFormatter({ locale: "en", timeZone: RIYADH, ...preferences }).time(MOMENT).replace(/\u202f/g, " ")).toBe(text);
  });

  test.each([
    ["system", 0], ["sat", 6], ["sun", 0], ["mon", 1],
  ] as const)("week start %s → %i", (weekStart, first) => {
    expect(createDateFormatter({ locale: "en", weekStart }).firstDayOfWeek()).toBe(first);
  });

  test("weekday 0 is Sunday", () => expect(en.weekday(0)).toBe("Sunday"));
});

describe("relative times", () => {
  const en = createDateFormatter({ locale: "en", timeZone: "UTC" });
  const now = Date.UTC(2026, 2, 20, 12, 0);

  test.each([
    [-44 * 1000, "now"],
    [44 * 1000, "now"],
    [-89 * 1000, "1 minute ago"],
    [-91 * 1000, "2 minutes ago"],
    [-59 * 60 * 1000, "59 minutes ago"],
    [-3 * 3600 * 1000, "3 hours ago"],
    [2 * 3600 * 1000, "in 2 hours"],
    [-(6 * 24 + 23) * 3600 * 1000, "7 days ago"],
    [-7 * 24 * 3600 * 1000, "Mar 13, 2026"],
  ])("%i ms → %s", (offset, text) => expect(en.relative(now + offset, now)).toBe(text));

  test("in Arabic the word for now and Arabic-Indic digits", () => {
    const ar = createDateFormatter({ locale: "ar", timeZone: "UTC" });
    expect(ar.relative(now - 10_000, now)).toBe("الآن");
    expect(ar.relative(now - 5 * 60_000, now)).toMatch(ARABIC_DIGIT);
  });

  test.each([
    [-5 * 3600 * 1000, "today"],
    [0, "today"],
    [1, "tomorrow"],
    [24 * 3600 * 1000, "tomorrow"],
    [24 * 3600 * 1000 + 1, "in 2 days"],
  ])("daysFromNow %i ms → %s", (offset, text) => expect(en.daysFromNow(now + offset, now)).toBe(text));
});

describe("edge cases", () => {
  test("a zone the platform refuses falls back to the device's zone", () => {
    const formatter = createDateFormatter({ locale: "en", timeZone: "Mars/Olympus_Mons" });
    expect(formatter.timeZone).toBeUndefined();
    expect(formatter.zone(MOMENT).name).toBe(new Intl.DateTimeFormat().resolvedOptions().timeZone);
  });

  test("preferences outside their values take the language's defaults", () => {
    const formatter = createDateFormatter({ locale: "ar", calendar: "julian" as never, weekStart: "fri" as never });
    expect(formatter.preferences).toMatchObject({ calendar: "hijri", weekStart: "system", secondaryCalendar: true });
  });

  test("calendar days are read at midnight UTC whatever the zone", () => {
    const formatter = createDateFormatter({ locale: "en", timeZone: "Pacific/Honolulu" });
    expect(formatter.day("2026-03-05")).toBe("Mar 5, 2026");
    expect(formatter.day("2026-03-05", "short")).toBe("Mar 5");
    expect(formatter.day("not a day")).toBe("not a day");
  });

  test("an unreadable value gives empty texts instead of failing", () => {
    const formatter = createDateFormatter({ locale: "en" });
    expect([formatter.date("nonsense"), formatter.dateTime(Number.NaN), formatter.time("x"), formatter.relative("x")]).toEqual(["", "", "", ""]);
  });

  test("the clock gives both calendars", () => {
    const clock = createDateFormatter({ locale: "en", timeZone: RIYADH }).clock(MOMENT);
    expect(clock.gregorian).toBe("Mar 5, 2026");
    expect(clock.hijri).toBe("Ram. 16, 1447 AH");
    expect(clock.zone.offset).toBe("GMT+3");
  });
});

describe("DateTimeText", () => {
  test("shows the user's calendar, the secondary date and a tooltip with the zone", async () => {
    await initLocalization("ar");
    const { container } = render(
      <DateTimeProvider user={{ timeZone: RIYADH, dateTimePreferences: { dateFormat: "numeric" } }}>
        <DateTimeText value={new Date(MOMENT)} kind="date" />
      </DateTimeProvider>,
    );
    const time = container.querySelector("time")!;
    expect(time.getAttribute("dateTime")).toBe("2026-03-05T11:07:00.000Z");
    expect(time.querySelector("bdi")?.textContent).toBe("١٤٤٧-٠٩-١٦");
    expect(time.querySelector("bdi")?.getAttribute("dir")).toBe("ltr");
    expect(time.querySelector(".date-secondary")?.textContent).toBe("٢٠٢٦-٠٣-٠٥");
    expect(time.getAttribute("title")).toBe("١٤٤٧-٠٩-١٦، ١٤:٠٧ · Asia/Riyadh (غرينتش+٣)");
  });

  test("a preview overrides the user's preferences, and secondary can be turned off", async () => {
    await initLocalization("en");
    const { container } = render(
      <DateTimeProvider user={{ timeZone: RIYADH }} preview={{ timeZone: "UTC", dateTimePreferences: { calendar: "gregorian", dateFormat: "long", secondaryCalendar: true } }}>
        <DateTimeText value={MOMENT} kind="date" secondary={false} />
      </DateTimeProvider>,
    );
    expect(container.textContent).toBe("March 5, 2026");
    await initLocalization("ar");
  });
});

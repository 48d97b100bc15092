import { useEffect, useState } from "react";
import { useTranslate } from "../i18n/LocaleProvider";
import { useDateFormatter } from "../format/DateTimeProvider";

// Milliseconds left until the next full minute of `now`.
export function untilNextMinute(now: number): number {
  return 60_000 - (((now % 60_000) + 60_000) % 60_000);
}

// The current moment, renewed at each full minute while the document is visible and at once when
// it becomes visible again; a hidden window keeps no timer running.
function useMinute(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const schedule = () => {
      clearTimeout(timer);
      timer = undefined;
      if (globalThis.document?.visibilityState === "hidden") return;
      timer = setTimeout(() => {
        setNow(Date.now());
        schedule();
      }, untilNextMinute(Date.now()));
    };
    const onVisibility = () => {
      if (globalThis.document?.visibilityState !== "hidden") setNow(Date.now());
      schedule();
    };
    schedule();
    globalThis.document?.addEventListener("visibilitychange", onVisibility);
    return () => {
      clearTimeout(timer);
      globalThis.document?.removeEventListener("visibilitychange", onVisibility);
    };
  }, []);
  return now;
}

// The header clock: the time, then the Gregorian and the Hijri date, in the user's preferences.
export function HeaderClock() {
  const formatter = useDateFormatter();
  const { t } = useTranslate();
  const now = useMinute();
  if (!formatter.preferences.showClock) return null;
  const clock = formatter.clock(now);
  const label = t("clock.label", {
    time: clock.time,
    gregorian: clock.gregorian,
    hijri: clock.hijri,
    zone: clock.zone.name,
    offset: clock.zone.offset,
  });
  return (
    <div className="header-clock" aria-label={label} title={clock.zone.offset ? `${clock.zone.name} (${clock.zone.offset})` : clock.zone.name}>
      <span className="header-clock-time">{clock.time}</span>
      <span className="header-clock-date" data-calendar="gregorian">{clock.gregorian}</span>
      <span className="header-clock-date" data-calendar="hijri">{clock.hijri}</span>
    </div>
  );
}

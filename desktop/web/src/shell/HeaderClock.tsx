import { useEffect, useState } from "react";
import { useDateFormatter } from "../format/DateTimeProvider";
import { useTranslate } from "../i18n/LocaleProvider";

// The time of day in the user's zone, with both calendars and the zone in its label. It ticks at
// each minute's turn rather than every second: nothing smaller is shown.
export function HeaderClock({ now = () => Date.now() }: { now?: () => number }) {
  const { t } = useTranslate();
  const formatter = useDateFormatter();
  const [moment, setMoment] = useState(now);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout>;
    const schedule = () => {
      const current = now();
      timer = setTimeout(() => {
        setMoment(now());
        schedule();
      }, 60_000 - (current % 60_000) + 50);
    };
    schedule();
    return () => clearTimeout(timer);
  }, [now]);
  const clock = formatter.clock(moment);
  const label = t("clock.label", { time: clock.time, gregorian: clock.gregorian, hijri: clock.hijri, zone: clock.zone.name, offset: clock.zone.offset });
  return (
    <time className="header-clock" dateTime={new Date(moment).toISOString()} aria-label={label} title={label}>
      {clock.time}
    </time>
  );
}

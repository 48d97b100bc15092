// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { initLocalization } from "../i18n/localization";
import { DateTimeProvider } from "../format/DateTimeProvider";
import { HeaderClock, untilNextMinute } from "./HeaderClock";

// 5 March 2026, 14:07:30 in Riyadh (UTC+3): 16 Ramadan 1447.
const MOMENT = Date.UTC(2026, 2, 5, 11, 7, 30);
const RIYADH = { timeZone: "Asia/Riyadh" };

function setVisibility(state: "visible" | "hidden") {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  document.dispatchEvent(new Event("visibilitychange"));
}

const time = () => document.querySelector(".header-clock-time")?.textContent;

beforeAll(async () => {
  await initLocalization("ar");
});
afterEach(() => {
  cleanup();
  setVisibility("visible");
  vi.useRealTimers();
});

describe("the header clock", () => {
  test.each([
    [0, 60_000],
    [1, 59_999],
    [59_999, 1],
    [-1, 1],
  ])("%s ms into the minute → the next tick in %s ms", (now, wait) => expect(untilNextMinute(now)).toBe(wait));

  test("shows the time, the Gregorian and the Hijri date, and names them all in its label", () => {
    vi.useFakeTimers({ now: MOMENT });
    render(<DateTimeProvider user={RIYADH}><HeaderClock /></DateTimeProvider>);
    expect(time()).toBe("١٤:٠٧");
    expect(document.querySelector('[data-calendar="gregorian"]')?.textContent).toBe("٥ مارس ٢٠٢٦");
    expect(document.querySelector('[data-calendar="hijri"]')?.textContent).toBe("١٦ رمضان ١٤٤٧ هـ");
    const label = screen.getByLabelText(/١٤:٠٧/).getAttribute("aria-label");
    expect(label).toContain("١٦ رمضان ١٤٤٧ هـ");
    expect(label).toContain("Asia/Riyadh");
  });

  test("ticks at the full minute, keeps no timer while hidden and catches up when shown", () => {
    vi.useFakeTimers({ now: MOMENT });
    render(<DateTimeProvider user={RIYADH}><HeaderClock /></DateTimeProvider>);
    act(() => void vi.advanceTimersByTime(29_999));
    expect(time()).toBe("١٤:٠٧");
    act(() => void vi.advanceTimersByTime(1));
    expect(time()).toBe("١٤:٠٨");
    act(() => setVisibility("hidden"));
    expect(vi.getTimerCount()).toBe(0);
    act(() => void vi.advanceTimersByTime(5 * 60_000));
    expect(time()).toBe("١٤:٠٨");
    act(() => setVisibility("visible"));
    expect(time()).toBe("١٤:١٣");
    expect(vi.getTimerCount()).toBe(1);
  });

  test("shows nothing when the user turned the clock off", () => {
    render(<DateTimeProvider user={{ ...RIYADH, dateTimePreferences: { showClock: false } }}><HeaderClock /></DateTimeProvider>);
    expect(document.querySelector(".header-clock")).toBeNull();
  });
});

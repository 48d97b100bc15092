// @vitest-environment jsdom
import { act, cleanup, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, test } from "vitest";
import { DriveError } from "../api/driveError";
import { ErrorNotice } from "../api/ErrorNotice";
import { isolate } from "../format/numbers";
import { LocaleProvider, useLocale, useTranslate } from "./LocaleProvider";
import { currentLanguage, initLocalization, localization, readStoredLocale } from "./localization";
import { RichText } from "./RichText";

function memoryStorage(initial: Record<string, string> = {}, failing = false) {
  const values = new Map(Object.entries(initial));
  return {
    values,
    getItem: (key: string) => {
      if (failing) throw new Error("denied");
      return values.get(key) ?? null;
    },
    setItem: (key: string, value: string) => {
      if (failing) throw new Error("denied");
      values.set(key, value);
    },
  };
}

afterEach(cleanup);

beforeAll(async () => {
  await initLocalization(readStoredLocale(memoryStorage()));
});

describe("the stored language", () => {
  test.each([
    [{}, false, "ar"],
    [{ "drive.locale": "en" }, false, "en"],
    [{ "drive.locale": "ar" }, false, "ar"],
    [{ "drive.locale": "fr" }, false, "ar"],
    [{ "drive.locale": "EN" }, false, "ar"],
    [{ "drive.locale": "en" }, true, "ar"],
  ])("%j (storage failing: %s) → %s", (stored, failing, language) => {
    expect(readStoredLocale(memoryStorage(stored, failing))).toBe(language);
  });

  test("no storage at all starts in Arabic", () => expect(readStoredLocale(undefined)).toBe("ar"));
});

describe("the localisation library", () => {
  test("starts in Arabic with Arabic as the fallback", async () => {
    await initLocalization("ar");
    expect(currentLanguage()).toBe("ar");
    expect(localization.t("errors.network")).toBe("لا يوجد اتصال بالخادم");
    expect(localization.options.fallbackLng).toEqual(["ar"]);
  });

  test("fills placeholders without escaping, and leaves single braces alone", async () => {
    await initLocalization("en");
    expect(localization.t("errors.tooManyRequestsWait", { wait: "<2 minutes> & more" })).toBe("Too many requests. Try again in <2 minutes> & more.");
    expect(localization.t("desktop.tray.conflicts")).toBe("Review conflicts ({count})");
    expect(localization.t("no.such.key")).toBe("no.such.key");
    await initLocalization("ar");
  });

  test("a Latin name inserted into an Arabic sentence is isolated and keeps its order", async () => {
    await initLocalization("ar");
    const text = localization.t("policy.refusal.blocked", { ext: isolate("tar.gz") });
    expect(text).toBe("لا تسمح مؤسستك بملفات .\u2068tar.gz\u2069.");
  });
});

describe("LocaleProvider", () => {
  test("sets lang and dir, and a switch stores the language first", async () => {
    await initLocalization("ar");
    const storage = memoryStorage();
    const { result } = renderHook(() => useLocale(), { wrapper: ({ children }) => <LocaleProvider storage={storage}>{children}</LocaleProvider> });
    expect(result.current.locale).toBe("ar");
    expect(document.documentElement.lang).toBe("ar");
    expect(document.documentElement.dir).toBe("rtl");
    expect(result.current.intlLocale).toBe("ar-EG");
    await act(() => result.current.setLocale("en"));
    expect(storage.values.get("drive.locale")).toBe("en");
    expect(result.current).toMatchObject({ locale: "en", dir: "ltr", intlLocale: "en-US" });
    expect(document.documentElement.dir).toBe("ltr");
    expect(document.documentElement.lang).toBe("en");
    await act(() => result.current.setLocale("ar"));
  });

  test("a store that refuses the write still switches the language", async () => {
    await initLocalization("ar");
    const { result } = renderHook(() => useLocale(), {
      wrapper: ({ children }) => <LocaleProvider storage={memoryStorage({}, true)}>{children}</LocaleProvider>,
    });
    await act(() => result.current.setLocale("en"));
    expect(result.current.dir).toBe("ltr");
    await act(() => result.current.setLocale("ar"));
  });

  test("useLocale outside the provider fails with its text", () => {
    expect(() => renderHook(() => useLocale())).toThrow("useLocale must be used inside <LocaleProvider>");
  });

  test("the translate hook follows the language", async () => {
    await initLocalization("ar");
    const { result } = renderHook(() => useTranslate(), { wrapper: ({ children }) => <LocaleProvider storage={memoryStorage()}>{children}</LocaleProvider> });
    expect(result.current.t("sync.states.up_to_date")).toBe("محدّث");
    await act(async () => {
      await localization.changeLanguage("en");
    });
    expect(result.current.t("sync.states.up_to_date")).toBe("Up to date");
    await act(async () => {
      await localization.changeLanguage("ar");
    });
  });
});

describe("RichText", () => {
  test("makes only <email> an element and keeps every other tag as text", () => {
    const { container } = render(<RichText text={'Sent to <email><b onclick="x">sam@example.com</b></email>; <img src=x onerror=alert(1)>'} />);
    const bdi = container.querySelector("bdi");
    expect(bdi?.getAttribute("dir")).toBe("ltr");
    expect(bdi?.textContent).toBe('<b onclick="x">sam@example.com</b>');
    expect(container.querySelector("b, img")).toBeNull();
    expect(container.textContent).toBe('Sent to <b onclick="x">sam@example.com</b>; <img src=x onerror=alert(1)>');
  });
});

describe("ErrorNotice", () => {
  test.each([
    [null, null],
    [undefined, null],
    [new DriveError("errors.tooManyRequests", { status: 429, retryAfter: 90 }), "Too many requests. Try again in 2 minutes."],
    [new DriveError("errors.quotaExceeded", { status: 507, code: "quota_exceeded" }), "Storage is full. Free space or upgrade the plan."],
    [new Error("a raw message never shows"), "Something went wrong"],
  ])("%o → %j", async (error, text) => {
    await initLocalization("en");
    const { container } = render(
      <LocaleProvider storage={memoryStorage()}>
        <ErrorNotice error={error} />
      </LocaleProvider>,
    );
    if (text === null) expect(container.textContent).toBe("");
    else expect(screen.getByRole("alert").textContent).toBe(text);
    await initLocalization("ar");
  });
});

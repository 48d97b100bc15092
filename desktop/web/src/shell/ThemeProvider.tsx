import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { readThemePreference, STORAGE_KEYS, writeKey, type ThemePreference } from "./storage";

export type Theme = "light" | "dark";

export interface ThemeState {
  preference: ThemePreference;
  theme: Theme;
  setPreference: (preference: ThemePreference) => void;
}

const DARK_QUERY = "(prefers-color-scheme: dark)";

// The entry page's inline script applies this same rule before the first paint.
export function resolveTheme(preference: ThemePreference, systemDark: boolean): Theme {
  return preference === "dark" || (preference === "system" && systemDark) ? "dark" : "light";
}

// The top bar's button and the palette's action: leave "system" for the opposite of what shows.
export function toggledPreference(theme: Theme): ThemePreference {
  return theme === "dark" ? "light" : "dark";
}

function darkQuery(): MediaQueryList | undefined {
  try {
    return globalThis.matchMedia?.(DARK_QUERY) ?? undefined;
  } catch {
    return undefined;
  }
}

const ThemeContext = createContext<ThemeState | null>(null);

export function ThemeProvider({ children, root }: { children: ReactNode; root?: HTMLElement }) {
  const [preference, setCurrent] = useState<ThemePreference>(readThemePreference);
  const [systemDark, setSystemDark] = useState(() => darkQuery()?.matches ?? false);

  useEffect(() => {
    if (preference !== "system") return;
    const query = darkQuery();
    if (!query) return;
    const follow = () => setSystemDark(query.matches);
    follow();
    query.addEventListener?.("change", follow);
    return () => query.removeEventListener?.("change", follow);
  }, [preference]);

  const theme = resolveTheme(preference, systemDark);
  useEffect(() => {
    const element = root ?? globalThis.document?.documentElement;
    if (!element) return;
    element.classList.toggle("dark", theme === "dark");
    element.style.colorScheme = theme;
  }, [theme, root]);

  const setPreference = useCallback((next: ThemePreference) => {
    // A store that refuses the write still switches the theme for this run.
    writeKey(STORAGE_KEYS.theme, next);
    setCurrent(next);
  }, []);

  const value = useMemo(() => ({ preference, theme, setPreference }), [preference, theme, setPreference]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeState {
  const state = useContext(ThemeContext);
  if (!state) throw new Error("useTheme must be used inside <ThemeProvider>");
  return state;
}

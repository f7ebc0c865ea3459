import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

import { api } from "../api/api";
import { applyResolved, DARK_QUERY, isTheme, resolveTheme, type ResolvedTheme, type Theme } from "./theme";

export interface ThemeContextValue {
  theme: Theme;
  setTheme: (theme: Theme) => Promise<void>;
  resolvedTheme: ResolvedTheme;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export interface ThemeProviderProps {
  children?: ReactNode;
  defaultTheme?: Theme;
}

/** Reads the saved theme once and renders nothing until it has been read (or failed to read). */
export function ThemeProvider({ children, defaultTheme = "dark" }: ThemeProviderProps) {
  const [theme, setThemeState] = useState<Theme>(defaultTheme);
  const [resolvedTheme, setResolvedTheme] = useState<ResolvedTheme>(() => resolveTheme(defaultTheme));
  const [loaded, setLoaded] = useState(false);

  const apply = useCallback((value: Theme) => {
    const resolved = resolveTheme(value);
    applyResolved(resolved);
    setResolvedTheme(resolved);
  }, []);

  useEffect(() => {
    let live = true;
    api
      .getSetting("theme")
      .then(
        (saved) => (isTheme(saved) ? saved : defaultTheme),
        (error) => {
          console.error("Failed to load theme:", error);
          return defaultTheme;
        },
      )
      .then((value) => {
        if (!live) return;
        // Applied before the children mount, so the first frame already has the right palette.
        apply(value);
        setThemeState(value);
        setLoaded(true);
      });
    return () => {
      live = false;
    };
    // Once per mount.
  }, []);

  // While "system" is chosen, follow the appearance query.
  useEffect(() => {
    if (theme !== "system" || typeof window === "undefined" || typeof window.matchMedia !== "function") return;
    const query = window.matchMedia(DARK_QUERY);
    const follow = (e: MediaQueryListEvent) => {
      const resolved: ResolvedTheme = e.matches ? "dark" : "light";
      applyResolved(resolved);
      setResolvedTheme(resolved);
    };
    query.addEventListener("change", follow);
    return () => query.removeEventListener("change", follow);
  }, [theme]);

  const setTheme = useCallback(
    async (value: Theme) => {
      setThemeState(value);
      apply(value);
      try {
        await api.saveSetting("theme", value);
      } catch (error) {
        console.error("Failed to save theme:", error);
      }
    },
    [apply],
  );

  const value = useMemo(() => ({ theme, setTheme, resolvedTheme }), [theme, setTheme, resolvedTheme]);
  if (!loaded) return null;
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error("useTheme must be used within a ThemeProvider");
  return value;
}

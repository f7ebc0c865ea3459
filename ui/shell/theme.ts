// Theme values and how one is applied to the document.

export type Theme = "dark" | "light" | "system";
export type ResolvedTheme = "dark" | "light";

export const DARK_QUERY = "(prefers-color-scheme: dark)";

/** Only the three exact-case values are themes ("Dark" and "blue" are not). */
export function isTheme(value: unknown): value is Theme {
  return value === "dark" || value === "light" || value === "system";
}

export function systemAppearance(): ResolvedTheme {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return "dark";
  return window.matchMedia(DARK_QUERY).matches ? "dark" : "light";
}

export function resolveTheme(theme: Theme): ResolvedTheme {
  return theme === "system" ? systemAppearance() : theme;
}

/** Sets `data-theme` on the root element, which selects the palette. */
export function applyResolved(resolved: ResolvedTheme): void {
  if (typeof document !== "undefined") document.documentElement.setAttribute("data-theme", resolved);
}

import { ChartColumn, Database, FilePen, Info, LayoutDashboard, Settings, Upload, type LucideIcon } from "lucide-react";

export interface NavEntry {
  path: string;
  label: string;
  icon: LucideIcon;
}

/** The sidebar's entries in order; the Analytics entry is shown only while the analytics flag is on. */
export const NAV_ENTRIES: NavEntry[] = [
  { path: "/", label: "Dashboard", icon: LayoutDashboard },
  { path: "/import", label: "Import", icon: Upload },
  { path: "/database", label: "Database", icon: Database },
  { path: "/pdf-editor", label: "PDF Editor", icon: FilePen },
  { path: "/analytics", label: "Analytics", icon: ChartColumn },
  { path: "/settings", label: "Settings", icon: Settings },
  { path: "/about", label: "About", icon: Info },
];

/** An entry is active on its own path and below it ("/database/x"); the Dashboard only on "/" itself. */
export function isActive(pathname: string, entryPath: string): boolean {
  if (entryPath === "/") return pathname === "/";
  return pathname === entryPath || pathname.startsWith(entryPath + "/");
}

export function visibleEntries(showAnalytics: boolean): NavEntry[] {
  return NAV_ENTRIES.filter((e) => showAnalytics || e.path !== "/analytics");
}

/** The Analytics flag from the saved `showAnalytics`: never saved or "true" shows it, any other text hides it. */
export function analyticsFlag(saved: string | null): boolean {
  return saved === null || saved === "true";
}

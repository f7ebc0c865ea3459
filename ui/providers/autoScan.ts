// The start-up scan's decision, read from the stored preferences.
import type { SettingsMap } from "../api/types";

export interface StartupScan {
  path: string;
  recursive: boolean;
}

/**
 * The scan to run at start, or null: only when auto-scan is exactly "true" and a folder is set. A missing or
 * empty "autoScanRecursive" counts as on, as the settings page shows it.
 */
export function startupScan(settings: SettingsMap): StartupScan | null {
  const path = settings.autoScanPath ?? "";
  if (settings.autoScanEnabled !== "true" || path === "") return null;
  const recursive = settings.autoScanRecursive;
  return { path, recursive: recursive === undefined || recursive === "" || recursive === "true" };
}

/** New records of a scan: results stored now, not duplicates. */
export function countNew(results: { success: boolean; is_duplicate: boolean }[]): number {
  return results.filter((r) => r.success && !r.is_duplicate).length;
}

/** A file of a scan or watch that was not imported (neither stored nor a duplicate), with the core's reason. */
export interface FailedFile {
  path: string;
  message: string;
}

export function failedFiles(results: { path: string; success: boolean; is_duplicate: boolean; message: string }[]): FailedFile[] {
  return results.filter((r) => !r.success && !r.is_duplicate).map((r) => ({ path: r.path, message: r.message }));
}

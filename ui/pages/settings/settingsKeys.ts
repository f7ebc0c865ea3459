// The front end's preference keys and how the settings page reads them from the store's answer.
import type { AutoScanResult, SettingsMap } from "../../api/types";
import { failedFiles } from "../../providers/autoScan";

export const SETTINGS_KEYS = {
  THEME: "theme",
  SHOW_DELETE_BUTTON: "showDeleteButton",
  SHOW_ANALYTICS: "showAnalytics",
  ALLOW_DATABASE_EDITS: "allowDatabaseEdits",
  AUTO_SCAN_ENABLED: "autoScanEnabled",
  AUTO_SCAN_PATH: "autoScanPath",
  AUTO_SCAN_RECURSIVE: "autoScanRecursive",
} as const;

/** The page's preference values (all but the theme, which comes from the theme provider). */
export interface PagePreferences {
  showDeleteButton: boolean;
  showAnalytics: boolean;
  allowDatabaseEdits: boolean;
  autoScanEnabled: boolean;
  autoScanPath: string;
  autoScanRecursive: boolean;
}

export const DEFAULT_PREFERENCES: PagePreferences = {
  showDeleteButton: false,
  showAnalytics: true,
  allowDatabaseEdits: false,
  autoScanEnabled: false,
  autoScanPath: "",
  autoScanRecursive: true,
};

const on = (value: string) => value === "true";

/**
 * The stored values over the defaults: "showAnalytics" whenever its key is present (an empty value is off),
 * every other key only when its value is non-empty; only "true" is on. Other keys are ignored.
 */
export function readPreferences(settings: SettingsMap): PagePreferences {
  const prefs = { ...DEFAULT_PREFERENCES };
  const present = (key: string) => Object.prototype.hasOwnProperty.call(settings, key);
  const filled = (key: string) => present(key) && typeof settings[key] === "string" && settings[key] !== "";
  if (filled(SETTINGS_KEYS.SHOW_DELETE_BUTTON)) prefs.showDeleteButton = on(settings[SETTINGS_KEYS.SHOW_DELETE_BUTTON]);
  if (present(SETTINGS_KEYS.SHOW_ANALYTICS)) prefs.showAnalytics = on(settings[SETTINGS_KEYS.SHOW_ANALYTICS]);
  if (filled(SETTINGS_KEYS.ALLOW_DATABASE_EDITS))
    prefs.allowDatabaseEdits = on(settings[SETTINGS_KEYS.ALLOW_DATABASE_EDITS]);
  if (filled(SETTINGS_KEYS.AUTO_SCAN_ENABLED)) prefs.autoScanEnabled = on(settings[SETTINGS_KEYS.AUTO_SCAN_ENABLED]);
  if (filled(SETTINGS_KEYS.AUTO_SCAN_PATH)) prefs.autoScanPath = settings[SETTINGS_KEYS.AUTO_SCAN_PATH];
  if (filled(SETTINGS_KEYS.AUTO_SCAN_RECURSIVE))
    prefs.autoScanRecursive = on(settings[SETTINGS_KEYS.AUTO_SCAN_RECURSIVE]);
  return prefs;
}

/** The reset's question: it names everything the reset removes from the store. */
export const RESET_QUESTION =
  "Are you sure you want to reset all settings to defaults?\n\n" +
  "This removes every setting, your saved stamps and signatures, and signs you out of your account on this device.";

/** The pause after the last keystroke in the folder field before a watch starts on the typed folder. */
export const WATCH_TYPING_PAUSE_MS = 500;

/** Whether a folder may be watched: not empty, and not the root of the file system (a first "/" typed). */
export function watchableFolder(folder: string): boolean {
  const trimmed = folder.trim();
  return trimmed !== "" && !/^[\\/]+$/.test(trimmed);
}

export type ScanStatus = { text: string; tone: "success" | "warning" | "muted" };

/** The auto-scan card's status word group. */
export function scanStatus(watching: boolean, autoScanEnabled: boolean, folder: string): ScanStatus {
  if (watching) return { text: "Watching", tone: "success" };
  if (autoScanEnabled && folder !== "") return { text: "Ready (not watching)", tone: "warning" };
  if (autoScanEnabled) return { text: "No folder selected", tone: "warning" };
  return { text: "Disabled", tone: "muted" };
}

/** Counts of a folder scan: imported (success), duplicates, and the rest as errors. */
export function countScan(results: { success: boolean; is_duplicate: boolean }[]) {
  let imported = 0;
  let duplicates = 0;
  let errors = 0;
  for (const r of results) {
    if (r.success) imported++;
    if (r.is_duplicate) duplicates++;
    if (!r.success && !r.is_duplicate) errors++;
  }
  return { imported, duplicates, errors };
}

/** Failed files named in Scan Now's result; the rest are counted. */
export const SCAN_FAILURES_NAMED = 20;

/**
 * Scan Now's result: the counts, then each file that could not be imported (its path under the scanned folder)
 * with the core's reason.
 */
export function scanMessage(results: AutoScanResult[], folder: string): string {
  const { imported, duplicates, errors } = countScan(results);
  let text = `Scan complete!\n\nImported: ${imported}\nDuplicates: ${duplicates}\nErrors: ${errors}`;
  const failed = failedFiles(results);
  if (failed.length === 0) return text;
  const base = folder.replace(/[\\/]+$/, "");
  const under = (path: string) =>
    path.startsWith(base) && "/\\".includes(path.charAt(base.length)) ? path.slice(base.length + 1) : path;
  text += "\n\nNot imported:";
  for (const f of failed.slice(0, SCAN_FAILURES_NAMED)) text += `\n${under(f.path)}: ${f.message}`;
  if (failed.length > SCAN_FAILURES_NAMED) text += `\n...and ${failed.length - SCAN_FAILURES_NAMED} more`;
  return text;
}

/** Today's date in UTC as YYYY-MM-DD, for the default names of the whole-store exports. */
export function utcDate(now: Date): string {
  return now.toISOString().slice(0, 10);
}

/**
 * The message of a whole-store CSV import. An import that saved or matched rows is done, with its counts, also
 * when some rows were skipped for errors; only an import that stored nothing and skipped rows failed.
 */
export function csvImportMessage(r: { success: boolean; imported: number; duplicates: number; errors: number; message: string }): string {
  const done = `Successfully imported ${r.imported} records.\n${r.duplicates} duplicates skipped.`;
  if (r.success) return done;
  if (r.imported > 0 || r.duplicates > 0) return `${done}\n${r.errors} ${r.errors === 1 ? "row" : "rows"} skipped for errors.`;
  return `Import failed: ${r.message}`;
}

/** The update provider's bookkeeping: local-storage keys, timing constants and the stored update info. */

export const LAST_CHECK_KEY = "vln_last_update_check";
export const PENDING_UPDATE_KEY = "vln_pending_update";
export const SHOWN_VERSION_KEY = "vln_update_shown_version";

export const FIRST_CHECK_DELAY_MS = 3_000;
export const MIN_CHECK_INTERVAL_MS = 3_600_000;

export const NO_NOTES = "No release notes available.";

export interface UpdateInfo {
  version: string;
  notes: string;
  date: string;
}

/** The info of a found update: notes and date fall back to a fixed text and the current time. */
export function updateInfoOf(handle: { version: string; body?: string; date?: string }, now = new Date()): UpdateInfo {
  return {
    version: handle.version,
    notes: handle.body ? handle.body : NO_NOTES,
    date: handle.date ? handle.date : now.toISOString(),
  };
}

/**
 * How long ago the last successful check was, in whole minutes, when it is too recent for an unforced check;
 * null when the check may run (no record, a record that is no integer, or an hour or more ago).
 */
export function recentCheckMinutes(stored: string | null, now: number): number | null {
  if (stored === null || !/^[+-]?\d+$/.test(stored.trim())) return null;
  const elapsed = now - Number(stored.trim());
  return elapsed < MIN_CHECK_INTERVAL_MS ? Math.round(elapsed / 60_000) : null;
}

/** The percentage of a download: 0 until the total is known. */
export function percentOf(downloaded: number, total: number): number {
  return total > 0 ? Math.min(100, Math.round((downloaded / total) * 100)) : 0;
}

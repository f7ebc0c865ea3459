/** The update provider's bookkeeping: local-storage keys, timing constants, the stored update info, progress. */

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

/** The part of the web view's local storage the bookkeeping uses. */
export type KeyStore = Pick<Storage, "getItem" | "setItem" | "removeItem">;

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

/** Notes a successful check (whether or not it found an update). */
export function recordCheck(store: KeyStore, now: number): void {
  store.setItem(LAST_CHECK_KEY, String(now));
}

/**
 * The update whose download completed in an earlier run. A record that is no JSON is logged and removed; so is
 * one that is no object with a version text (it would show as "Update vundefined ready"). Missing notes and
 * date read as for a found update.
 */
export function readPendingUpdate(store: KeyStore, now = new Date()): UpdateInfo | null {
  const stored = store.getItem(PENDING_UPDATE_KEY);
  if (stored === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(stored);
  } catch (e) {
    console.error("Failed to parse stored update info:", e);
    store.removeItem(PENDING_UPDATE_KEY);
    return null;
  }
  const fields = typeof parsed === "object" && parsed !== null && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : null;
  if (!fields || typeof fields.version !== "string" || fields.version === "") {
    console.error("Ignoring stored update info that names no version:", stored);
    store.removeItem(PENDING_UPDATE_KEY);
    return null;
  }
  const text = (v: unknown) => (typeof v === "string" ? v : undefined);
  return updateInfoOf({ version: fields.version, body: text(fields.notes), date: text(fields.date) }, now);
}

/** Forgets the pending update (a check found none). */
export function clearPendingUpdate(store: KeyStore): void {
  store.removeItem(PENDING_UPDATE_KEY);
}

/**
 * Records a completed download as pending and answers whether its dialog opens by itself: only the first time
 * that version completes (the shown version is then recorded).
 */
export function recordDownloaded(store: KeyStore, info: UpdateInfo): boolean {
  store.setItem(PENDING_UPDATE_KEY, JSON.stringify(info));
  if (store.getItem(SHOWN_VERSION_KEY) === info.version) return false;
  store.setItem(SHOWN_VERSION_KEY, info.version);
  return true;
}

/** Before an install: the pending record and the shown version go (and stay gone if the install fails). */
export function clearForInstall(store: KeyStore): void {
  store.removeItem(PENDING_UPDATE_KEY);
  store.removeItem(SHOWN_VERSION_KEY);
}

/** The percentage of a download: 0 until the total is known. */
export function percentOf(downloaded: number, total: number): number {
  return total > 0 ? Math.min(100, Math.round((downloaded / total) * 100)) : 0;
}

/** Counts a download's bytes from its events and answers the percentage after each one. */
export function progressCounter(): {
  started(contentLength: number | null | undefined): number;
  progress(chunkLength: number): number;
  readonly total: number;
} {
  let downloaded = 0;
  let total = 0;
  return {
    started(contentLength) {
      total = contentLength ?? 0;
      return percentOf(downloaded, total);
    },
    progress(chunkLength) {
      downloaded += chunkLength;
      return percentOf(downloaded, total);
    },
    get total() {
      return total;
    },
  };
}

// The window event "records-changed": sent when records were saved or removed while a screen showing them may be
// open (the start-up scan, the folder watch, Scan Now, the Import page's queue, a CSV import or clearing from the
// Settings page), so that the screens showing figures or records (the Dashboard, the Database page, the Sync card)
// load them again.
import { useEffect, useRef } from "react";

export const RECORDS_CHANGED = "records-changed";

export function announceRecordsChanged(): void {
  window.dispatchEvent(new Event(RECORDS_CHANGED));
}

/** The pause after the last announcement before `reload` runs: a burst of watch imports reloads once. */
export const RELOAD_PAUSE_MS = 300;

/** Runs `reload` after records changed elsewhere, once per burst of announcements. */
export function useRecordsChanged(reload: () => void): void {
  const latest = useRef(reload);
  latest.current = reload;
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onChange = () => {
      clearTimeout(timer);
      timer = setTimeout(() => latest.current(), RELOAD_PAUSE_MS);
    };
    window.addEventListener(RECORDS_CHANGED, onChange);
    return () => {
      clearTimeout(timer);
      window.removeEventListener(RECORDS_CHANGED, onChange);
    };
  }, []);
}

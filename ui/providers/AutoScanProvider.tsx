import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

import { api } from "../api/api";
import { listenInEffect } from "../api/bridge";
import type { AutoScanResult } from "../api/types";
import { announceRecordsChanged } from "../shell/recordsChanged";
import { countNew, startupScan } from "./autoScan";
import { AutoScanToast } from "./AutoScanToast";

const TOAST_MS = 8000;

/** The event of the core's folder watch: one per imported file, failures included. */
export const AUTO_SCAN_RESULT_EVENT = "auto-scan-result";

export interface AutoScanValue {
  hasScanned: boolean;
  /** The Settings page reports whether the core's folder watch runs; while it does, its imports are announced. */
  setWatching: (running: boolean) => void;
}

const AutoScanContext = createContext<AutoScanValue>({ hasScanned: false, setWatching: () => {} });

export function useAutoScan() {
  return useContext(AutoScanContext);
}

type Toast = { source: "startup" | "watch"; count: number };

/**
 * Scans the auto-scan folder once per start and announces the new records in a toast; while the folder watch
 * runs, the records it imports are announced the same way ("... from the watched folder"), counted together
 * while the toast is shown. Both tell the screens showing records that records changed.
 */
export function AutoScanProvider({ children }: { children?: ReactNode }) {
  const [hasScanned, setHasScanned] = useState(false);
  const [startupToast, setStartupToast] = useState<number | null>(null);
  const [watchToast, setWatchToast] = useState<number | null>(null);
  const [watching, setWatching] = useState(false);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const scan = startupScan(await api.loadSettings());
        if (!scan) return;
        console.log("Auto-scan: Starting scan on startup...");
        const count = countNew(await api.scanFolderNow(scan.path, scan.recursive));
        if (count > 0) {
          console.log(`Auto-scan: Imported ${count} new record(s)`);
          announceRecordsChanged();
          if (live) setStartupToast(count);
        } else {
          console.log("Auto-scan: No new records to import");
        }
      } catch (error) {
        console.error("Auto-scan failed:", error);
      } finally {
        if (live) setHasScanned(true);
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  // A watch started before this page was loaded (the page reloaded while the core kept watching).
  useEffect(() => {
    let live = true;
    api.getWatchStatus().then(
      (status) => live && status.is_running && setWatching(true),
      (error) => console.error("Failed to read the folder watch status:", error),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!watching) return;
    return listenInEffect<AutoScanResult>(AUTO_SCAN_RESULT_EVENT, (result) => {
      if (!result?.success || result.is_duplicate) return;
      announceRecordsChanged();
      setWatchToast((n) => (n ?? 0) + 1);
    });
  }, [watching]);

  // Each toast goes 8 s after it was last set (a further watch import restarts the time).
  useEffect(() => {
    if (startupToast === null) return;
    const timer = setTimeout(() => setStartupToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [startupToast]);
  useEffect(() => {
    if (watchToast === null) return;
    const timer = setTimeout(() => setWatchToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [watchToast]);

  const report = useCallback((running: boolean) => setWatching(running), []);
  const value = useMemo(() => ({ hasScanned, setWatching: report }), [hasScanned, report]);
  const toasts: Toast[] = [];
  if (startupToast !== null) toasts.push({ source: "startup", count: startupToast });
  if (watchToast !== null) toasts.push({ source: "watch", count: watchToast });

  return (
    <AutoScanContext.Provider value={value}>
      {children}
      {toasts.map((t) => (
        <AutoScanToast
          key={t.source}
          count={t.count}
          source={t.source}
          onDismiss={() => (t.source === "startup" ? setStartupToast(null) : setWatchToast(null))}
        />
      ))}
    </AutoScanContext.Provider>
  );
}

import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

import { api } from "../api/api";
import { listenInEffect } from "../api/bridge";
import type { AutoScanResult } from "../api/types";
import { announceRecordsChanged } from "../shell/recordsChanged";
import { countNew, failedFiles, startupScan, type FailedFile } from "./autoScan";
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

/** What a toast announces: the new records and the files that could not be imported. */
type Notice = { count: number; failures: FailedFile[] };
type Toast = Notice & { source: "startup" | "watch" };

/**
 * Scans the auto-scan folder once per start and announces the new records in a toast; while the folder watch
 * runs, the records it imports are announced the same way ("... from the watched folder"), counted together
 * while the toast is shown. Files that could not be imported are named with the core's reason, and such a toast
 * stays until it is closed. Both tell the screens showing records that records changed.
 */
export function AutoScanProvider({ children }: { children?: ReactNode }) {
  const [hasScanned, setHasScanned] = useState(false);
  const [startupToast, setStartupToast] = useState<Notice | null>(null);
  const [watchToast, setWatchToast] = useState<Notice | null>(null);
  const [watching, setWatching] = useState(false);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const scan = startupScan(await api.loadSettings());
        if (!scan) return;
        console.log("Auto-scan: Starting scan on startup...");
        const results = await api.scanFolderNow(scan.path, scan.recursive);
        const count = countNew(results);
        const failures = failedFiles(results);
        if (count > 0) {
          console.log(`Auto-scan: Imported ${count} new record(s)`);
          announceRecordsChanged();
        } else {
          console.log("Auto-scan: No new records to import");
        }
        for (const f of failures) console.warn(`Auto-scan: ${f.path} not imported: ${f.message}`);
        if (live && (count > 0 || failures.length > 0)) setStartupToast({ count, failures });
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
      if (!result || result.is_duplicate) return;
      if (result.success) {
        announceRecordsChanged();
        setWatchToast((t) => ({ count: (t?.count ?? 0) + 1, failures: t?.failures ?? [] }));
        return;
      }
      console.warn(`Folder watch: ${result.path} not imported: ${result.message}`);
      setWatchToast((t) => ({ count: t?.count ?? 0, failures: [...(t?.failures ?? []), ...failedFiles([result])] }));
    });
  }, [watching]);

  // Each toast goes 8 s after it was last set (a further watch import restarts the time); one that names failed
  // files stays until it is closed.
  useEffect(() => {
    if (startupToast === null || startupToast.failures.length > 0) return;
    const timer = setTimeout(() => setStartupToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [startupToast]);
  useEffect(() => {
    if (watchToast === null || watchToast.failures.length > 0) return;
    const timer = setTimeout(() => setWatchToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [watchToast]);

  const report = useCallback((running: boolean) => setWatching(running), []);
  const value = useMemo(() => ({ hasScanned, setWatching: report }), [hasScanned, report]);
  const toasts: Toast[] = [];
  if (startupToast !== null) toasts.push({ source: "startup", ...startupToast });
  if (watchToast !== null) toasts.push({ source: "watch", ...watchToast });

  return (
    <AutoScanContext.Provider value={value}>
      {children}
      {toasts.map((t) => (
        <AutoScanToast
          key={t.source}
          count={t.count}
          failures={t.failures}
          source={t.source}
          onDismiss={() => (t.source === "startup" ? setStartupToast(null) : setWatchToast(null))}
        />
      ))}
    </AutoScanContext.Provider>
  );
}

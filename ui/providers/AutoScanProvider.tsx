import { createContext, useContext, useEffect, useState, type ReactNode } from "react";

import { api } from "../api/api";
import { countNew, startupScan } from "./autoScan";
import { AutoScanToast } from "./AutoScanToast";

const TOAST_MS = 8000;

const AutoScanContext = createContext<{ hasScanned: boolean }>({ hasScanned: false });

export function useAutoScan() {
  return useContext(AutoScanContext);
}

/** Scans the auto-scan folder once per start and announces the new records in a toast. */
export function AutoScanProvider({ children }: { children?: ReactNode }) {
  const [hasScanned, setHasScanned] = useState(false);
  const [toast, setToast] = useState<number | null>(null);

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
          if (live) setToast(count);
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

  useEffect(() => {
    if (toast === null) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  return (
    <AutoScanContext.Provider value={{ hasScanned }}>
      {children}
      {toast !== null && <AutoScanToast count={toast} onDismiss={() => setToast(null)} />}
    </AutoScanContext.Provider>
  );
}

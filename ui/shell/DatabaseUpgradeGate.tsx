import { useEffect, useState, type ReactNode } from "react";

import { api } from "../api/api";
import type { DatabaseStatus } from "../api/types";
import { Progress } from "../components";

/** How often the upgrade's progress is asked while it runs. */
export const UPGRADE_POLL_MS = 250;

export function UpgradeScreen({ status }: { status: DatabaseStatus }) {
  return (
    <div className="flex h-screen items-center justify-center bg-background text-foreground">
      <div className="w-80 space-y-4 text-center" role="status">
        <p className="text-sm font-medium">Updating the database (one time)…</p>
        <Progress aria-label="Database update" value={status.done} max={status.total > 0 ? status.total : 100} />
      </div>
    </div>
  );
}

/**
 * Asks the core whether it is upgrading the store before anything else mounts: while it is, shows the upgrade
 * screen and asks again every UPGRADE_POLL_MS; once it is not (or the question fails), renders the children,
 * whose commands then find the store ready.
 */
export function DatabaseUpgradeGate({ children }: { children?: ReactNode }) {
  const [status, setStatus] = useState<DatabaseStatus | null>(null);
  const [ready, setReady] = useState(false);

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = () => {
      api.getDatabaseStatus().then(
        (s) => {
          if (!live) return;
          if (!s?.upgrading) {
            setReady(true);
            return;
          }
          setStatus(s);
          timer = setTimeout(ask, UPGRADE_POLL_MS);
        },
        (error) => {
          if (!live) return;
          console.error("Failed to read the database status:", error);
          setReady(true);
        },
      );
    };
    ask();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, []);

  if (ready) return <>{children}</>;
  if (status) return <UpgradeScreen status={status} />;
  return null;
}

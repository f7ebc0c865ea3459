import { useEffect, useState } from "react";
import { CheckCircle2, CloudOff, Laptop, Loader2, RefreshCw } from "lucide-react";

import { errorText } from "../../api/errors";
import { Button, Card, CardContent, CardDescription, CardHeader, CardTitle, Separator, Switch } from "../../components";
import { useAuth } from "../../providers/useAuth";
import { useSync } from "../../providers/useSync";
import { useRecordsChanged } from "../../shell/recordsChanged";
import { Banner } from "./Banner";
import { relativeTime, syncProgressText } from "./formats";
import { useMessages } from "./useMessages";

/**
 * "Multi-Device Sync": counts, the last sync, "Sync Now" and the start-up switch. The sync provider syncs and
 * holds the status, the running sync's progress and the last failure; the card shows them.
 */
export function SyncCard() {
  const { isAuthenticated } = useAuth();
  const { isSyncing, syncStatus: status, syncProgress, syncError, syncNow, refreshStatus, setSyncEnabled } = useSync();
  const [loading, setLoading] = useState(true);
  const { error, setError, success, setSuccess } = useMessages();

  useEffect(() => {
    if (!isAuthenticated) {
      setLoading(false);
      return;
    }
    let live = true;
    setLoading(true);
    setError(null);
    refreshStatus()
      .catch((e) => {
        console.error("Failed to load sync status:", e);
        if (live) setError(errorText(e, "Failed to load sync status"));
      })
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [isAuthenticated, refreshStatus, setError]);

  // Records saved or removed elsewhere on the page (a CSV import, clearing the store) change the counts.
  useRecordsChanged(() => {
    if (!isAuthenticated) return;
    refreshStatus().catch((e) => console.error("Failed to load sync status:", e));
  });

  const onSyncNow = async () => {
    setError(null);
    setSuccess(null);
    try {
      await syncNow();
      setSuccess("Sync completed successfully!");
    } catch {
      // The provider holds the failure; the card shows it until the next sync.
    }
  };

  const toggle = async (enabled: boolean) => {
    setError(null);
    try {
      await setSyncEnabled(enabled);
      setSuccess(enabled ? "Auto-sync enabled" : "Auto-sync disabled");
    } catch (e) {
      console.error("Failed to toggle auto-sync:", e);
      setError(errorText(e, "Failed to update settings"));
    }
  };

  const pending = status?.pending_changes;
  // The first load shows a spinner; a status already held shows at once while it is read again.
  const showSpinner = loading && status === null;

  return (
    <Card data-card="sync">
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <Laptop className="size-5" />
          Multi-Device Sync
        </CardTitle>
        <CardDescription>Keep your data synchronized across devices</CardDescription>
      </CardHeader>
      {isAuthenticated && (
        <CardContent className="flex flex-col gap-4">
          {error && <Banner kind="error">{error}</Banner>}
          {syncError && !isSyncing && <Banner kind="error">Last sync failed: {syncError}</Banner>}
          {success && <Banner kind="success">{success}</Banner>}
          {showSpinner ? (
            <div className="flex justify-center py-8">
              <Loader2 aria-label="Loading" className="size-8 animate-spin text-muted-foreground" />
            </div>
          ) : (
            <>
              <div className="flex items-center justify-between gap-4">
                <div className="flex flex-col gap-1">
                  <div className="flex items-center gap-2 text-sm font-medium" data-sync-line="">
                    {pending === undefined ? (
                      <span className="text-muted-foreground">Status unavailable</span>
                    ) : pending === 0 ? (
                      <>
                        <CheckCircle2 className="size-4 text-success-text" />
                        Synced
                      </>
                    ) : (
                      <>
                        <CloudOff className="size-4 text-warning-text" />
                        {pending} pending changes
                      </>
                    )}
                  </div>
                  {isSyncing && (
                    <p className="flex items-center gap-2 text-xs text-muted-foreground" role="status">
                      <Loader2 className="size-3 animate-spin" />
                      <span data-sync-progress="">{syncProgressText(syncProgress)}</span>
                    </p>
                  )}
                  <p className="text-xs text-muted-foreground">Last sync: {relativeTime(status?.last_sync_time)}</p>
                </div>
                <Button variant="outline" onClick={onSyncNow} disabled={isSyncing}>
                  {isSyncing ? <Loader2 className="animate-spin" /> : <RefreshCw />}
                  Sync Now
                </Button>
              </div>
              <Separator />
              <div className="grid grid-cols-2 gap-4 text-center">
                <div className="rounded-lg bg-muted/30 p-3">
                  <p className="text-2xl font-bold" data-count="synced">{status?.synced_count ?? 0}</p>
                  <p className="text-xs text-muted-foreground">Records synced</p>
                </div>
                <div className="rounded-lg bg-muted/30 p-3">
                  <p className="text-2xl font-bold" data-count="total">{status?.total_count ?? 0}</p>
                  <p className="text-xs text-muted-foreground">Total records</p>
                </div>
              </div>
              <Separator />
              <div className="flex items-center justify-between gap-4">
                <div>
                  <p className="flex items-center gap-2 text-sm font-medium">
                    <RefreshCw className="size-4" />
                    Auto-sync on startup
                  </p>
                  <p className="text-xs text-muted-foreground">Automatically sync when the app opens</p>
                </div>
                <Switch aria-label="Auto-sync on startup" checked={status?.enabled ?? true} onCheckedChange={toggle} />
              </div>
              <Separator />
              <p className="text-xs text-muted-foreground">
                Sync keeps your data up-to-date across all devices. If the same record is modified on multiple devices,
                the server version is kept.
              </p>
            </>
          )}
        </CardContent>
      )}
    </Card>
  );
}

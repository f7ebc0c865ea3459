import { useEffect, useRef, useState } from "react";
import { CheckCircle2, CloudOff, Laptop, Loader2, RefreshCw } from "lucide-react";

import { api } from "../../api/api";
import { errorText } from "../../api/errors";
import type { SyncStatusInfo } from "../../api/types";
import { Button, Card, CardContent, CardDescription, CardHeader, CardTitle, Separator, Switch } from "../../components";
import { useAuth } from "../../providers/useAuth";
import { useSync } from "../../providers/useSync";
import { Banner } from "./Banner";
import { relativeTime } from "./formats";
import { useMessages } from "./useMessages";

/** "Multi-Device Sync": counts, the last sync, "Sync Now" and the start-up switch. */
export function SyncCard() {
  const { isAuthenticated } = useAuth();
  // One sync at a time: the start-up step's sync disables "Sync Now" too.
  const { isSyncing: startupSyncing, syncStatus: providerStatus } = useSync();
  const [status, setStatus] = useState<SyncStatusInfo | null>(null);
  // A status the start-up step receives while the card is shown (its sync ending) replaces the card's own,
  // so the pending count and the last sync follow without reopening the page.
  const seenProviderStatus = useRef(providerStatus);
  useEffect(() => {
    if (providerStatus === seenProviderStatus.current) return;
    seenProviderStatus.current = providerStatus;
    if (providerStatus) setStatus(providerStatus);
  }, [providerStatus]);
  const [loading, setLoading] = useState(true);
  const [syncing, setSyncing] = useState(false);
  const { error, setError, success, setSuccess } = useMessages();

  useEffect(() => {
    if (!isAuthenticated) {
      setLoading(false);
      return;
    }
    let live = true;
    setLoading(true);
    setError(null);
    api.getSyncStatus().then(
      (s) => live && setStatus(s),
      (e) => {
        console.error("Failed to load sync status:", e);
        if (live) setError(e instanceof Error ? e.message : "Failed to load sync status");
      },
    ).finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [isAuthenticated, setError]);

  const syncNow = async () => {
    setSyncing(true);
    setError(null);
    setSuccess(null);
    try {
      setStatus(await api.syncNow());
      setSuccess("Sync completed successfully!");
    } catch (e) {
      console.error("Failed to sync:", e);
      setError(errorText(e, "Failed to sync"));
    } finally {
      setSyncing(false);
    }
  };

  const toggle = async (enabled: boolean) => {
    setError(null);
    try {
      await api.setSyncEnabled(enabled);
      setStatus((s) => (s ? { ...s, enabled } : s));
      setSuccess(enabled ? "Auto-sync enabled" : "Auto-sync disabled");
    } catch (e) {
      console.error("Failed to toggle auto-sync:", e);
      setError(errorText(e, "Failed to update settings"));
    }
  };

  const busy = syncing || startupSyncing;
  const pending = status?.pending_changes;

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
          {success && <Banner kind="success">{success}</Banner>}
          {loading ? (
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
                  <p className="text-xs text-muted-foreground">Last sync: {relativeTime(status?.last_sync_time)}</p>
                </div>
                <Button variant="outline" onClick={syncNow} disabled={busy}>
                  {busy ? <Loader2 className="animate-spin" /> : <RefreshCw />}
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

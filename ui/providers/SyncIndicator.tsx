import { RefreshCw } from "lucide-react";

import { cn } from "../components/cn";
import { useAuth } from "./useAuth";
import { useSync } from "./useSync";

type IndicatorState = "signed-out" | "syncing" | "error" | "synced" | "idle";

export function indicatorState(isAuthenticated: boolean, isSyncing: boolean, syncError: string | null, syncSucceeded: boolean): IndicatorState {
  if (!isAuthenticated) return "signed-out";
  if (isSyncing) return "syncing";
  if (syncError) return "error";
  if (syncSucceeded) return "synced";
  return "idle";
}

const LOOK: Record<IndicatorState, string> = {
  "signed-out": "text-muted-foreground opacity-50",
  syncing: "text-warning-text animate-spin",
  error: "text-destructive-text",
  synced: "text-success-text",
  idle: "text-foreground",
};

const TITLE: Record<IndicatorState, string> = {
  "signed-out": "Not signed in",
  syncing: "Syncing",
  error: "Sync failed",
  synced: "Synced",
  idle: "Sync",
};

/** The sync state in the sidebar footer's right end. */
export function SyncIndicator() {
  const { isAuthenticated } = useAuth();
  const { isSyncing, syncError, syncSucceeded } = useSync();
  const state = indicatorState(isAuthenticated, isSyncing, syncError, syncSucceeded);
  return <RefreshCw aria-label={TITLE[state]} data-sync-state={state} className={cn("size-4 shrink-0", LOOK[state])} />;
}

import { useId } from "react";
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

/** The indicator's tooltip: after a failure it names the reason. */
export function indicatorTooltip(state: IndicatorState, syncError: string | null): string {
  return state === "error" && syncError ? `${TITLE.error}: ${syncError}` : TITLE[state];
}

/** The sync state in the sidebar footer's right end; after a failure its description is the reason. */
export function SyncIndicator() {
  const { isAuthenticated } = useAuth();
  const { isSyncing, syncError, syncSucceeded } = useSync();
  const state = indicatorState(isAuthenticated, isSyncing, syncError, syncSucceeded);
  const reasonId = useId();
  const reason = state === "error" ? syncError : null;
  return (
    <span
      role="img"
      aria-label={TITLE[state]}
      aria-describedby={reason ? reasonId : undefined}
      title={indicatorTooltip(state, syncError)}
      data-sync-state={state}
      className="inline-flex shrink-0"
    >
      <RefreshCw aria-hidden="true" className={cn("size-4", LOOK[state])} />
      {reason && (
        <span id={reasonId} hidden>
          {reason}
        </span>
      )}
    </span>
  );
}

import { createContext, useCallback, useEffect, useMemo, useReducer, useRef, type ReactNode } from "react";

import { api } from "../api/api";
import { listen } from "../api/bridge";
import { errorText } from "../api/errors";
import { SYNC_PROGRESS_EVENT, type SyncProgress, type SyncStatusInfo } from "../api/types";
import { useAuth } from "./useAuth";

export interface SyncContextValue {
  isSyncing: boolean;
  syncCompleted: boolean;
  syncSucceeded: boolean;
  lastSyncTime: string | null;
  syncError: string | null;
  syncStatus: SyncStatusInfo | null;
  /** How far the running sync has come, as the core last reported it; null while none runs. */
  syncProgress: SyncProgress | null;
  /** Number of start-up steps that ran for a signed-in user and have ended. */
  syncStepCount: number;
  /** The user id of the last of those steps. */
  syncStepUserId: number | null;
  syncNow: () => Promise<void>;
  /** Reads the sync status again (records changed, a card is shown); answers it or rejects as the command did. */
  refreshStatus: () => Promise<SyncStatusInfo>;
  /** Stores the start-up switch; the status shows it once stored. Rejects as the command did. */
  setSyncEnabled: (enabled: boolean) => Promise<void>;
  clearError: () => void;
}

export const SyncContext = createContext<SyncContextValue | null>(null);

interface SyncState {
  isSyncing: boolean;
  syncCompleted: boolean;
  syncSucceeded: boolean;
  lastSyncTime: string | null;
  syncError: string | null;
  syncStatus: SyncStatusInfo | null;
  syncProgress: SyncProgress | null;
  syncStepCount: number;
  syncStepUserId: number | null;
}

type SyncAction =
  | { type: "STATUS"; status: SyncStatusInfo }
  | { type: "ENABLED"; enabled: boolean }
  | { type: "SYNC_STARTED" }
  | { type: "PROGRESS"; progress: SyncProgress }
  | { type: "SYNC_SUCCEEDED" }
  | { type: "SYNC_FAILED"; error: string }
  | { type: "SYNC_ENDED" }
  | { type: "NO_USER" }
  | { type: "STEP_ENDED"; userId: number; succeeded: boolean; error?: string }
  | { type: "CLEAR_ERROR" };

const INITIAL: SyncState = {
  isSyncing: false,
  syncCompleted: false,
  syncSucceeded: false,
  lastSyncTime: null,
  syncError: null,
  syncStatus: null,
  syncProgress: null,
  syncStepCount: 0,
  syncStepUserId: null,
};

function reducer(state: SyncState, action: SyncAction): SyncState {
  switch (action.type) {
    case "STATUS":
      return { ...state, syncStatus: action.status, lastSyncTime: action.status.last_sync_time };
    case "ENABLED":
      return state.syncStatus ? { ...state, syncStatus: { ...state.syncStatus, enabled: action.enabled } } : state;
    case "SYNC_STARTED":
      return { ...state, isSyncing: true, syncError: null, syncProgress: null };
    case "PROGRESS":
      return state.isSyncing ? { ...state, syncProgress: action.progress } : state;
    case "SYNC_SUCCEEDED":
      return { ...state, syncSucceeded: true };
    case "SYNC_FAILED":
      return { ...state, syncError: action.error, syncSucceeded: false };
    case "SYNC_ENDED":
      return { ...state, isSyncing: false, syncProgress: null };
    case "NO_USER":
      return state.syncCompleted ? state : { ...state, syncCompleted: true };
    case "STEP_ENDED": {
      // The outcome and the end of the step reach readers together.
      const next: SyncState = {
        ...state,
        isSyncing: false,
        syncProgress: null,
        syncCompleted: true,
        syncSucceeded: action.succeeded,
        syncStepCount: state.syncStepCount + 1,
        syncStepUserId: action.userId,
      };
      if (action.error !== undefined) next.syncError = action.error;
      return next;
    }
    case "CLEAR_ERROR":
      return { ...state, syncError: null };
  }
}

/**
 * The one place that syncs. Runs one sync step once the session is known and a user is signed in (and after
 * every later sign-in): reads the sync status and, when the switch is on, syncs. `syncNow` syncs at once.
 * Every view reads the outcome here: the sidebar's indicator, the scheduled backup and the Sync card (status,
 * progress, the last failure).
 */
export function SyncProvider({ children }: { children?: ReactNode }) {
  const { user, isAuthenticated, isLoading } = useAuth();
  const [state, dispatch] = useReducer(reducer, INITIAL);
  const signedIn = useRef(isAuthenticated);
  signedIn.current = isAuthenticated;

  // Statuses are applied in the order their requests were sent, so a slow read never replaces a newer answer.
  const statusSent = useRef(0);
  const statusShown = useRef(0);
  const showStatus = useCallback((sent: number, status: SyncStatusInfo) => {
    if (sent < statusShown.current) return;
    statusShown.current = sent;
    dispatch({ type: "STATUS", status });
  }, []);
  const readStatus = useCallback(async () => {
    const sent = ++statusSent.current;
    const status = await api.getSyncStatus();
    showStatus(sent, status);
    return status;
  }, [showStatus]);

  // One sync_now with the core's progress shown while it runs.
  const runSync = useCallback(async () => {
    const unlisten = await listen<SyncProgress>(SYNC_PROGRESS_EVENT, (progress) => {
      if (progress) dispatch({ type: "PROGRESS", progress });
    }).catch(() => () => {});
    const sent = ++statusSent.current;
    try {
      showStatus(sent, await api.syncNow());
    } catch (e) {
      // What the failed sync still took (whole batches) shows in the counts.
      readStatus().catch((error) => console.error("Failed to load sync status:", error));
      throw e;
    } finally {
      unlisten();
    }
  }, [readStatus, showStatus]);

  useEffect(() => {
    if (isLoading) return;
    if (!isAuthenticated || !user) {
      dispatch({ type: "NO_USER" });
      return;
    }
    const userId = user.id;
    (async () => {
      try {
        const status = await readStatus();
        if (status.enabled) {
          console.log("Auto-sync: Starting sync...");
          dispatch({ type: "SYNC_STARTED" });
          await runSync();
          console.log("Auto-sync: Completed successfully");
        }
        dispatch({ type: "STEP_ENDED", userId, succeeded: true });
      } catch (e) {
        console.error("Auto-sync failed:", e);
        dispatch({ type: "STEP_ENDED", userId, succeeded: false, error: errorText(e, "Auto-sync failed") });
      }
    })();
    // The step follows the loading flag and the signed-in state only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isLoading, isAuthenticated]);

  // The indicator follows its outcome as it follows the start-up step's.
  const syncNow = useCallback(async () => {
    if (!signedIn.current) return;
    dispatch({ type: "SYNC_STARTED" });
    try {
      await runSync();
      dispatch({ type: "SYNC_SUCCEEDED" });
    } catch (e) {
      console.error("Sync failed:", e);
      dispatch({ type: "SYNC_FAILED", error: errorText(e, "Sync failed") });
      throw e;
    } finally {
      dispatch({ type: "SYNC_ENDED" });
    }
  }, [runSync]);

  const setSyncEnabled = useCallback(async (enabled: boolean) => {
    await api.setSyncEnabled(enabled);
    dispatch({ type: "ENABLED", enabled });
  }, []);

  const clearError = useCallback(() => dispatch({ type: "CLEAR_ERROR" }), []);

  const value = useMemo<SyncContextValue>(
    () => ({ ...state, syncNow, refreshStatus: readStatus, setSyncEnabled, clearError }),
    [state, syncNow, readStatus, setSyncEnabled, clearError],
  );
  return <SyncContext.Provider value={value}>{children}</SyncContext.Provider>;
}

import { createContext, useCallback, useEffect, useMemo, useReducer, useRef, type ReactNode } from "react";

import { api } from "../api/api";
import { errorText } from "../api/errors";
import type { SyncStatusInfo } from "../api/types";
import { useAuth } from "./useAuth";

export interface SyncContextValue {
  isSyncing: boolean;
  syncCompleted: boolean;
  syncSucceeded: boolean;
  lastSyncTime: string | null;
  syncError: string | null;
  syncStatus: SyncStatusInfo | null;
  /** Number of start-up steps that ran for a signed-in user and have ended. */
  syncStepCount: number;
  /** The user id of the last of those steps. */
  syncStepUserId: number | null;
  syncNow: () => Promise<void>;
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
  syncStepCount: number;
  syncStepUserId: number | null;
}

type SyncAction =
  | { type: "STATUS"; status: SyncStatusInfo }
  | { type: "SYNC_STARTED" }
  | { type: "SYNC_FAILED"; error: string }
  | { type: "SYNC_ENDED" }
  | { type: "NO_USER" }
  | { type: "STEP_ENDED"; userId: number; status: SyncStatusInfo | null; succeeded: boolean; error?: string }
  | { type: "CLEAR_ERROR" };

const INITIAL: SyncState = {
  isSyncing: false,
  syncCompleted: false,
  syncSucceeded: false,
  lastSyncTime: null,
  syncError: null,
  syncStatus: null,
  syncStepCount: 0,
  syncStepUserId: null,
};

function reducer(state: SyncState, action: SyncAction): SyncState {
  switch (action.type) {
    case "STATUS":
      return { ...state, syncStatus: action.status, lastSyncTime: action.status.last_sync_time };
    case "SYNC_STARTED":
      return { ...state, isSyncing: true, syncError: null };
    case "SYNC_FAILED":
      return { ...state, syncError: action.error };
    case "SYNC_ENDED":
      return { ...state, isSyncing: false };
    case "NO_USER":
      return state.syncCompleted ? state : { ...state, syncCompleted: true };
    case "STEP_ENDED": {
      // The outcome and the end of the step reach readers together.
      const next: SyncState = {
        ...state,
        isSyncing: false,
        syncCompleted: true,
        syncSucceeded: action.succeeded,
        syncStepCount: state.syncStepCount + 1,
        syncStepUserId: action.userId,
      };
      if (action.status) {
        next.syncStatus = action.status;
        next.lastSyncTime = action.status.last_sync_time;
      }
      if (action.error !== undefined) next.syncError = action.error;
      return next;
    }
    case "CLEAR_ERROR":
      return { ...state, syncError: null };
  }
}

/**
 * Runs one sync step once the session is known and a user is signed in (and after every later sign-in):
 * reads the sync status and, when the switch is on, syncs. The sidebar's indicator and the scheduled backup
 * read its outcome.
 */
export function SyncProvider({ children }: { children?: ReactNode }) {
  const { user, isAuthenticated, isLoading } = useAuth();
  const [state, dispatch] = useReducer(reducer, INITIAL);
  const signedIn = useRef(isAuthenticated);
  signedIn.current = isAuthenticated;

  useEffect(() => {
    if (isLoading) return;
    if (!isAuthenticated || !user) {
      dispatch({ type: "NO_USER" });
      return;
    }
    const userId = user.id;
    (async () => {
      let status: SyncStatusInfo | null = null;
      try {
        status = await api.getSyncStatus();
        dispatch({ type: "STATUS", status });
        if (status.enabled) {
          console.log("Auto-sync: Starting sync...");
          dispatch({ type: "SYNC_STARTED" });
          status = await api.syncNow();
          console.log("Auto-sync: Completed successfully");
        }
        dispatch({ type: "STEP_ENDED", userId, status, succeeded: true });
      } catch (e) {
        console.error("Auto-sync failed:", e);
        dispatch({ type: "STEP_ENDED", userId, status: null, succeeded: false, error: errorText(e, "Auto-sync failed") });
      }
    })();
    // The step follows the loading flag and the signed-in state only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isLoading, isAuthenticated]);

  const syncNow = useCallback(async () => {
    if (!signedIn.current) return;
    dispatch({ type: "SYNC_STARTED" });
    try {
      dispatch({ type: "STATUS", status: await api.syncNow() });
    } catch (e) {
      console.error("Sync failed:", e);
      dispatch({ type: "SYNC_FAILED", error: errorText(e, "Sync failed") });
      throw e;
    } finally {
      dispatch({ type: "SYNC_ENDED" });
    }
  }, []);

  const clearError = useCallback(() => dispatch({ type: "CLEAR_ERROR" }), []);

  const value = useMemo<SyncContextValue>(() => ({ ...state, syncNow, clearError }), [state, syncNow, clearError]);
  return <SyncContext.Provider value={value}>{children}</SyncContext.Provider>;
}

import { createContext, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { api } from "../api/api";
import { errorText } from "../api/errors";
import { BackupToast, type BackupToastType } from "./BackupToast";
import { useAuth } from "./useAuth";
import { useSync } from "./useSync";

export interface BackupNotification {
  type: BackupToastType;
  title: string;
  message: string;
}

export interface AutoBackupContextValue {
  checkAndPerformBackup: () => Promise<void>;
  dismissNotification: () => void;
}

export const AutoBackupContext = createContext<AutoBackupContextValue | null>(null);

const NOTIFICATION_MS = 8000;

/**
 * Once per signed-in user, after that user's own sync step has ended: asks the core whether a scheduled
 * backup is due and makes it when the step succeeded, else warns.
 */
export function AutoBackupProvider({ children }: { children?: ReactNode }) {
  const { user, isAuthenticated, isLoading } = useAuth();
  const { syncCompleted, syncSucceeded, syncStepCount, syncStepUserId } = useSync();
  const [notification, setNotification] = useState<BackupNotification | null>(null);
  const [checked, setChecked] = useState(false);
  const [backingUp, setBackingUp] = useState(false);
  // Steps ended before the current user's id arrived belong to an earlier sign-in.
  const [stepsBefore, setStepsBefore] = useState(0);

  const current = useRef({ isAuthenticated, syncSucceeded, backingUp: false });
  current.current.isAuthenticated = isAuthenticated;
  current.current.syncSucceeded = syncSucceeded;

  const userId = user?.id ?? null;
  const stepCountNow = useRef(syncStepCount);
  stepCountNow.current = syncStepCount;
  useEffect(() => {
    setChecked(false);
    setNotification(null);
    setStepsBefore(stepCountNow.current);
  }, [userId]);

  const checkAndPerformBackup = useCallback(async () => {
    if (!current.current.isAuthenticated || current.current.backingUp) return;
    try {
      const status = await api.checkBackupStatus();
      if (!status.backup_pending) return;
      if (!current.current.syncSucceeded) {
        setNotification({
          type: "warning",
          title: "Backup Skipped",
          message: "Sync must complete before backup. Please check your connection.",
        });
        return;
      }
      console.log("Auto-backup: Starting backup after successful sync...");
      current.current.backingUp = true;
      setBackingUp(true);
      const backup = await api.uploadBackup("scheduled");
      console.log(`Auto-backup: Completed - ${backup.record_count} records saved`);
      setNotification({
        type: "success",
        title: "Backup Complete",
        message: `${backup.record_count} records backed up successfully.`,
      });
    } catch (e) {
      console.error("Auto-backup failed:", e);
      setNotification({ type: "error", title: "Backup Failed", message: errorText(e, "Backup failed") });
    } finally {
      current.current.backingUp = false;
      setBackingUp(false);
    }
  }, []);

  const dismissNotification = useCallback(() => setNotification(null), []);

  const ownStepEnded = userId !== null && syncStepCount > stepsBefore && syncStepUserId === userId;
  useEffect(() => {
    if (isLoading || !isAuthenticated || !syncCompleted || checked || !ownStepEnded) return;
    setChecked(true);
    void checkAndPerformBackup();
  }, [isLoading, isAuthenticated, syncCompleted, syncSucceeded, checked, backingUp, ownStepEnded, checkAndPerformBackup]);

  useEffect(() => {
    if (!notification) return;
    const timer = setTimeout(() => setNotification(null), NOTIFICATION_MS);
    return () => clearTimeout(timer);
  }, [notification]);

  const value = useMemo(() => ({ checkAndPerformBackup, dismissNotification }), [checkAndPerformBackup, dismissNotification]);
  return (
    <AutoBackupContext.Provider value={value}>
      {children}
      {notification && <BackupToast {...notification} onDismiss={dismissNotification} />}
    </AutoBackupContext.Provider>
  );
}

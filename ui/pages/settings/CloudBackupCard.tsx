import { useCallback, useEffect, useRef, useState } from "react";
import { Clock, Cloud, Download, HardDrive, Loader2, RefreshCw, Trash2 } from "lucide-react";

import { api } from "../../api/api";
import { invoke } from "../../api/bridge";
import { errorText } from "../../api/errors";
import type { BackupInfo, ScheduleResponse } from "../../api/types";
import {
  Badge, Button, Card, CardContent, CardDescription, CardHeader, CardTitle, ScrollArea, Separator, Switch,
} from "../../components";
import { useAuth } from "../../providers/useAuth";
import { Banner } from "./Banner";
import { formatDateTime, formatFileSize } from "./formats";
import { RestoreBackupDialog } from "./RestoreBackupDialog";
import { useMessages } from "./useMessages";

const KEPT = 10;

function frequencyOf(schedule: ScheduleResponse | null): string {
  return schedule?.frequency || "weekly";
}

/** "Cloud Backup": a backup now, the schedule, and the kept backups with restore and delete. */
export function CloudBackupCard() {
  const { isAuthenticated } = useAuth();
  const [backups, setBackups] = useState<BackupInfo[]>([]);
  const [schedule, setSchedule] = useState<ScheduleResponse | null>(null);
  const [loading, setLoading] = useState(true);
  const [creating, setCreating] = useState(false);
  const [deletingId, setDeletingId] = useState<number | null>(null);
  const { error, setError, success, setSuccess } = useMessages();
  const [restoreOpen, setRestoreOpen] = useState(false);
  const [toRestore, setToRestore] = useState<BackupInfo | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const load = useCallback(async () => {
    if (!isAuthenticated) {
      setLoading(false);
      return;
    }
    setLoading(true);
    setError(null);
    try {
      const [list, current] = await Promise.all([api.listBackups(), api.getBackupSchedule()]);
      if (!live.current) return;
      setBackups(list);
      setSchedule(current);
    } catch (e) {
      console.error("Failed to load backup data:", e);
      if (live.current) setError(errorText(e, "Failed to load backup data"));
    } finally {
      if (live.current) setLoading(false);
    }
  }, [isAuthenticated, setError]);

  useEffect(() => {
    void load();
  }, [load]);

  const backupNow = async () => {
    setCreating(true);
    setError(null);
    setSuccess(null);
    try {
      const backup = await api.uploadBackup("manual");
      setBackups((list) => [backup, ...list.slice(0, KEPT - 1)]);
      setSuccess(`Backup created successfully! ${backup.record_count} records backed up.`);
      setSchedule(await api.getBackupSchedule());
    } catch (e) {
      console.error("Failed to create backup:", e);
      setError(errorText(e, "Failed to create backup"));
    } finally {
      setCreating(false);
    }
  };

  const remove = async (id: number) => {
    const yes = await invoke<boolean>("plugin:dialog|ask", {
      message: "Are you sure you want to delete this backup?",
      title: "Confirm Delete",
      kind: "warning",
    }).catch((e) => {
      console.error("Failed to ask:", e);
      return false;
    });
    if (!yes) return;
    setDeletingId(id);
    setError(null);
    try {
      await api.deleteBackup(id);
      setBackups((list) => list.filter((b) => b.id !== id));
      setSuccess("Backup deleted successfully");
    } catch (e) {
      console.error("Failed to delete backup:", e);
      setError(errorText(e, "Failed to delete backup"));
    } finally {
      setDeletingId(null);
    }
  };

  const toggleSchedule = async (enabled: boolean) => {
    setError(null);
    try {
      setSchedule(await api.updateBackupSchedule(enabled, frequencyOf(schedule)));
      setSuccess(enabled ? "Automatic backups enabled" : "Automatic backups disabled");
    } catch (e) {
      console.error("Failed to update schedule:", e);
      setError(errorText(e, "Failed to update schedule"));
    }
  };

  const changeFrequency = async (frequency: string) => {
    setError(null);
    try {
      setSchedule(await api.updateBackupSchedule(schedule?.enabled ?? true, frequency));
      setSuccess(`Backup frequency changed to ${frequency}`);
    } catch (e) {
      console.error("Failed to update frequency:", e);
      setError(errorText(e, "Failed to update frequency"));
    }
  };

  const latest = backups[0];

  return (
    <>
      <Card data-card="backup">
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <Cloud className="size-5" />
            Cloud Backup
          </CardTitle>
          <CardDescription>Back up your test records to the cloud</CardDescription>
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
                  <Button onClick={backupNow} disabled={creating}>
                    {creating ? <Loader2 className="animate-spin" /> : <Cloud />}
                    Backup Now
                  </Button>
                  <div className="text-right text-sm" data-latest="">
                    {latest ? (
                      <>
                        <p className="text-muted-foreground">Last backup:</p>
                        <p className="font-medium">{formatDateTime(latest.created_at)}</p>
                        <p className="text-xs text-muted-foreground">
                          {latest.record_count} records | {formatFileSize(latest.file_size)}
                        </p>
                      </>
                    ) : (
                      <p className="text-muted-foreground">No backups yet</p>
                    )}
                  </div>
                </div>
                <Separator />
                <div className="flex items-center justify-between gap-4">
                  <div>
                    <p className="flex items-center gap-2 text-sm font-medium">
                      <Clock className="size-4" />
                      Automatic Backups
                    </p>
                    <p className="text-xs text-muted-foreground">Back up your data automatically</p>
                  </div>
                  <Switch aria-label="Automatic Backups" checked={schedule?.enabled ?? false} onCheckedChange={toggleSchedule} />
                </div>
                {schedule?.enabled && (
                  <div className="ml-6 flex flex-col gap-3">
                    <div className="flex items-center gap-3">
                      <label htmlFor="backup-frequency" className="text-sm text-muted-foreground">Frequency:</label>
                      <select
                        id="backup-frequency"
                        value={frequencyOf(schedule)}
                        onChange={(e) => changeFrequency(e.target.value)}
                        className="rounded-md border border-input bg-background px-3 py-1.5 text-sm text-foreground outline-none focus:ring-2 focus:ring-ring"
                      >
                        <option value="daily">Daily</option>
                        <option value="weekly">Weekly</option>
                        <option value="monthly">Monthly</option>
                      </select>
                    </div>
                    {schedule.next_backup_at && (
                      <p className="text-xs text-muted-foreground">Next backup: {formatDateTime(schedule.next_backup_at)}</p>
                    )}
                  </div>
                )}
                <Separator />
                <div className="flex flex-col gap-3">
                  <div className="flex items-center justify-between">
                    <p className="flex items-center gap-2 text-sm font-medium">
                      <HardDrive className="size-4" />
                      Backup History
                    </p>
                    <Button variant="ghost" className="size-8 p-0" aria-label="Reload backups" onClick={() => void load()}>
                      <RefreshCw />
                    </Button>
                  </div>
                  {backups.length === 0 ? (
                    <p className="py-4 text-center text-sm text-muted-foreground">
                      No backups yet. Click "Backup Now" to create your first backup.
                    </p>
                  ) : (
                    <ScrollArea className="max-h-64">
                      <ul className="flex flex-col gap-2" data-backup-list="">
                        {backups.map((b) => (
                          <li
                            key={b.id}
                            data-backup-id={b.id}
                            className="flex items-center justify-between gap-4 rounded-lg bg-muted/30 p-3 hover:bg-muted/50"
                          >
                            <div className="flex flex-col gap-1">
                              <p className="text-sm font-medium">{formatDateTime(b.created_at)}</p>
                              {/* One height for every row, with or without the badge. */}
                              <div className="flex h-5 items-center gap-2">
                                <span className="text-xs text-muted-foreground">
                                  {b.record_count} records | {formatFileSize(b.file_size)}
                                </span>
                                {b.backup_type === "scheduled" && (
                                  <Badge variant="outline" className="py-0 text-xs">Auto</Badge>
                                )}
                              </div>
                            </div>
                            <div className="flex items-center gap-2">
                              <Button
                                variant="ghost"
                                className="h-8 gap-1 px-2 text-xs [&_svg]:size-3"
                                onClick={() => {
                                  setToRestore(b);
                                  setRestoreOpen(true);
                                }}
                              >
                                <Download />
                                Restore
                              </Button>
                              <Button
                                variant="ghost"
                                aria-label="Delete backup"
                                className="size-8 p-0 text-destructive-text [&_svg]:size-3"
                                disabled={deletingId === b.id}
                                onClick={() => void remove(b.id)}
                              >
                                {deletingId === b.id ? <Loader2 className="animate-spin" /> : <Trash2 />}
                              </Button>
                            </div>
                          </li>
                        ))}
                      </ul>
                    </ScrollArea>
                  )}
                  <p className="text-xs text-muted-foreground">
                    Last 10 backups are kept. Older backups are automatically deleted.
                  </p>
                </div>
              </>
            )}
          </CardContent>
        )}
      </Card>
      {toRestore && (
        <RestoreBackupDialog
          isOpen={restoreOpen}
          backup={toRestore}
          onClose={() => setRestoreOpen(false)}
          onComplete={() => {
            setRestoreOpen(false);
            setToRestore(null);
          }}
        />
      )}
    </>
  );
}

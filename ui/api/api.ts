/**
 * The IPC client: the one place that names the core's commands. `api.<method>(...)` sends the command with
 * its camelCase argument object and returns the core's promise unchanged: it resolves with the decoded JSON
 * result (snake_case keys, types in ./types) and rejects with the command's one error text (a string; show
 * it with `errorText` from ./errors). No caching, retries or time-outs.
 *
 *   const stats = mapStatistics(await api.getStatistics());
 *   await api.saveSetting("showAnalytics", "true");
 *
 * Framework services ("plugin:dialog|open", ...) are not commands: call `invoke` from ./bridge for those.
 */
import { invoke as bridgeInvoke } from "./bridge";
import type {
  AnalyticsData, AuthResult, AuthUser, AutoScanResult, BackupInfo, BackupStatusInfo, CsvImportResult,
  AnalyticsOptions, CsvPreview, DatabaseStatus, FitTestRecord, LocalBackupResult, PdfPageSize, ProcessResult, RecordQuery,
  RecordQueryPage, RecordsPage, RestoreResult,
  ScheduleResponse, SettingsMap, Statistics, SyncPullResult, SyncPushResult, SyncStatusInfo, WatchStatus,
} from "./types";

export type Invoke = <T>(command: string, args: Record<string, unknown>) => Promise<T>;

/** Builds the client over an invoke function; the app uses the one `api` below. */
export function createApi(invoke: Invoke) {
  return Object.freeze({
    // Records
    processPdf: (path: string) => invoke<ProcessResult>("process_pdf", { path }),
    processPdfBatch: (paths: string[]) => invoke<ProcessResult[]>("process_pdf_batch", { paths }),
    getRecords: (page: number, pageSize: number, search?: string | null) =>
      invoke<RecordsPage>("get_records", { page, pageSize, search }),
    getRecord: (id: number) => invoke<FitTestRecord>("get_record", { id }),
    deleteRecord: (id: number) => invoke<null>("delete_record", { id }),
    deleteRecords: (ids: number[]) => invoke<number>("delete_records", { ids }),
    getAllRecords: () => invoke<FitTestRecord[]>("get_all_records", {}),
    queryRecords: (page: number, pageSize: number, query: RecordQuery = {}) =>
      invoke<RecordQueryPage>("query_records", { page, pageSize, ...query }),
    clearDatabase: () => invoke<number>("clear_database", {}),
    getStatistics: () => invoke<Statistics>("get_statistics", {}),
    getRecordCount: () => invoke<number>("get_record_count", {}),
    getAnalytics: (days?: number | null, options: AnalyticsOptions = {}) =>
      invoke<AnalyticsData>("get_analytics", { days: days ?? null, ...options }),

    // Export and CSV import (null record ids: every live record)
    exportRecordsCsv: (recordIds: number[] | null, path: string) =>
      invoke<number>("export_records_csv", { recordIds, path }),
    exportRecordsXlsx: (recordIds: number[] | null, path: string) =>
      invoke<number>("export_records_xlsx", { recordIds, path }),
    exportRecordPdf: (recordId: number, path: string) => invoke<null>("export_record_pdf", { recordId, path }),
    exportRecordsPdfBatch: (recordIds: number[], directory: string) =>
      invoke<number>("export_records_pdf_batch", { recordIds, directory }),
    previewCsv: (path: string) => invoke<CsvPreview>("preview_csv", { path }),
    importCsv: (path: string) => invoke<CsvImportResult>("import_csv", { path }),

    // Settings
    loadSettings: () => invoke<SettingsMap>("load_settings", {}),
    saveSetting: (key: string, value: string) => invoke<null>("save_setting", { key, value }),
    getSetting: (key: string) => invoke<string | null>("get_setting", { key }),
    resetSettings: () => invoke<null>("reset_settings", {}),
    getDatabaseStatus: () => invoke<DatabaseStatus>("get_database_status", {}),

    // Folder watch and scan
    startFolderWatch: (path: string, recursive: boolean) => invoke<null>("start_folder_watch", { path, recursive }),
    stopFolderWatch: () => invoke<null>("stop_folder_watch", {}),
    getWatchStatus: () => invoke<WatchStatus>("get_watch_status", {}),
    scanFolderNow: (path: string, recursive: boolean) =>
      invoke<AutoScanResult[]>("scan_folder_now", { path, recursive }),

    // Account
    authLogin: (email: string, password: string) => invoke<AuthResult>("auth_login", { email, password }),
    authRegister: (email: string, password: string) => invoke<string>("auth_register", { email, password }),
    authLogout: () => invoke<null>("auth_logout", {}),
    authCheckSession: () => invoke<AuthUser | null>("auth_check_session", {}),
    authForgotPassword: (email: string) => invoke<string>("auth_forgot_password", { email }),
    authResetPassword: (token: string, password: string) =>
      invoke<string>("auth_reset_password", { token, password }),
    /** "keyring", or "memory" when the session lasts only while the application runs (no keyring answered). */
    authSessionStorage: () => invoke<"keyring" | "memory">("auth_session_storage", {}),

    // Backups
    createLocalBackup: () => invoke<LocalBackupResult>("create_local_backup", {}),
    uploadBackup: (backupType: string) => invoke<BackupInfo>("upload_backup", { backupType }),
    listBackups: () => invoke<BackupInfo[]>("list_backups", {}),
    downloadBackup: (backupId: number) => invoke<string>("download_backup", { backupId }),
    restoreBackup: (backupJson: string, merge: boolean) =>
      invoke<RestoreResult>("restore_backup", { backupJson, merge }),
    deleteBackup: (backupId: number) => invoke<null>("delete_backup", { backupId }),
    getBackupSchedule: () => invoke<ScheduleResponse>("get_backup_schedule", {}),
    updateBackupSchedule: (enabled: boolean, frequency: string) =>
      invoke<ScheduleResponse>("update_backup_schedule", { enabled, frequency }),
    checkBackupStatus: () => invoke<BackupStatusInfo>("check_backup_status", {}),

    // Sync
    syncPull: () => invoke<SyncPullResult>("sync_pull", {}),
    syncPush: () => invoke<SyncPushResult>("sync_push", {}),
    syncFull: () => invoke<SyncPullResult>("sync_full", {}),
    syncNow: () => invoke<SyncStatusInfo>("sync_now", {}),
    getSyncStatus: () => invoke<SyncStatusInfo>("get_sync_status", {}),
    setSyncEnabled: (enabled: boolean) => invoke<null>("set_sync_enabled", { enabled }),

    // PDF pages (answered on the core's main thread)
    renderPdfPage: (path: string, page: number, scale: number) =>
      invoke<string>("render_pdf_page", { path, page, scale }),
    getPdfPageCount: (path: string) => invoke<number>("get_pdf_page_count", { path }),
    getPdfPageSize: (path: string, page: number) => invoke<PdfPageSize>("get_pdf_page_size", { path, page }),
  });
}

export type Api = ReturnType<typeof createApi>;

export const api: Api = createApi((command, args) => bridgeInvoke(command, args));

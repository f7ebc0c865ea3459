// Result types of the core's commands, exactly as they arrive: snake_case keys, 64-bit integers as numbers.

/** The 48 text fields of a fit-test record, in column order (also the header of the CSV and XLSX exports). */
export const FIT_TEST_FIELDS = [
  "id_number", "last_name", "first_name", "company", "location", "test_date", "test_time", "due_date", "note",
  "fit_test_operator", "glasses", "head_wear", "filter", "mask", "portacount_sn", "n95_companion", "respirator",
  "manufacturer", "model", "mask_style", "mask_size", "protocol", "pass_level", "approval", "efficiency_99_percent",
  "normal_breathing_1_duration", "normal_breathing_1_fit_factor", "normal_breathing_1_pass",
  "deep_breathing_duration", "deep_breathing_fit_factor", "deep_breathing_pass",
  "head_side_to_side_duration", "head_side_to_side_fit_factor", "head_side_to_side_pass",
  "head_up_and_down_duration", "head_up_and_down_fit_factor", "head_up_and_down_pass",
  "talk_out_loud_duration", "talk_out_loud_fit_factor", "talk_out_loud_pass",
  "bending_over_duration", "bending_over_fit_factor", "bending_over_pass",
  "normal_breathing_2_duration", "normal_breathing_2_fit_factor", "normal_breathing_2_pass",
  "overall_fit_factor", "overall_pass",
] as const;

export type FitTestField = (typeof FIT_TEST_FIELDS)[number];

/** One stored fit-test result. Every text field is present and never null (empty text when absent). */
export type FitTestRecord = {
  id: number | null;
  created_at: string | null;
  sync_id: string | null;
  updated_at: string | null;
  deleted_at: string | null;
  is_synced: number | null;
} & Record<FitTestField, string>;

/** A [name, count] pair of the "top" lists. */
export type NameCount = [string, number];

export interface Statistics {
  total_records: number;
  pass_rate: number;
  passed_tests: number;
  failed_tests: number;
  unique_companies: number;
  unique_respirators: number;
  date_range: string | null;
  top_companies: NameCount[];
  top_respirators: NameCount[];
}

export interface RecordsPage {
  records: FitTestRecord[];
  total: number;
  page: number;
  page_size: number;
  total_pages: number;
}

/** The Database page's query over every live record (`query_records`). */
export type RecordSortKey = "testDate" | "lastName" | "company" | "location";
export interface RecordQuery {
  /** Part of the text of ID number, first and last name, company, respirator and maker joined by spaces, any case. */
  search?: string | null;
  /** Test dates from and to (YYYY-MM-DD, both inside), compared as dates. */
  dateFrom?: string | null;
  dateTo?: string | null;
  status?: "all" | "pass" | "fail" | null;
  company?: string | null;
  /** Absent: the list order, newest first (as `get_records`). */
  sortKey?: RecordSortKey | null;
  sortDirection?: "asc" | "desc" | null;
  /** The locale whose rules the text sorts follow (BCP 47); absent, the root collation. */
  locale?: string | null;
  /** Only these records (the filters above still apply). */
  ids?: number[] | null;
  /** Not these records. */
  exceptIds?: number[] | null;
  /** These live records too, whatever the filters (not with `ids`). */
  alsoIds?: number[] | null;
  /** Answer the page's row ids in `ids` instead of its records. */
  idsOnly?: boolean | null;
  /** Also answer the company choices of every live record. */
  companies?: boolean | null;
}
export interface RecordQueryPage extends RecordsPage {
  ids: number[] | null;
  /** Matching records whose test date cannot be read as a date, kept by a date filter. */
  undated: number;
  companies: string[] | null;
}

export interface MonthlyStats { month: string; count: number }
export interface MonthlyPassRate { month: string; rate: number; passed: number; failed: number }
export interface ExerciseStats { exercise: string; total: number; passed: number; rate: number }
export interface OperatorStats { operator: string; test_count: number }
export interface DueDateEntry { date: string; count: number }
export interface DueDateRecord { id: number; first_name: string; last_name: string; company: string; due_date: string }
export interface FitFactorBucket { range: string; count: number }
export interface FailureBreakdown { exercise: string; failure_count: number; percentage: number }
export interface RespiratorPerformance { respirator: string; total: number; passed: number; pass_rate: number }

export interface AnalyticsData {
  tests_by_month: MonthlyStats[];
  pass_rate_by_month: MonthlyPassRate[];
  top_companies: NameCount[];
  top_respirators: NameCount[];
  exercise_stats: ExerciseStats[];
  operator_stats: OperatorStats[];
  due_dates: DueDateEntry[];
  due_date_records: DueDateRecord[];
  fit_factor_distribution: FitFactorBucket[];
  failure_breakdown: FailureBreakdown[];
  respirator_performance: RespiratorPerformance[];
  /** Only with `dueDates: "overview"`: the figures of every current due date. */
  due_date_summary?: DueDateSummary;
}

/** Due-date records by their status on the caller's `today`; `undated` ones read as no date. */
export interface DueDateSummary { total: number; overdue: number; due_soon: number; upcoming: number; undated: number }

/**
 * How `get_analytics` answers the due-date lists: absent, every current due date; "none", empty lists;
 * "overview", what the due-date overview shows (the heatmap's six months from `today`, the list's first
 * rows, most overdue first, and the summary).
 */
export interface AnalyticsOptions { dueDates?: "none" | "overview"; today?: string }

/** Every row of the settings store: key → stored text. */
export type SettingsMap = Record<string, string>;

export interface ProcessResult {
  success: boolean;
  message: string;
  record_id: number | null;
  is_duplicate: boolean;
}

export interface AutoScanResult extends ProcessResult {
  path: string;
}

export interface WatchStatus {
  is_running: boolean;
  path: string | null;
  recursive: boolean;
}

export interface PdfPageSize {
  width: number;
  height: number;
}

export interface PreviewRecord {
  row_number: number;
  name: string;
  company: string;
  test_date: string;
  respirator: string;
  overall_pass: string;
}

export interface CsvPreview {
  success: boolean;
  message: string;
  format: string;
  total_rows: number;
  preview_records: PreviewRecord[];
  headers: string[];
}

export interface CsvImportResult {
  success: boolean;
  message: string;
  total_rows: number;
  imported: number;
  duplicates: number;
  errors: number;
  error_details: string[];
}

/** The core's event while `delete_records` removes more rows than one statement takes: rows done and all. */
export const DELETE_PROGRESS_EVENT = "delete-records-progress";
export interface DeleteProgress {
  processed: number;
  total: number;
}

/** The core's event while `process_pdf_batch` runs: one file's result, at its place in the batch's paths. */
export const PDF_BATCH_PROGRESS_EVENT = "pdf-batch-progress";
export interface PdfBatchProgress {
  path: string;
  index: number;
  total: number;
  result: ProcessResult;
}

/** The core's event while `import_csv` runs: data rows handled so far and the file's data rows. */
export const CSV_IMPORT_PROGRESS_EVENT = "csv-import-progress";
export interface CsvImportProgress {
  path: string;
  processed: number;
  total: number;
}

/** Whether the store is being upgraded at start-up, and how far (done of total units of work). */
export interface DatabaseStatus {
  upgrading: boolean;
  done: number;
  total: number;
}

export interface AuthUser {
  id: number;
  email: string;
  email_verified: boolean;
}

export interface AuthResult {
  user: AuthUser;
}

export interface SyncStatusInfo {
  enabled: boolean;
  last_sync_time: string | null;
  pending_changes: number;
  synced_count: number;
  total_count: number;
}

/**
 * The core's event while `sync_now` runs: in the "pull" phase the server records applied so far (no total),
 * in the "push" phase the records and deletions sent and answered so far of all that were pending.
 */
export const SYNC_PROGRESS_EVENT = "sync-progress";
export interface SyncProgress {
  phase: "pull" | "push";
  done: number;
  total: number | null;
}

export interface SyncPullResult {
  pulled_count: number;
  updated_count: number;
  deleted_count: number;
  cursor: string;
  has_more: boolean;
}

export interface SyncPushResult {
  pushed_count: number;
  created_count: number;
  updated_count: number;
  conflict_count: number;
  deleted_count: number;
}

export interface BackupInfo {
  id: number;
  filename: string;
  file_size: number;
  record_count: number;
  checksum: string;
  backup_type: string;
  created_at: string;
}

export interface LocalBackupResult {
  json_string: string;
  record_count: number;
  checksum: string;
}

export interface RestoreResult {
  restored_count: number;
  skipped_count: number;
  total_count: number;
}

export interface ScheduleResponse {
  enabled: boolean;
  frequency: string;
  last_backup_at: string | null;
  next_backup_at: string | null;
  backup_pending: boolean;
}

export interface BackupStatusInfo {
  backup_pending: boolean;
  schedule_enabled: boolean;
  last_backup_at: string | null;
  total_backups: number;
}

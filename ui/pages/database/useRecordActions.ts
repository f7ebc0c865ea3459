import { useRef, useState } from "react";

import { api } from "../../api/api";
import { listen } from "../../api/bridge";
import { errorText } from "../../api/errors";
import { DELETE_PROGRESS_EVENT, type DeleteProgress } from "../../api/types";
import type { UiRecord } from "../../api/mapping";
import { ask, openDialog, saveDialog, type FileFilter } from "../../api/services";
import { recordFileName } from "./records";

const PDF: FileFilter[] = [{ name: "PDF", extensions: ["pdf"] }];
const CSV: FileFilter[] = [{ name: "CSV", extensions: ["csv"] }];
const EXCEL: FileFilter[] = [{ name: "Excel", extensions: ["xlsx"] }];

type OpenExport = "pdf" | "csv" | "xlsx";
type SelectionExport = "csv" | "xlsx";
/** The kind of the export under way: its button shows the loader. */
export type RunningExport = OpenExport;

const OPEN_EXPORTS: Record<OpenExport, { filters: FileFilter[]; run(id: number, path: string): Promise<unknown>; success: string; failure: string }> = {
  pdf: { filters: PDF, run: (id, path) => api.exportRecordPdf(id, path), success: "PDF exported successfully!", failure: "Failed to export PDF" },
  csv: { filters: CSV, run: (id, path) => api.exportRecordsCsv([id], path), success: "Record exported to CSV!", failure: "Failed to export CSV" },
  xlsx: { filters: EXCEL, run: (id, path) => api.exportRecordsXlsx([id], path), success: "Record exported to Excel!", failure: "Failed to export Excel" },
};

const SELECTION_EXPORTS: Record<SelectionExport, { fileName: string; filters: FileFilter[]; run(ids: number[], path: string): Promise<number>; success: string; failure: string }> = {
  csv: { fileName: "fit_test_records.csv", filters: CSV, run: (ids, path) => api.exportRecordsCsv(ids, path), success: "record(s) exported to CSV!", failure: "Failed to export CSV" },
  xlsx: { fileName: "fit_test_records.xlsx", filters: EXCEL, run: (ids, path) => api.exportRecordsXlsx(ids, path), success: "record(s) exported to Excel!", failure: "Failed to export Excel" },
};

/** Records per export_records_pdf_batch call of a batch: the progress moves and a cancel acts between calls. */
export const PDF_CHUNK = 10;

export interface ExportProgress {
  done: number;
  total: number;
  cancelling: boolean;
}

/** The core reports a deletion of more records than this as it goes, a step per this many. */
export const DELETE_STEP = 1000;

interface Targets {
  open: UiRecord | null;
  selection: number[];
  /**
   * Loads the rows in view, the company choices and the statistics again; `changed`: records were deleted, so
   * the rows shown are not to be trusted until the new ones are in.
   */
  reload(changed?: boolean): Promise<unknown>;
  closeRecord(): void;
  clearSelection(): void;
}

/**
 * The side panel's exports and deletions. One export runs at a time and every export button waits for it; a
 * deletion waits for it too, so the records being written are not deleted under it.
 */
export function useRecordActions(t: Targets) {
  const [running, setRunning] = useState<RunningExport | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [deleteProgress, setDeleteProgress] = useState<DeleteProgress | null>(null);
  const [progress, setProgress] = useState<ExportProgress | null>(null);
  const cancelled = useRef(false);

  // Shows the dialog, then runs the command on the chosen path; a cancelled dialog ends without a message.
  async function exportWith<T>(
    kind: RunningExport,
    choose: () => Promise<string | string[] | null>,
    run: (path: string) => Promise<T>,
    success: (result: T) => string,
    failure: string,
  ) {
    setRunning(kind);
    try {
      const path = await choose();
      if (typeof path !== "string") return;
      const result = await run(path);
      window.alert(success(result));
    } catch (e) {
      console.error(`${failure}:`, e);
      window.alert(`${failure}: ${errorText(e, String(e))}`);
    } finally {
      setRunning(null);
    }
  }

  const openId = t.open?.dbId ?? null;

  /** The open record as PDF, CSV or Excel, through the save dialog with the record's own file name. */
  function exportOpen(kind: OpenExport) {
    const r = t.open;
    if (r === null || openId === null) return;
    const e = OPEN_EXPORTS[kind];
    return exportWith(
      kind,
      () => saveDialog({ defaultPath: recordFileName(r, kind), filters: e.filters }),
      (path) => e.run(openId, path),
      () => e.success,
      e.failure,
    );
  }

  /** The selection as CSV or Excel, through the save dialog. */
  function exportSelection(kind: SelectionExport) {
    const ids = t.selection;
    if (ids.length === 0) return;
    const e = SELECTION_EXPORTS[kind];
    return exportWith(
      kind,
      () => saveDialog({ defaultPath: e.fileName, filters: e.filters }),
      (path) => e.run(ids, path),
      (n) => `${n} ${e.success}`,
      e.failure,
    );
  }

  /**
   * The selection as one PDF report per record, into a chosen folder, a few records per call so that the
   * panel shows "N of M" and a cancel stops before the next call (the reports written so far stay).
   */
  function exportSelectionPdf() {
    const ids = t.selection;
    if (ids.length === 0) return;
    return exportWith(
      "pdf",
      () => openDialog({ directory: true, title: "Select folder for PDF exports" }),
      async (directory) => {
        cancelled.current = false;
        let written = 0;
        setProgress({ done: 0, total: ids.length, cancelling: false });
        try {
          for (let at = 0; at < ids.length; at += PDF_CHUNK) {
            if (cancelled.current) return { written, cancelled: true };
            written += await api.exportRecordsPdfBatch(ids.slice(at, at + PDF_CHUNK), directory);
            const done = Math.min(at + PDF_CHUNK, ids.length);
            setProgress((p) => p && { ...p, done });
          }
          return { written, cancelled: false };
        } finally {
          setProgress(null);
        }
      },
      (r) => (r.cancelled ? `Export cancelled: ${r.written} PDF(s) exported.` : `${r.written} PDF(s) exported successfully!`),
      "Failed to export PDFs",
    );
  }

  /** Stops a running batch PDF export after the call in progress. */
  function cancelExport() {
    cancelled.current = true;
    setProgress((p) => p && { ...p, cancelling: true });
  }

  // Confirms, runs the deletion, then `after` and a reload. On failure the panel keeps its record and ticks and
  // still reloads, since a batch may have removed some rows before the id that failed.
  async function deleteWith(question: string, run: () => Promise<unknown>, failure: string, after: () => void) {
    if (!(await ask(question, { title: "Confirm Delete", kind: "warning" }))) return;
    setDeleting(true);
    try {
      await run();
    } catch (e) {
      console.error(`${failure}:`, e);
      window.alert(failure);
      await t.reload(true);
      setDeleting(false);
      return;
    }
    after();
    await t.reload(true);
    setDeleting(false);
  }

  function deleteOpen() {
    if (openId === null) return;
    return deleteWith("Are you sure you want to delete this record?", () => api.deleteRecord(openId), "Failed to delete record", t.closeRecord);
  }

  function deleteSelection() {
    const ids = t.selection;
    if (ids.length === 0) return;
    // A long deletion shows its progress on the button from the start until the answer comes, as the core
    // reports it.
    const run = async () => {
      if (ids.length > DELETE_STEP) setDeleteProgress({ processed: 0, total: ids.length });
      const unlisten = await listen<DeleteProgress>(DELETE_PROGRESS_EVENT, (p) => p && setDeleteProgress(p)).catch(() => () => {});
      try {
        return await api.deleteRecords(ids);
      } finally {
        unlisten();
        setDeleteProgress(null);
      }
    };
    return deleteWith(`Are you sure you want to delete ${ids.length} record(s)?`, run, "Failed to delete records", () => {
      t.clearSelection();
      t.closeRecord();
    });
  }

  return {
    exporting: running !== null,
    running,
    deleting,
    deleteProgress,
    progress,
    cancelExport,
    exportOpen,
    exportSelection,
    exportSelectionPdf,
    deleteOpen,
    deleteSelection,
  };
}

export type RecordActions = ReturnType<typeof useRecordActions>;

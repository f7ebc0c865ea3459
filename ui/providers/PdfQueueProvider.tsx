import { createContext, useCallback, useMemo, useRef, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";

import { api } from "../api/api";
import { listen } from "../api/bridge";
import { errorText } from "../api/errors";
import { openDialog, readDir } from "../api/services";
import { PDF_BATCH_PROGRESS_EVENT, type PdfBatchProgress } from "../api/types";
import {
  INITIAL_LOG, dropText, entriesForFolder, entriesForPaths, isPdfName, logLine, pickedPaths, runQueue, withStatus,
  type ProcessOutcome, type QueueEntry,
} from "../pages/import/queue";
import { announceRecordsChanged } from "../shell/recordsChanged";

export interface PdfQueueValue {
  queue: QueueEntry[];
  log: string[];
  processing: boolean;
  progress: number;
  browseFiles: () => Promise<void>;
  browseFolder: () => Promise<void>;
  /** A browser's drop: names only, nothing to queue. */
  dropped: (names: string[]) => void;
  /** The desktop window's drop: real paths; the PDFs among them are queued. */
  droppedPaths: (paths: string[]) => void;
  processAll: () => Promise<void>;
  clearQueue: () => void;
}

export const PdfQueueContext = createContext<PdfQueueValue | null>(null);

/**
 * `process_pdf_batch` of `paths`, telling `each` every file's outcome that the core reports while the batch
 * runs. A report is taken only where it names this batch's file at its place and this batch's length.
 */
export async function processReporting(paths: string[], each: (index: number, outcome: ProcessOutcome) => void): Promise<ProcessOutcome[]> {
  const unlisten = await listen<PdfBatchProgress>(PDF_BATCH_PROGRESS_EVENT, (p) => {
    if (p && p.total === paths.length && paths[p.index] === p.path && p.result) each(p.index, p.result);
  }).catch(() => () => {});
  try {
    return await api.processPdfBatch(paths);
  } finally {
    unlisten();
  }
}

/**
 * The Import page's PDF queue, its status log and its run, held above the pages: a run goes on when the page
 * is left, and coming back shows the queue, the log and every outcome (failures named) as they stand.
 */
export function PdfQueueProvider({ children }: { children?: ReactNode }) {
  const [queue, setQueue] = useState<QueueEntry[]>([]);
  const [log, setLog] = useState<string[]>(() => [...INITIAL_LOG]);
  const [processing, setProcessing] = useState(false);
  const [progress, setProgress] = useState(0);
  // The queue as it stands and whether a run is under way, for actions called from an older render.
  const current = useRef({ queue, processing });
  current.current = { queue, processing };

  const addLog = useCallback((text: string) => setLog((lines) => [...lines, logLine(text)]), []);
  const append = useCallback((entries: QueueEntry[]) => setQueue((q) => [...q, ...entries]), []);

  const browseFiles = useCallback(async () => {
    try {
      const paths = pickedPaths(await openDialog({ multiple: true, filters: [{ name: "PDF Files", extensions: ["pdf"] }] }));
      if (paths.length === 0) return;
      append(entriesForPaths(paths, Date.now()));
      addLog(`Added ${paths.length} file(s) to queue`);
    } catch (e) {
      addLog(`Error selecting files: ${errorText(e, String(e))}`);
    }
  }, [addLog, append]);

  const browseFolder = useCallback(async () => {
    try {
      const folder = pickedPaths(await openDialog({ directory: true }))[0];
      if (folder === undefined) return;
      addLog(`Scanning folder: ${folder}`);
      const entries = entriesForFolder(folder, await readDir(folder), Date.now());
      if (entries.length === 0) {
        addLog("No PDF files found in selected folder");
        return;
      }
      append(entries);
      addLog(`Added ${entries.length} PDF file(s) from folder`);
    } catch (e) {
      addLog(`Error scanning folder: ${errorText(e, String(e))}`);
    }
  }, [addLog, append]);

  const dropped = useCallback((names: string[]) => addLog(dropText(names)), [addLog]);

  const droppedPaths = useCallback(
    (paths: string[]) => {
      const pdfs = paths.filter(isPdfName);
      if (pdfs.length === 0) {
        addLog("No PDF files found in dropped items");
        return;
      }
      append(entriesForPaths(pdfs, Date.now()));
      addLog(`Added ${pdfs.length} file(s) to queue`);
    },
    [addLog, append],
  );

  const processAll = useCallback(async () => {
    const { queue: run, processing: running } = current.current;
    if (run.length === 0 || running) return;
    current.current.processing = true;
    setProcessing(true);
    try {
      await runQueue(run, {
        processBatch: (paths, each) => processReporting(paths, each),
        log: addLog,
        update: (id, status, message) => setQueue((q) => withStatus(q, id, status, message)),
        // Each step reaches the page at once: when a batch's answer overtakes its files' reports, the last
        // steps would otherwise share one render with the run's end and never show.
        progress: (percent) => flushSync(() => setProgress(percent)),
        // The screens showing records may be open meanwhile (the page was left during the run).
        imported: () => announceRecordsChanged(),
      });
    } finally {
      setProcessing(false);
    }
  }, [addLog]);

  const clearQueue = useCallback(() => {
    setQueue([]);
    setProgress(0);
    addLog("Queue cleared.");
  }, [addLog]);

  const value = useMemo<PdfQueueValue>(
    () => ({ queue, log, processing, progress, browseFiles, browseFolder, dropped, droppedPaths, processAll, clearQueue }),
    [queue, log, processing, progress, browseFiles, browseFolder, dropped, droppedPaths, processAll, clearQueue],
  );
  return <PdfQueueContext.Provider value={value}>{children}</PdfQueueContext.Provider>;
}

import { useState } from "react";

import { api } from "../../api/api";
import { errorText } from "../../api/errors";
import {
  INITIAL_LOG, dropText, entriesForFolder, entriesForPaths, isPdfName, logLine, pickedPaths, runQueue, withStatus,
  type QueueEntry,
} from "./queue";
import { openDialog, readDir } from "../../api/services";

/** The PDF tab's state and actions. A run goes on after the page is left; its outcomes are then shown nowhere. */
export function usePdfQueue() {
  const [queue, setQueue] = useState<QueueEntry[]>([]);
  const [log, setLog] = useState<string[]>(() => [...INITIAL_LOG]);
  const [processing, setProcessing] = useState(false);
  const [progress, setProgress] = useState(0);

  const addLog = (text: string) => setLog((lines) => [...lines, logLine(text)]);
  const append = (entries: QueueEntry[]) => setQueue((q) => [...q, ...entries]);

  async function browseFiles() {
    try {
      const paths = pickedPaths(await openDialog({ multiple: true, filters: [{ name: "PDF Files", extensions: ["pdf"] }] }));
      if (paths.length === 0) return;
      append(entriesForPaths(paths, Date.now()));
      addLog(`Added ${paths.length} file(s) to queue`);
    } catch (e) {
      addLog(`Error selecting files: ${errorText(e, String(e))}`);
    }
  }

  async function browseFolder() {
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
  }

  // A browser's drop: names only, nothing to queue.
  function dropped(names: string[]) {
    addLog(dropText(names));
  }

  // The desktop window's drop: real paths, readable by the core and the page; the PDFs among them are queued.
  function droppedPaths(paths: string[]) {
    const pdfs = paths.filter(isPdfName);
    if (pdfs.length === 0) {
      addLog("No PDF files found in dropped items");
      return;
    }
    append(entriesForPaths(pdfs, Date.now()));
    addLog(`Added ${pdfs.length} file(s) to queue`);
  }

  async function processAll() {
    if (queue.length === 0 || processing) return;
    setProcessing(true);
    try {
      await runQueue(queue, {
        processPdf: (path) => api.processPdf(path),
        log: addLog,
        update: (id, status, message) => setQueue((q) => withStatus(q, id, status, message)),
        progress: setProgress,
      });
    } finally {
      setProcessing(false);
    }
  }

  function clearQueue() {
    setQueue([]);
    setProgress(0);
    addLog("Queue cleared.");
  }

  return { queue, log, processing, progress, browseFiles, browseFolder, dropped, droppedPaths, processAll, clearQueue };
}

export type PdfQueue = ReturnType<typeof usePdfQueue>;

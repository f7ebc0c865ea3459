import { useRef, useState } from "react";

import { api } from "../../api/api";
import { listen } from "../../api/bridge";
import { errorText } from "../../api/errors";
import { CSV_IMPORT_PROGRESS_EVENT, type CsvImportProgress, type CsvImportResult, type CsvPreview } from "../../api/types";
import { importFailure, pickedCsv, previewFailure } from "./csv";
import { openDialog } from "../../api/services";

/**
 * The PortaCount tab's state and actions: choose a CSV file, preview it, import it. An answer for a file that
 * is no longer the chosen one (another file was picked, or the choice was cleared) is dropped; choosing and
 * clearing wait while an import runs.
 */
export function useCsvImport() {
  const [path, setPath] = useState<string | null>(null);
  const [preview, setPreview] = useState<CsvPreview | null>(null);
  const [result, setResult] = useState<CsvImportResult | null>(null);
  const [previewing, setPreviewing] = useState(false);
  const [importing, setImporting] = useState(false);
  const [progress, setProgress] = useState<CsvImportProgress | null>(null);
  // Each choice (and each clearing) is a new one; answers carry the choice they were asked for.
  const choice = useRef(0);
  const importRunning = useRef(false);

  async function choose() {
    if (importRunning.current) return;
    let chosen: string | null;
    try {
      chosen = pickedCsv(await openDialog({ filters: [{ name: "CSV Files", extensions: ["csv"] }] }));
    } catch (e) {
      console.error("Error selecting CSV:", e);
      return;
    }
    if (chosen === null || importRunning.current) return;
    const mine = ++choice.current;
    setPath(chosen);
    setPreview(null);
    setResult(null);
    setPreviewing(true);
    let answer: CsvPreview;
    try {
      answer = await api.previewCsv(chosen);
    } catch (e) {
      answer = previewFailure(errorText(e, String(e)));
    }
    if (choice.current !== mine) {
      console.debug(`CSV preview of ${chosen} dropped: another choice was made meanwhile`);
      return;
    }
    setPreview(answer);
    setPreviewing(false);
  }

  async function startImport() {
    if (path === null || importRunning.current) return;
    const mine = choice.current;
    importRunning.current = true;
    setImporting(true);
    setResult(null);
    setProgress(null);
    // The core reports each saved group of rows; only this file's import is shown.
    const unlisten = await listen<CsvImportProgress>(CSV_IMPORT_PROGRESS_EVENT, (p) => {
      if (p?.path === path) setProgress(p);
    }).catch(() => () => {});
    let answer: CsvImportResult;
    try {
      answer = await api.importCsv(path);
    } catch (e) {
      answer = importFailure(errorText(e, String(e)));
    } finally {
      unlisten();
      setProgress(null);
      importRunning.current = false;
      setImporting(false);
    }
    if (choice.current === mine) setResult(answer);
    else console.debug(`CSV import result of ${path} dropped: another choice was made meanwhile`);
  }

  function clear() {
    if (importRunning.current) return;
    choice.current++;
    setPath(null);
    setPreview(null);
    setResult(null);
    setPreviewing(false);
  }

  return { path, preview, result, previewing, importing, progress, choose, startImport, clear };
}

export type CsvImport = ReturnType<typeof useCsvImport>;

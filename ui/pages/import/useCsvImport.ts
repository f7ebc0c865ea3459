import { useState } from "react";

import { api } from "../../api/api";
import { listen } from "../../api/bridge";
import { errorText } from "../../api/errors";
import { CSV_IMPORT_PROGRESS_EVENT, type CsvImportProgress, type CsvImportResult, type CsvPreview } from "../../api/types";
import { importFailure, pickedCsv, previewFailure } from "./csv";
import { openDialog } from "../../api/services";

/** The PortaCount tab's state and actions: choose a CSV file, preview it, import it. */
export function useCsvImport() {
  const [path, setPath] = useState<string | null>(null);
  const [preview, setPreview] = useState<CsvPreview | null>(null);
  const [result, setResult] = useState<CsvImportResult | null>(null);
  const [previewing, setPreviewing] = useState(false);
  const [importing, setImporting] = useState(false);
  const [progress, setProgress] = useState<CsvImportProgress | null>(null);

  async function choose() {
    let chosen: string | null;
    try {
      chosen = pickedCsv(await openDialog({ filters: [{ name: "CSV Files", extensions: ["csv"] }] }));
    } catch (e) {
      console.error("Error selecting CSV:", e);
      return;
    }
    if (chosen === null) return;
    setPath(chosen);
    setPreview(null);
    setResult(null);
    setPreviewing(true);
    try {
      setPreview(await api.previewCsv(chosen));
    } catch (e) {
      setPreview(previewFailure(errorText(e, String(e))));
    } finally {
      setPreviewing(false);
    }
  }

  async function startImport() {
    if (path === null) return;
    setImporting(true);
    setResult(null);
    setProgress(null);
    // The core reports each saved group of rows; only this file's import is shown.
    const unlisten = await listen<CsvImportProgress>(CSV_IMPORT_PROGRESS_EVENT, (p) => {
      if (p?.path === path) setProgress(p);
    }).catch(() => () => {});
    try {
      setResult(await api.importCsv(path));
    } catch (e) {
      setResult(importFailure(errorText(e, String(e))));
    } finally {
      unlisten();
      setProgress(null);
      setImporting(false);
    }
  }

  function clear() {
    setPath(null);
    setPreview(null);
    setResult(null);
  }

  return { path, preview, result, previewing, importing, progress, choose, startImport, clear };
}

export type CsvImport = ReturnType<typeof useCsvImport>;

// The import page's PDF queue: entries, the status log's lines, folder listings, drops, and one run of
// "Process All Files" (the queue as it stood, sent to the core in batches, one batch at a time, each file shown
// as the core saves it).
import { errorText } from "../../api/errors";
import type { DirEntry } from "../../api/services";

export type EntryStatus = "pending" | "processing" | "completed" | "error";

export interface QueueEntry {
  id: string;
  path: string;
  filename: string;
  status: EntryStatus;
  message?: string;
}

export interface ProcessOutcome {
  success: boolean;
  message: string;
  is_duplicate: boolean;
}

export const INITIAL_LOG: readonly string[] = ["Ready to import PDF files...", "Drop files above or use the browse buttons."];

/** A log line as the page adds it: "[{local time}] {text}". */
export function logLine(text: string, at: Date = new Date()): string {
  return `[${at.toLocaleTimeString()}] ${text}`;
}

/** The part of a path behind its last "/" or "\" (the whole path when that part is empty). */
export function fileNameOf(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  return name === "" ? path : name;
}

/** The dialog's answer as a list of paths: nothing, one path or several. */
export function pickedPaths(answer: unknown): string[] {
  if (typeof answer === "string") return [answer];
  if (Array.isArray(answer)) return answer.filter((p): p is string => typeof p === "string");
  return [];
}

function entry(t: number, i: number, path: string, filename: string): QueueEntry {
  return { id: `${t}-${i}`, path, filename, status: "pending" };
}

/** New pending entries for picked files, ids "{t}-{i}" within the batch. */
export function entriesForPaths(paths: readonly string[], t: number): QueueEntry[] {
  return paths.map((p, i) => entry(t, i, p, fileNameOf(p)));
}

export function isPdfName(name: string): boolean {
  return name.toLowerCase().endsWith(".pdf");
}

/**
 * New pending entries for the PDF files directly inside a folder, in listing order. The path joins with
 * "\" when the folder path holds one, else with "/".
 */
export function entriesForFolder(folder: string, listing: readonly Pick<DirEntry, "name" | "isFile">[], t: number): QueueEntry[] {
  const separator = folder.includes("\\") ? "\\" : "/";
  return listing
    .filter((e) => e.isFile === true && isPdfName(e.name))
    .map((e, i) => entry(t, i, folder + separator + e.name, e.name));
}

/** The log text for files dropped on the drop zone (the web view gives no paths, so nothing is queued). */
export function dropText(names: readonly string[]): string {
  const n = names.filter(isPdfName).length;
  return n === 0 ? "No PDF files found in dropped items" : `${n} PDF file(s) detected - use Browse Files for full path support`;
}

export function progressOf(done: number, total: number): number {
  return total === 0 ? 0 : Math.round((done / total) * 100);
}

/**
 * Files sent to the core in one request: the core reads them in parallel and saves them together, and reports
 * each file's outcome as it is saved, so the page shows every file as it finishes.
 */
export const QUEUE_BATCH_SIZE = 50;

export interface RunHooks {
  /**
   * One outcome per path, in order (`process_pdf_batch`). `each` may be told a file's outcome (by its place
   * in `paths`) before the answer comes, as the core saves it.
   */
  processBatch(paths: string[], each: (index: number, outcome: ProcessOutcome) => void): Promise<ProcessOutcome[]>;
  log(text: string): void;
  update(id: string, status: EntryStatus, message?: string): void;
  progress(percent: number): void;
  /** After each batch that stored new records. */
  imported?(count: number): void;
}

export interface RunCounts {
  imported: number;
  duplicates: number;
  failed: number;
}

type FileResult = ProcessOutcome | { error: string };

function countOf(result: FileResult): keyof RunCounts {
  if ("error" in result || (!result.success && !result.is_duplicate)) return "failed";
  return result.success ? "imported" : "duplicates";
}

function sameResult(a: FileResult, b: FileResult): boolean {
  if ("error" in a || "error" in b) return "error" in a && "error" in b && a.error === b.error;
  return a.success === b.success && a.is_duplicate === b.is_duplicate && a.message === b.message;
}

/**
 * Sends the run's entries to the core in order, QUEUE_BATCH_SIZE at a time, each batch answered before the next
 * is sent; every file gets its own log lines and status, and the progress moves, as soon as its outcome is
 * known. The batch's answer is the last word: an outcome told earlier that it contradicts is replaced. A failed
 * file is logged with its name and the core's reason; a batch the core refuses as a whole fails each of its
 * files not yet told with that text.
 */
export async function runQueue(entries: readonly QueueEntry[], hooks: RunHooks): Promise<RunCounts> {
  const counts: RunCounts = { imported: 0, duplicates: 0, failed: 0 };
  hooks.progress(0);
  hooks.log("Starting batch processing...");
  let done = 0;
  for (let first = 0; first < entries.length; first += QUEUE_BATCH_SIZE) {
    const batch = entries.slice(first, first + QUEUE_BATCH_SIZE);
    for (const e of batch) {
      hooks.update(e.id, "processing");
      hooks.log(`Processing: ${e.filename}`);
    }
    const importedBefore = counts.imported;
    const shown: (FileResult | undefined)[] = batch.map(() => undefined);
    const show = (i: number, result: FileResult) => {
      const before = shown[i];
      if (before !== undefined && sameResult(before, result)) return;
      if (before === undefined) done++;
      else counts[countOf(before)]--;
      shown[i] = result;
      const e = batch[i];
      counts[countOf(result)]++;
      if ("error" in result || countOf(result) === "failed") {
        const text = "error" in result ? result.error : result.message;
        hooks.log(`Error: ${e.filename} - ${text}`);
        hooks.update(e.id, "error", text);
      } else if (result.success) {
        hooks.log(`Success: ${result.message}`);
        hooks.update(e.id, "completed", result.message);
      } else {
        hooks.log(`Duplicate: ${e.filename} - already in database`);
        hooks.update(e.id, "completed", "Duplicate");
      }
      if (before === undefined) hooks.progress(progressOf(done, entries.length));
    };
    let answered = false;
    try {
      const answer = await hooks.processBatch(
        batch.map((e) => e.path),
        (i, outcome) => {
          if (!answered && Number.isInteger(i) && i >= 0 && i < batch.length) show(i, outcome);
        },
      );
      answered = true;
      batch.forEach((_, i) => show(i, answer[i] ?? { error: "No result from the core" }));
    } catch (error) {
      answered = true;
      const text = errorText(error, String(error));
      batch.forEach((_, i) => shown[i] === undefined && show(i, { error: text }));
    }
    if (counts.imported > importedBefore) hooks.imported?.(counts.imported - importedBefore);
  }
  hooks.log(`Processing complete! ${counts.imported} imported, ${counts.duplicates} duplicates, ${counts.failed} failed.`);
  return counts;
}

/** Applies one status change to the entry with that id; a message from an earlier run stays until replaced. */
export function withStatus(queue: readonly QueueEntry[], id: string, status: EntryStatus, message?: string): QueueEntry[] {
  return queue.map((e) => (e.id === id ? { ...e, status, message: message ?? e.message } : e));
}

// The import page's PDF queue: entries, the status log's lines, folder listings, drops, and one run of
// "Process All Files" (one request at a time over the queue as it stood).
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

export interface RunHooks {
  processPdf(path: string): Promise<ProcessOutcome>;
  log(text: string): void;
  update(id: string, status: EntryStatus, message?: string): void;
  progress(percent: number): void;
}

export interface RunCounts {
  imported: number;
  duplicates: number;
  failed: number;
}

/** Sends every entry of the run to the core in order, each answered before the next is sent. */
export async function runQueue(entries: readonly QueueEntry[], hooks: RunHooks): Promise<RunCounts> {
  const counts: RunCounts = { imported: 0, duplicates: 0, failed: 0 };
  hooks.progress(0);
  hooks.log("Starting batch processing...");
  let done = 0;
  for (const e of entries) {
    hooks.update(e.id, "processing");
    hooks.log(`Processing: ${e.filename}`);
    try {
      const result = await hooks.processPdf(e.path);
      if (result.success) {
        counts.imported++;
        hooks.log(`Success: ${result.message}`);
        hooks.update(e.id, "completed", result.message);
      } else if (result.is_duplicate) {
        counts.duplicates++;
        hooks.log(`Duplicate: ${e.filename} - already in database`);
        hooks.update(e.id, "completed", "Duplicate");
      } else {
        counts.failed++;
        hooks.log(`Failed: ${result.message}`);
        hooks.update(e.id, "error", result.message);
      }
    } catch (error) {
      counts.failed++;
      const text = errorText(error, String(error));
      hooks.log(`Error: ${e.filename} - ${text}`);
      hooks.update(e.id, "error", text);
    }
    done++;
    hooks.progress(progressOf(done, entries.length));
  }
  hooks.log(`Processing complete! ${counts.imported} imported, ${counts.duplicates} duplicates, ${counts.failed} failed.`);
  return counts;
}

/** Applies one status change to the entry with that id; a message from an earlier run stays until replaced. */
export function withStatus(queue: readonly QueueEntry[], id: string, status: EntryStatus, message?: string): QueueEntry[] {
  return queue.map((e) => (e.id === id ? { ...e, status, message: message ?? e.message } : e));
}

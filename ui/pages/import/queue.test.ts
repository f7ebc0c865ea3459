import { describe, expect, test } from "vitest";

import { importFailure, pickedCsv, previewFailure, resultBadge } from "./csv";
import {
  dropText,
  entriesForFolder,
  entriesForPaths,
  fileNameOf,
  logLine,
  pickedPaths,
  progressOf,
  QUEUE_BATCH_SIZE,
  runQueue,
  withStatus,
  type ProcessOutcome,
  type QueueEntry,
} from "./queue";

describe("paths and names", () => {
  test.each([
    ["/home/u/report.pdf", "report.pdf"],
    ["C:\\Users\\u\\report.pdf", "report.pdf"],
    ["C:\\mixed/dir\\a.pdf", "a.pdf"],
    ["/home/u/dir/", "/home/u/dir/"], // nothing behind the last separator: the whole path
    ["plain.pdf", "plain.pdf"],
  ])("file name of %j is %j", (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });

  test.each([
    [null, []],
    [undefined, []],
    ["/a.pdf", ["/a.pdf"]],
    [["/a.pdf", "/b.pdf"], ["/a.pdf", "/b.pdf"]],
  ])("dialog answer %j gives %j", (answer, paths) => {
    expect(pickedPaths(answer)).toEqual(paths);
  });

  test("picked files become pending entries in dialog order, repeats included", () => {
    expect(entriesForPaths(["/d/a.pdf", "/d/a.pdf", "C:\\x\\b.PDF"], 1700000000000)).toEqual([
      { id: "1700000000000-0", path: "/d/a.pdf", filename: "a.pdf", status: "pending" },
      { id: "1700000000000-1", path: "/d/a.pdf", filename: "a.pdf", status: "pending" },
      { id: "1700000000000-2", path: "C:\\x\\b.PDF", filename: "b.PDF", status: "pending" },
    ]);
  });

  const listing = [
    { name: "b.pdf", isFile: true },
    { name: "notes.txt", isFile: true },
    { name: "sub.pdf", isFile: false },
    { name: "A.PDF", isFile: true },
    { name: "pdf", isFile: true },
    { name: "x.Pdf", isFile: false },
  ];
  test.each([
    ["/data/in", ["/data/in/b.pdf", "/data/in/A.PDF"]],
    ["C:\\data\\in", ["C:\\data\\in\\b.pdf", "C:\\data\\in\\A.PDF"]],
  ])("folder %j keeps top-level PDF files in listing order", (folder, paths) => {
    const entries = entriesForFolder(folder, listing, 5);
    expect(entries.map((e) => e.path)).toEqual(paths);
    expect(entries.map((e) => [e.id, e.filename])).toEqual([["5-0", "b.pdf"], ["5-1", "A.PDF"]]);
  });

  test.each([
    [[], "No PDF files found in dropped items"],
    [["notes.txt"], "No PDF files found in dropped items"],
    [["a.pdf", "b.PDF", "c.txt"], "2 PDF file(s) detected - use Browse Files for full path support"],
  ])("drop of %j", (names, text) => {
    expect(dropText(names)).toBe(text);
  });

  test("log lines carry the local time", () => {
    const at = new Date(2024, 2, 15, 9, 5, 7);
    expect(logLine("Queue cleared.", at)).toBe(`[${at.toLocaleTimeString()}] Queue cleared.`);
    expect(logLine("x", at)).toMatch(/^\[.*\b9\D05\D07\b.*\] x$/);
  });
});

describe("a run over the queue", () => {
  type Answer = ProcessOutcome | { reject: string };
  interface Live {
    progress: number[];
    log: string[];
    state(): QueueEntry[];
  }
  // The batch command answers a failure as a result holding the core's text.
  const outcome = (a: Answer): ProcessOutcome => ("reject" in a ? { success: false, message: a.reject, is_duplicate: false } : a);
  async function run(
    queue: QueueEntry[],
    answer: (path: string) => Answer,
    refuse?: (paths: string[]) => string | null,
    // Stands in for the core's reports while the batch runs: called before the answer comes, with the run's
    // progress, log and queue as they stand.
    report?: (paths: string[], each: (index: number, outcome: ProcessOutcome) => void, live: Live) => Promise<void>,
  ) {
    const calls: string[][] = [];
    const log: string[] = [];
    const progress: number[] = [];
    const imported: number[] = [];
    let state = queue;
    let inFlight = 0;
    const counts = await runQueue(queue, {
      async processBatch(paths, each) {
        calls.push(paths);
        expect(++inFlight).toBe(1); // one request at a time
        await Promise.resolve();
        await report?.(paths, each, { progress, log, state: () => state });
        inFlight--;
        const refusal = refuse?.(paths);
        if (refusal) throw refusal;
        return paths.map((p) => outcome(answer(p)));
      },
      log: (t) => log.push(t),
      update: (id, status, message) => (state = withStatus(state, id, status, message)),
      progress: (p) => progress.push(p),
      imported: (n) => imported.push(n),
    });
    return { calls, log, progress, state: () => state, counts, imported };
  }

  const queue = entriesForPaths(["/r/good1.pdf", "/r/bad.pdf", "/r/good2.pdf"], 1);
  const fresh: Record<string, Answer> = {
    "/r/good1.pdf": { success: true, message: "Successfully processed: Jane Doe (A1)", is_duplicate: false },
    "/r/bad.pdf": { reject: "PDF validation failed: not a report" },
    "/r/good2.pdf": { success: true, message: "Successfully processed: John Roe (B2)", is_duplicate: false },
  };

  test("good, damaged, good: one batch, a log line per file, the failure named", async () => {
    const r = await run(queue, (p) => fresh[p]);
    expect(r.calls).toEqual([["/r/good1.pdf", "/r/bad.pdf", "/r/good2.pdf"]]);
    expect(r.progress).toEqual([0, 33, 67, 100]);
    expect(r.state().map((e) => [e.status, e.message])).toEqual([
      ["completed", "Successfully processed: Jane Doe (A1)"],
      ["error", "PDF validation failed: not a report"],
      ["completed", "Successfully processed: John Roe (B2)"],
    ]);
    expect(r.log).toEqual([
      "Starting batch processing...",
      "Processing: good1.pdf",
      "Processing: bad.pdf",
      "Processing: good2.pdf",
      "Success: Successfully processed: Jane Doe (A1)",
      "Error: bad.pdf - PDF validation failed: not a report",
      "Success: Successfully processed: John Roe (B2)",
      "Processing complete! 2 imported, 0 duplicates, 1 failed.",
    ]);
    expect(r.counts).toEqual({ imported: 2, duplicates: 0, failed: 1 });
    expect(r.imported).toEqual([2]);
  });

  test("a long queue goes in batches of QUEUE_BATCH_SIZE, in order, with progress after each file", async () => {
    const paths = Array.from({ length: 2 * QUEUE_BATCH_SIZE + 10 }, (_, i) => `/r/${i}.pdf`);
    const ok = { success: true, message: "ok", is_duplicate: false };
    const r = await run(entriesForPaths(paths, 1), () => ok);
    expect(r.calls.map((c) => c.length)).toEqual([QUEUE_BATCH_SIZE, QUEUE_BATCH_SIZE, 10]);
    expect(r.calls.flat()).toEqual(paths);
    expect(r.progress).toEqual([0, ...paths.map((_, i) => progressOf(i + 1, paths.length))]);
    expect(r.state().every((e) => e.status === "completed")).toBe(true);
  });

  test("each file the core reports shows, and moves the progress, before its batch is answered", async () => {
    // At each report: the progress, the statuses and the last log line as they stand after it.
    const seen: [number | undefined, string[], string | undefined][] = [];
    const r = await run(queue, (p) => fresh[p], undefined, async (paths, each, live) => {
      for (const [i, p] of paths.entries()) {
        await Promise.resolve();
        each(i, outcome(fresh[p]));
        seen.push([live.progress.at(-1), live.state().map((e) => e.status), live.log.at(-1)]);
      }
    });
    expect(seen).toEqual([
      [33, ["completed", "processing", "processing"], "Success: Successfully processed: Jane Doe (A1)"],
      [67, ["completed", "error", "processing"], "Error: bad.pdf - PDF validation failed: not a report"],
      [100, ["completed", "error", "completed"], "Success: Successfully processed: John Roe (B2)"],
    ]);
    // The answer agrees: nothing is shown or counted twice.
    expect(r.progress).toEqual([0, 33, 67, 100]);
    expect(r.log.filter((l) => !l.startsWith("Processing: "))).toEqual([
      "Starting batch processing...",
      "Success: Successfully processed: Jane Doe (A1)",
      "Error: bad.pdf - PDF validation failed: not a report",
      "Success: Successfully processed: John Roe (B2)",
      "Processing complete! 2 imported, 0 duplicates, 1 failed.",
    ]);
    expect(r.counts).toEqual({ imported: 2, duplicates: 0, failed: 1 });
  });

  test("the answer is the last word over a report it contradicts; reports of no file of the batch are dropped", async () => {
    let late: ((index: number, outcome: ProcessOutcome) => void) | undefined;
    const r = await run(queue, (p) => fresh[p], undefined, async (_, each) => {
      each(1, { success: true, message: "Successfully processed: wrong", is_duplicate: false });
      each(3, { success: true, message: "no such place", is_duplicate: false });
      each(-1, { success: true, message: "no such place", is_duplicate: false });
      late = each;
    });
    late?.(0, { success: false, message: "after the answer", is_duplicate: true });
    expect(r.state().map((e) => [e.status, e.message])).toEqual([
      ["completed", "Successfully processed: Jane Doe (A1)"],
      ["error", "PDF validation failed: not a report"],
      ["completed", "Successfully processed: John Roe (B2)"],
    ]);
    expect(r.counts).toEqual({ imported: 2, duplicates: 0, failed: 1 });
    expect(r.progress).toEqual([0, 33, 67, 100]);
    expect(r.log.at(-1)).toBe("Processing complete! 2 imported, 0 duplicates, 1 failed.");
  });

  test("a batch refused after some files were reported keeps those and fails the others", async () => {
    const refusal = "IPC call process_pdf_batch failed: Failed to fetch";
    const r = await run(queue, (p) => fresh[p], () => refusal, async (paths, each) => each(0, outcome(fresh[paths[0]])));
    expect(r.state().map((e) => [e.status, e.message])).toEqual([
      ["completed", "Successfully processed: Jane Doe (A1)"],
      ["error", refusal],
      ["error", refusal],
    ]);
    expect(r.counts).toEqual({ imported: 1, duplicates: 0, failed: 2 });
    expect(r.imported).toEqual([1]);
  });

  test("duplicates, and a batch the core refuses as a whole", async () => {
    const dup = { success: false, message: "Duplicate record: Doe (A1) on 2024-03-15 at 10:00", is_duplicate: true };
    const paths = Array.from({ length: QUEUE_BATCH_SIZE + 2 }, (_, i) => `/r/${i}.pdf`);
    const r = await run(entriesForPaths(paths, 1), () => dup, (batch) => (batch.length === 2 ? "IPC call process_pdf_batch was refused (status 500)" : null));
    expect(r.state().slice(0, 2).map((e) => [e.status, e.message])).toEqual([["completed", "Duplicate"], ["completed", "Duplicate"]]);
    expect(r.state().slice(-2).map((e) => [e.status, e.message])).toEqual([
      ["error", "IPC call process_pdf_batch was refused (status 500)"],
      ["error", "IPC call process_pdf_batch was refused (status 500)"],
    ]);
    expect(r.log).toContain("Duplicate: 0.pdf - already in database");
    expect(r.log).toContain(`Error: ${QUEUE_BATCH_SIZE + 1}.pdf - IPC call process_pdf_batch was refused (status 500)`);
    expect(r.log.at(-1)).toBe(`Processing complete! 0 imported, ${QUEUE_BATCH_SIZE} duplicates, 2 failed.`);
    expect(r.imported).toEqual([]);
  });

  test("a status change keeps the earlier message until the new outcome replaces it", () => {
    const done: QueueEntry[] = [{ id: "1-0", path: "/a.pdf", filename: "a.pdf", status: "completed", message: "Duplicate" }];
    expect(withStatus(done, "1-0", "processing")[0]).toEqual({ ...done[0], status: "processing" });
    expect(withStatus(done, "2-0", "error", "x")).toEqual(done);
  });

  test.each([
    [1, 3, 33],
    [2, 3, 67],
    [3, 3, 100],
    [1, 8, 13],
    [0, 0, 0],
  ])("progress %i of %i is %i", (done, total, p) => {
    expect(progressOf(done, total)).toBe(p);
  });
});

describe("CSV side", () => {
  test("failure forms", () => {
    expect(previewFailure("File not found: /x.csv")).toEqual({
      success: false,
      message: "File not found: /x.csv",
      format: "Unknown",
      total_rows: 0,
      preview_records: [],
      headers: [],
    });
    expect(importFailure("Failed to open CSV: denied")).toEqual({
      success: false,
      message: "Failed to open CSV: denied",
      total_rows: 0,
      imported: 0,
      duplicates: 0,
      errors: 1,
      error_details: ["Failed to open CSV: denied"],
    });
  });

  test.each([
    ["PASS", "success"],
    ["FAIL", "destructive"],
    ["pass", "destructive"],
    ["", "destructive"],
    ["MAYBE", "destructive"],
  ])("badge of %j is %s", (value, badge) => {
    expect(resultBadge(value)).toBe(badge);
  });

  test.each([
    [null, null],
    ["/x.csv", "/x.csv"],
    [["/x.csv"], null],
  ])("CSV dialog answer %j", (answer, path) => {
    expect(pickedCsv(answer)).toBe(path);
  });
});

// The import page against the real core: report PDFs through the queue, a folder listing, a drop, and the
// PortaCount CSV side (preview, import, re-import, a missing file, an unknown layout, answers for a file no
// longer chosen, choosing while an import runs).
// time limit: 240 s
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { reportPdfs, startFor } from "../harness.mjs";

// The current test's session (its own core and browser on an empty store, the import page open) and two report
// PDFs and a damaged one, all made by setUp.
let s;
let files;
let good1, good2, damaged;

async function setUp(t) {
  s = await startFor(t);
  files = s.folder("reports");
  const paths = await reportPdfs(files, 2, { damaged: true });
  [good1, good2] = paths.filter((p) => /report-\d+\.pdf$/.test(p));
  damaged = paths.find((p) => p.endsWith("damaged.pdf"));
  await s.open("/import");
  await s.page.getByRole("heading", { name: "Import Records" }).waitFor();
}

const TIME = String.raw`\[\d{1,2}:\d{2}:\d{2}(?: [AP]M)?\]`;

async function logLines() {
  return s.page.getByTestId("status-log").locator("p").allTextContents();
}

async function queueState() {
  return s.page.getByTestId("file-queue").locator("li").evaluateAll((items) =>
    items.map((li) => [li.querySelector("p")?.textContent, li.dataset.status, li.querySelectorAll("p")[1]?.textContent ?? null]),
  );
}

// Answers the dialog of `button` with `answer` and waits until the log has grown by `lines` lines.
async function pick(button, answer, lines = 1) {
  s.dialogs.answer(answer);
  const before = (await logLines()).length;
  await s.page.getByRole("button", { name: button, exact: true }).click();
  await s.page.waitForFunction(
    ([n]) => document.querySelectorAll("[data-testid=status-log] p").length >= n,
    [before + lines],
  );
}

// Records every progress text the page shows while a run is under way.
async function watchProgress() {
  await s.page.evaluate(() => {
    window.__progress = [];
    new MutationObserver(() => {
      const t = document.querySelector("[data-testid=progress-percent]")?.textContent;
      if (t && window.__progress.at(-1) !== t) window.__progress.push(t);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

async function processAll(summary) {
  await s.page.getByRole("button", { name: "Process All Files" }).click();
  await s.page.getByTestId("status-log").getByText(summary).waitFor();
}

test("three picks, then a run: completed, error, completed; a second run finds duplicates", async (t) => {
  await setUp(t);
  const { page } = s;
  assert.deepEqual(await logLines(), ["Ready to import PDF files...", "Drop files above or use the browse buttons."]);

  await pick("Browse Files", good1);
  await pick("Browse Files", damaged);
  await pick("Browse Files", good2);
  assert.equal(await page.getByTestId("queue-count").textContent(), "3 files");
  const added = (await logLines()).slice(2);
  assert.equal(added.length, 3);
  for (const line of added) assert.match(line, new RegExp(`^${TIME} Added 1 file\\(s\\) to queue$`));

  await watchProgress();
  s.ipc.clear();
  await processAll("Processing complete! 2 imported, 0 duplicates, 1 failed.");

  // The three files go to the core together; the failure comes back as a result with the core's reason.
  assert.equal(s.ipc.find("process_pdf").length, 0);
  const sent = s.ipc.find("process_pdf_batch");
  assert.deepEqual(sent.map((c) => c.args), [{ paths: [good1, damaged, good2] }]);

  // The bar moves as each file is saved: only the steps of three files, in order.
  const shown = await page.evaluate(() => window.__progress);
  assert.deepEqual(shown, ["0%", "33%", "67%", "100%"].filter((p) => shown.includes(p)));
  assert.ok(shown.includes("100%"), `progress shown: ${shown}`);
  assert.equal(await page.getByText("Processing files...").count(), 0);

  const state = await queueState();
  assert.deepEqual(state.map((e) => e.slice(0, 2)), [
    ["report-10001.pdf", "completed"],
    ["damaged.pdf", "error"],
    ["report-10002.pdf", "completed"],
  ]);
  assert.match(state[0][2], /^Successfully processed: /);
  const rejected = sent[0].value[1].message;
  assert.equal(sent[0].value[1].success, false);
  assert.equal(state[1][2], rejected);

  const run = (await logLines()).slice(5).map((l) => l.replace(new RegExp(`^${TIME} `), ""));
  assert.deepEqual(run, [
    "Starting batch processing...",
    "Processing: report-10001.pdf",
    "Processing: damaged.pdf",
    "Processing: report-10002.pdf",
    `Success: ${state[0][2]}`,
    `Error: damaged.pdf - ${rejected}`,
    `Success: ${state[2][2]}`,
    "Processing complete! 2 imported, 0 duplicates, 1 failed.",
  ]);

  await processAll("Processing complete! 0 imported, 2 duplicates, 1 failed.");
  assert.deepEqual(await queueState(), [
    ["report-10001.pdf", "completed", "Duplicate"],
    ["damaged.pdf", "error", rejected],
    ["report-10002.pdf", "completed", "Duplicate"],
  ]);
  assert.ok((await logLines()).some((l) => l.endsWith("Duplicate: report-10001.pdf - already in database")));

  await page.getByRole("button", { name: "Clear Queue" }).click();
  assert.equal(await page.getByTestId("queue-count").textContent(), "0 files");
  await page.getByText("No files in queue. Browse or drop files above.").waitFor();
  assert.match((await logLines()).at(-1), new RegExp(`^${TIME} Queue cleared\\.$`));
});

test("a folder queues exactly its two top-level PDFs, in listing order", async (t) => {
  await setUp(t);
  // Both reports are held already: the run finds them as duplicates.
  for (const path of [good1, good2]) assert.equal((await s.invoke("process_pdf", { path })).value.success, true);
  const folder = s.folder("scan");
  copyFileSync(good1, join(folder, "b-report.pdf"));
  copyFileSync(good2, join(folder, "A-REPORT.PDF"));
  writeFileSync(join(folder, "notes.txt"), "not a report");
  mkdirSync(join(folder, "sub.pdf"));
  copyFileSync(good1, join(folder, "sub.pdf", "inner.pdf"));

  await pick("Browse Folder", folder, 2);
  const lines = (await logLines()).slice(-2).map((l) => l.replace(new RegExp(`^${TIME} `), ""));
  assert.deepEqual(lines, [`Scanning folder: ${folder}`, "Added 2 PDF file(s) from folder"]);
  assert.deepEqual(await queueState(), [
    ["A-REPORT.PDF", "pending", null],
    ["b-report.pdf", "pending", null],
  ]);

  s.ipc.clear();
  await processAll("Processing complete! 0 imported, 2 duplicates, 0 failed.");
  assert.deepEqual(s.ipc.find("process_pdf_batch").map((c) => c.args.paths), [[join(folder, "A-REPORT.PDF"), join(folder, "b-report.pdf")]]);
  await s.page.getByRole("button", { name: "Clear Queue" }).click();

  const empty = s.folder("empty");
  writeFileSync(join(empty, "readme.txt"), "");
  await pick("Browse Folder", empty, 2);
  assert.match((await logLines()).at(-1), /No PDF files found in selected folder$/);
});

test("a drop logs what it found and queues nothing", async (t) => {
  await setUp(t);
  const drop = (names) =>
    s.page.getByTestId("drop-zone").evaluate((zone, names) => {
      const data = new DataTransfer();
      for (const n of names) data.items.add(new File(["%PDF"], n));
      zone.dispatchEvent(new DragEvent("dragover", { dataTransfer: data, bubbles: true, cancelable: true }));
      zone.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    }, names);
  await drop(["a.pdf", "B.PDF", "notes.txt"]);
  await s.page.getByText("2 PDF file(s) detected - use Browse Files for full path support").waitFor();
  await drop(["notes.txt"]);
  await s.page.getByText("No PDF files found in dropped items").waitFor();
  assert.equal(await s.page.getByTestId("queue-count").textContent(), "0 files");
  assert.equal(await s.page.getByTestId("drop-zone").getAttribute("data-dragging"), "false");
});

const HEADERS = ["TestDateTime", "DueDate", "IdNumber", "LastName", "FirstName", "Company", "Location", "Note",
  "TestOperator", "PortaCountSN", "Manufacturer", "Model", "Style", "MaskSize", "ProtocolName", "PassLevel", "Approval",
  ...[1, 2, 3, 4, 5, 6, 7].map((k) => `Ex.${k} FitFactor`), ...[1, 2, 3, 4, 5, 6, 7].map((k) => `Ex.${k} Result`),
  "OverallFitFactor", "Pass"];

function instrumentCsv(count, idPrefix = "C") {
  const rows = [HEADERS.join(",")];
  for (let n = 1; n <= count; n++) {
    const cells = {
      TestDateTime: `3/${n}/2024 9:${String(n).padStart(2, "0")}:00`, IdNumber: `${idPrefix}${n}`, LastName: `Last${n}`,
      FirstName: `First${n}`, Company: `Company ${n}`, PortaCountSN: "8030-1", Manufacturer: "3M", Model: "6200",
      OverallFitFactor: String(150 + n), Pass: n === 2 ? "Fail" : "Pass",
    };
    rows.push(HEADERS.map((h) => cells[h] ?? "").join(","));
  }
  return rows.join("\r\n") + "\r\n";
}

test("CSV: preview, import, re-import as duplicates, a missing file, an unknown layout", async (t) => {
  await setUp(t);
  const { page } = s;
  await page.getByRole("button", { name: "PortaCount Import" }).click();
  await page.getByText("How to Export from PortaCount").waitFor();

  const csv = join(s.folder("csv"), "export.csv");
  writeFileSync(csv, instrumentCsv(7));
  s.dialogs.answer(csv);
  await page.getByRole("button", { name: "Select CSV File..." }).click();
  await page.getByText("Preview (first 5 rows):").waitFor();
  assert.equal(await page.getByTestId("csv-file").textContent(), "export.csv");
  assert.equal(await page.getByTestId("csv-format").textContent(), "PortaCount");
  assert.equal(await page.getByTestId("csv-rows").textContent(), "7");
  const rows = await page.getByTestId("csv-preview").locator("tbody tr").evaluateAll((trs) =>
    trs.map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent)),
  );
  assert.deepEqual(rows, [
    ["Last1, First1", "Company 1", "2024-03-01", "PASS"],
    ["Last2, First2", "Company 2", "2024-03-02", "FAIL"],
    ["Last3, First3", "Company 3", "2024-03-03", "PASS"],
    ["Last4, First4", "Company 4", "2024-03-04", "PASS"],
    ["Last5, First5", "Company 5", "2024-03-05", "PASS"],
  ]);
  assert.equal(await page.getByText("How to Export from PortaCount").count(), 0);
  await page.getByText("Ready to import 7 records from your PortaCount export. Duplicate records will be automatically skipped.").waitFor();

  const importOnce = async (message) => {
    await page.getByRole("button", { name: "Start Import" }).click();
    await page.getByTestId("import-message").getByText(message, { exact: true }).waitFor();
    return Promise.all(["imported-count", "duplicates-count", "errors-count"].map((id) => page.getByTestId(id).textContent()));
  };
  assert.deepEqual(await importOnce("Successfully imported 7 records"), ["7", "0", "0"]);
  assert.deepEqual(await importOnce("Imported 0 records, 7 duplicates skipped"), ["0", "7", "0"]);
  assert.equal(await page.getByLabel("success").count(), 1);

  const missing = join(s.folder("gone"), "missing.csv");
  s.dialogs.answer(missing);
  await page.getByRole("button", { name: "Select CSV File..." }).click();
  await page.getByTestId("csv-failure").getByText(`File not found: ${missing}`).waitFor();
  assert.equal(await page.getByTestId("csv-format").textContent(), "Unknown");
  assert.equal(await page.getByTestId("csv-rows").textContent(), "0");
  assert.equal(await page.getByTestId("import-results").count(), 0, "a new file hides the old results");
  assert.equal(await page.getByRole("button", { name: "Start Import" }).count(), 0);
  assert.equal(await page.getByText("How to Export from PortaCount").count(), 0);

  const other = join(s.folder("other"), "other.csv");
  writeFileSync(other, "Name,Score\r\nAda,1\r\n");
  s.dialogs.answer(other);
  await page.getByRole("button", { name: "Select CSV File..." }).click();
  await page.getByTestId("csv-format").getByText("Unknown CSV Format").waitFor();
  assert.equal(await page.getByTestId("csv-rows").textContent(), "1");
  await page.getByRole("button", { name: "Start Import" }).waitFor();

  await page.getByRole("button", { name: "Clear CSV file" }).click();
  await page.getByText("How to Export from PortaCount").waitFor();

  // Cancelling the dialog changes nothing.
  s.dialogs.answer(null);
  s.ipc.clear();
  const asked = s.dialogs.seen.length;
  await page.getByRole("button", { name: "Select CSV File..." }).click();
  await s.dialogs.waitFor(asked + 1);
  assert.equal(s.ipc.find("preview_csv").length, 0);
  // The rejected commands show as failed requests; nothing else went to the console as an error.
  assert.deepEqual(s.console.errors().filter((e) => !e.startsWith("Failed to load resource")), []);
});

// Holds the page's next call of `command` until the answer it gives is released.
async function holdNext(command) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  let arrived;
  const seen = new Promise((resolve) => (arrived = resolve));
  await s.page.route(`**/__ipc/${command}`, async (route) => {
    arrived();
    await released;
    await route.continue();
  }, { times: 1 });
  return { seen, release };
}

test("CSV: an answer for a file that is no longer the chosen one is dropped; choosing waits while an import runs", async (t) => {
  await setUp(t);
  const { page } = s;
  await page.getByRole("button", { name: "PortaCount Import" }).click();
  const dir = s.folder("csv-stale");
  const first = join(dir, "first.csv");
  const second = join(dir, "second.csv");
  writeFileSync(first, instrumentCsv(3));
  writeFileSync(second, instrumentCsv(6));
  // The people of both files are held already.
  const known = join(dir, "held.csv");
  writeFileSync(known, instrumentCsv(7));
  assert.equal((await s.invoke("import_csv", { path: known })).ok, true);

  // The first file's preview is held; the second file is chosen meanwhile and answers first.
  const held = await holdNext("preview_csv");
  s.dialogs.answer(first);
  await page.getByRole("button", { name: "Select CSV File..." }).click();
  await held.seen;
  s.dialogs.answer(second);
  await page.getByRole("button", { name: "Select CSV File..." }).click();
  await page.getByTestId("csv-rows").getByText("6", { exact: true }).waitFor();
  held.release();
  await s.console.waitFor(`CSV preview of ${first} dropped: another choice was made meanwhile`);
  assert.equal(await page.getByTestId("csv-file").textContent(), "second.csv");
  assert.equal(await page.getByTestId("csv-rows").textContent(), "6");

  // While the import runs, neither choosing another file nor clearing the choice is possible.
  const importing = await holdNext("import_csv");
  await page.getByRole("button", { name: "Start Import" }).click();
  await importing.seen;
  await page.getByRole("button", { name: "Importing..." }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Select CSV File..." }).isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Clear CSV file" }).isDisabled(), true);
  importing.release();
  // The people held already: all duplicates.
  await page.getByTestId("import-message").getByText("Imported 0 records, 6 duplicates skipped", { exact: true }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Select CSV File..." }).isEnabled(), true);

  // A choice cleared while its preview runs stays cleared.
  const cleared = await holdNext("preview_csv");
  s.dialogs.answer(first);
  await page.getByRole("button", { name: "Select CSV File..." }).click();
  await cleared.seen;
  await page.getByRole("button", { name: "Clear CSV file" }).click();
  await page.getByText("How to Export from PortaCount").waitFor();
  s.console.clear();
  cleared.release();
  await s.console.waitFor(`CSV preview of ${first} dropped: another choice was made meanwhile`);
  assert.equal(await page.getByTestId("csv-file").count(), 0);
  await page.getByText("How to Export from PortaCount").waitFor();
});

test("CSV: a large file shows how many of its rows are imported while it imports", async (t) => {
  await setUp(t);
  const { page } = s;
  await s.openApp("/import");
  await page.getByRole("button", { name: "PortaCount Import" }).click();
  const ROWS = 1500;
  const csv = join(s.folder("large-csv"), "large.csv");
  writeFileSync(csv, instrumentCsv(ROWS, "L"));
  s.dialogs.answer(csv);
  await page.getByRole("button", { name: "Select CSV File..." }).click();
  await page.getByText(`Ready to import ${ROWS} records from your PortaCount export.`, { exact: false }).waitFor();

  // The answer is held until the page has shown the last progress event, which the core sends before it.
  let shown;
  const progressShown = new Promise((resolve) => (shown = resolve));
  await page.route("**/__ipc/import_csv", async (route) => {
    const response = await route.fetch();
    await progressShown;
    await route.fulfill({ response });
  });
  await page.getByRole("button", { name: "Start Import" }).click();
  const progress = page.getByTestId("import-progress");
  await progress.getByText(`Imported ${ROWS} of ${ROWS}`).waitFor();
  assert.equal(await progress.getByRole("progressbar").getAttribute("aria-valuenow"), String(ROWS));
  assert.equal(await page.getByRole("button", { name: "Importing..." }).isDisabled(), true);
  shown();
  await page.getByTestId("import-message").getByText(`Successfully imported ${ROWS} records`, { exact: true }).waitFor();
  assert.equal(await progress.count(), 0);
  await page.unroute("**/__ipc/import_csv");
});

// The Import page's queue at a size that needs several batches, against the real core: the files go to the core
// in batches (process_pdf_batch, one at a time), each file keeps its own log lines, and leaving the page during
// the run keeps the queue, its log and every outcome (a failure with its file and reason) for the return. Each
// file's outcome and the progress show as the core saves it, before its batch is answered.
// time limit: 180 s
import assert from "node:assert/strict";
import { copyFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { reportPdfs, start } from "../harness.mjs";

const REPORTS = 120;
const BATCH = 50;

let s;
let folder;
let damagedReason;

before(async () => {
  s = await start();
  folder = s.folder("reports");
  const paths = await reportPdfs(folder, REPORTS, { damaged: true });
  // The core's own reason for the damaged file, as one import of it gives it.
  const probe = await s.invoke("process_pdf_batch", { paths: paths.filter((p) => p.endsWith("damaged.pdf")) });
  damagedReason = probe.value[0].message;
  assert.equal(probe.value[0].success, false);
});

after(async () => {
  await s?.close();
});

const TIME = String.raw`\[\d{1,2}:\d{2}:\d{2}(?: [AP]M)?\]`;
const logLines = async () =>
  (await s.page.getByTestId("status-log").locator("p").allTextContents()).map((l) => l.replace(new RegExp(`^${TIME} `), ""));

test("leaving the page during a run keeps the queue and its log; the files went in batches with a line each", async () => {
  const { page } = s;
  await s.openApp("/import");
  s.dialogs.answer(folder);
  await page.getByRole("button", { name: "Browse Folder", exact: true }).click();
  await page.getByTestId("queue-count").getByText(`${REPORTS + 1} files`, { exact: true }).waitFor();

  s.ipc.clear();
  await page.getByRole("button", { name: "Process All Files", exact: true }).click();
  await s.ipc.waitFor("process_pdf_batch");
  await page.getByRole("navigation").getByRole("link", { name: "Dashboard" }).click();
  await page.getByRole("heading", { name: "Dashboard" }).waitFor();

  // The run goes on while another page is shown; coming back shows the queue and the log as they stand, up to
  // the summary once the last batch is answered.
  await page.getByRole("navigation").getByRole("link", { name: "Import" }).click();
  await page.getByTestId("status-log").getByText(`Processing complete! ${REPORTS} imported, 0 duplicates, 1 failed.`).waitFor({ timeout: 60_000 });
  assert.equal(await page.getByTestId("queue-count").textContent(), `${REPORTS + 1} files`);

  const sent = s.ipc.find("process_pdf_batch");
  assert.deepEqual(sent.map((c) => c.args.paths.length), [BATCH, BATCH, REPORTS + 1 - 2 * BATCH]);
  for (const [i, call] of sent.entries()) if (i > 0) assert.ok(call.seq > sent[i - 1].answeredSeq, "one batch at a time");
  assert.equal(s.ipc.find("process_pdf").length, 0);

  // A line per file sent and one per outcome; the failure names its file and the core's reason.
  const log = await logLines();
  const files = sent.flatMap((c) => c.args.paths.map((p) => p.slice(p.lastIndexOf("/") + 1)));
  for (const name of files) assert.ok(log.includes(`Processing: ${name}`), name);
  assert.equal(log.filter((l) => l.startsWith("Success: ")).length, REPORTS);
  assert.ok(log.includes(`Error: damaged.pdf - ${damagedReason}`), log.filter((l) => l.startsWith("Error")).join("\n"));
  const damagedRow = page.getByTestId("file-queue").locator('li[data-status="error"]');
  assert.equal(await damagedRow.count(), 1);
  assert.deepEqual(await damagedRow.locator("p").allTextContents(), ["damaged.pdf", damagedReason]);
  assert.equal((await s.invoke("get_record_count")).value, REPORTS);
  assert.deepEqual(s.console.errors(), []);
});

test("each file's outcome and the progress show as the core saves it, before the batch is answered", async () => {
  const { page } = s;
  const few = s.folder("three");
  const [good1, good2] = await reportPdfs(few, 2, { first: 5000 });
  const damaged = join(few, "damaged.pdf");
  copyFileSync(join(folder, "damaged.pdf"), damaged);
  await s.openApp("/import");
  s.dialogs.answer([good1, damaged, good2].join("\n"));
  await page.getByRole("button", { name: "Browse Files", exact: true }).click();
  await page.getByTestId("queue-count").getByText("3 files", { exact: true }).waitFor();

  // Every percentage painted in the run.
  await page.evaluate(() => {
    window.__percents = [];
    new MutationObserver(() => {
      const p = document.querySelector("[data-testid=progress-percent]")?.textContent;
      if (p && window.__percents.at(-1) !== p) window.__percents.push(p);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  // The batch's answer is held once the core has sent it.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let answered;
  const sent = new Promise((resolve) => (answered = resolve));
  await page.route("**/__ipc/process_pdf_batch", async (route) => {
    const response = await route.fetch();
    answered();
    await held;
    await route.fulfill({ response });
  });
  try {
    await page.getByRole("button", { name: "Process All Files", exact: true }).click();
    await sent;
    const rows = page.getByTestId("file-queue").locator("li");
    await page.getByTestId("progress-percent").getByText("100%", { exact: true }).waitFor();
    assert.deepEqual(await rows.evaluateAll((li) => li.map((l) => l.dataset.status)), ["completed", "error", "completed"]);
    assert.equal(await rows.nth(1).locator("p").nth(1).textContent(), damagedReason);
    // Only the run's own steps, in order, up to all three.
    const percents = await page.evaluate(() => window.__percents);
    assert.ok(percents.every((p, i) => ["0%", "33%", "67%", "100%"].includes(p) && (i === 0 || Number.parseInt(p) > Number.parseInt(percents[i - 1]))), percents.join(" "));
    assert.equal(percents.at(-1), "100%");
    if (process.env.VELNOR_QUEUE_SHOTS) await page.screenshot({ path: join(process.env.VELNOR_QUEUE_SHOTS, "queue-before-answer.png") });
    assert.equal((await logLines()).some((l) => l.startsWith("Processing complete!")), false);
  } finally {
    release();
  }
  await page.getByTestId("status-log").getByText("Processing complete! 2 imported, 0 duplicates, 1 failed.").waitFor();
  await page.unroute("**/__ipc/process_pdf_batch");
  assert.deepEqual(s.console.errors(), []);
});

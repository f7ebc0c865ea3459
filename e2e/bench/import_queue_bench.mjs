// Bench of the Import page's queue against the real core (prints `name: value` lines, asserts nothing): N report
// PDFs queued from a folder, "Process All Files" pressed, to "Processing complete!" painted in the status log, on
// a store of S seeded records; beside it the same files imported by one bare process_pdf_batch call (then
// deleted again).
//   node e2e/bench/import_queue_bench.mjs [reports] [seeded records]
import { reportPdfs, start } from "../harness.mjs";
import { clickAt, paintedWhen, print, timed } from "./marks.mjs";

const REPORTS = Number(process.argv[2] ?? 1000);
const SEEDED = Number(process.argv[3] ?? 0);

async function main() {
  const s = await start({ seed: SEEDED || undefined, viewport: { width: 1400, height: 900 } });
  const { page } = s;
  try {
    const folder = s.folder("reports");
    const paths = await reportPdfs(folder, REPORTS);

    const bare = await timed(() => s.invoke("process_pdf_batch", { paths }));
    print(`bare_process_pdf_batch_${REPORTS}_ms`, bare.ms);
    const ids = bare.value.value.map((r) => r.record_id).filter((id) => id !== null);
    await s.invoke("delete_records", { ids });

    await s.openApp("/import");
    s.dialogs.answer(folder);
    await page.getByRole("button", { name: "Browse Folder", exact: true }).click();
    await page.getByTestId("queue-count").getByText(`${REPORTS} files`, { exact: true }).waitFor();
    const at = await clickAt(page, () => page.getByRole("button", { name: "Process All Files", exact: true }).click());
    const done = await paintedWhen(page, () =>
      document.querySelector("[data-testid=status-log]")?.textContent.includes("Processing complete!"),
    );
    print(`import_queue_${REPORTS}_on_${SEEDED}_ms`, done - at);
    const summary = await page.getByTestId("status-log").locator("p").last().textContent();
    print("import_queue_summary", summary.replace(/^\[[^\]]*\] /, ""));
  } finally {
    await s.close();
  }
}

await main();

// PDF editor timings against the real core (prints `name: value` lines, asserts nothing):
// opening a 20-page report until its first page image is painted, a page turn, a drag of an overlay
// (time per move, renders sent during it) and saving 10 overlays spread over the 20 pages.
//   node e2e/bench/pdf_editor.bench.mjs
import { join } from "node:path";
import { performance } from "node:perf_hooks";

import { reportPdfs, start } from "../harness.mjs";
import { pageImage } from "../pdf_editor_kit.mjs";

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (v) => `${v.toFixed(1)} ms`;

// Resolves in the page, with performance.now(), at the first frame after page `n`'s image is decoded.
function watchPainted(page, n) {
  return page.evaluate(
    (n) =>
      new Promise((resolve) => {
        const poll = () => {
          const img = document.querySelector(`img[alt="Page ${n}"]`);
          if (img && img.complete && img.naturalWidth > 0) requestAnimationFrame(() => resolve(performance.now()));
          else requestAnimationFrame(poll);
        };
        poll();
      }),
    n,
  );
}

// In the page: from the page-count request to the frame after page 1's image is decoded.
async function openTime(s, path) {
  await s.page.evaluate(() => performance.clearResourceTimings());
  const painted = watchPainted(s.page, 1);
  s.dialogs.answer(path);
  await s.page.getByRole("button", { name: "Open PDF" }).click();
  const at = await painted;
  return s.page.evaluate((at) => {
    const asked = performance.getEntriesByType("resource").find((e) => e.name.includes("/__ipc/get_pdf_page_count"));
    return at - asked.startTime;
  }, at);
}

// In the page: each move is one mousemove on the window, timed until the overlay's box has changed.
function dragTime(page, moves) {
  return page.evaluate(async (moves) => {
    const overlay = document.querySelector("[data-overlay-id]");
    const r = overlay.getBoundingClientRect();
    const x0 = r.left + 4;
    const y0 = r.top + 4;
    overlay.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, clientX: x0, clientY: y0 }));
    await new Promise((resolve) => requestAnimationFrame(() => resolve()));
    let total = 0;
    for (let i = 1; i <= moves; i++) {
      const changed = new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          observer.disconnect();
          resolve();
        });
        observer.observe(overlay, { attributes: true, attributeFilter: ["style"] });
      });
      const t0 = performance.now();
      window.dispatchEvent(new MouseEvent("mousemove", { clientX: x0 + (i % 2 ? 3 : 0) + i, clientY: y0 + (i % 3) }));
      await changed;
      total += performance.now() - t0;
    }
    window.dispatchEvent(new MouseEvent("mouseup", {}));
    return total / moves;
  }, moves);
}

// In the page: from the click on "next page" to the next page's image decoded.
async function pageTurnTime(s, next) {
  return s.page.evaluate(
    (n) =>
      new Promise((resolve) => {
        const t0 = performance.now();
        document.querySelector('[aria-label="Next page"]').click();
        const poll = () => {
          const img = document.querySelector(`img[alt="Page ${n}"]`);
          if (img && img.complete && img.naturalWidth > 0) resolve(performance.now() - t0);
          else requestAnimationFrame(poll);
        };
        poll();
      }),
    next,
  );
}

const s = await start();
try {
  const folder = s.folder("bench");
  const report = (await reportPdfs(folder, 1, { pages: 20 })).find((p) => p.endsWith("multi-page.pdf"));
  await s.open("/pdf-editor");
  await s.page.getByText("No PDF loaded").waitFor();

  console.log(`open_first_image: ${ms(await openTime(s, report))}`);

  const turns = [];
  for (let n = 2; n <= 8; n++) turns.push(await pageTurnTime(s, n));
  console.log(`page_turn_median: ${ms(median(turns))}`);
  console.log(`page_turn_max: ${ms(Math.max(...turns))}`);

  // Ten text boxes: one on each of pages 8 down to 1 and two more on page 1.
  const page = s.page;
  for (let n = 8; n >= 1; n--) {
    await page.getByRole("button", { name: "Add Text Box" }).click();
    if (n > 1) {
      await page.getByRole("button", { name: "Previous page" }).click();
      await pageImage(s, n - 1);
    }
  }
  await page.getByRole("button", { name: "Add Text Box" }).click();
  await page.getByRole("button", { name: "Add Text Box" }).click();

  s.ipc.clear();
  const perMove = await dragTime(page, 200);
  console.log(`drag_per_move: ${ms(perMove)}`);
  console.log(`drag_renders: ${s.ipc.find("render_pdf_page").length}`);

  let readAt = 0;
  let writtenAt = 0;
  page.on("request", (r) => {
    if (r.url().includes("/__ipc/plugin%3Afs%7Cread_file") || r.url().includes("/__ipc/plugin:fs|read_file")) readAt = performance.now();
  });
  s.dialogs.answer(join(folder, "saved.pdf"));
  await page.getByRole("button", { name: "Save", exact: true }).click();
  const write = await s.ipc.waitFor("plugin:fs|write_file", () => true, 30_000);
  await write.answered;
  writtenAt = performance.now();
  console.log(`save_10_overlays_20_pages: ${ms(writtenAt - readAt)}`);
} finally {
  await s.close();
}

// Bench of the database and import pages against the real core on a store of 100,000 seeded records (the page
// shows the newest 10,000). Prints `name: value` lines; asserts nothing.
//   node e2e/bench/database_import_bench.mjs [records]
import { reportPdfs, start } from "../harness.mjs";
import { inputAt } from "./marks.mjs";

const RECORDS = Number(process.argv[2] ?? 100_000);
const REPORTS = 100;

function print(name, value) {
  console.log(`${name}: ${typeof value === "number" ? Math.round(value * 10) / 10 : value}`);
}

// In the page: the time of the first animation frame after the named state holds, i.e. when it is painted.
async function paintedAfter(page, start, state, arg) {
  return page.evaluate(
    ([state, arg]) =>
      new Promise((resolve) => {
        const q = (id) => document.querySelector(`[data-testid=${id}]`);
        const ready = {
          rows: () => q("record-row") !== null,
          foundChanged: () => q("found-line")?.textContent !== arg,
          firstRowChanged: () => q("record-row")?.dataset.dbId !== arg,
          selected: () => /selected\)$/.test(q("found-line")?.textContent ?? ""),
          reloaded: () => q("record-row") !== null && q("side-panel")?.dataset.view === "prompt",
          queueDone: () => q("status-log").textContent.includes("Processing complete!"),
        }[state];
        const check = () => {
          if (ready()) requestAnimationFrame(() => resolve(performance.now()));
          else requestAnimationFrame(check);
        };
        check();
      }),
    [state, arg],
  ).then((end) => end - start);
}

async function main() {
  const s = await start({ seed: RECORDS, viewport: { width: 1400, height: 900 } });
  const { page } = s;
  try {
    // Long tasks and the moments the search delay runs out, recorded from the first script on.
    await page.addInitScript(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longTasks.push(e.duration);
      }).observe({ type: "longtask", buffered: true });
      const setTimeoutOriginal = window.setTimeout;
      window.__debounceFired = [];
      window.setTimeout = (fn, delay, ...rest) =>
        setTimeoutOriginal(
          (...a) => {
            if (delay === 300) window.__debounceFired.push(performance.now());
            return fn(...a);
          },
          delay,
          ...rest,
        );
    });
    await s.open("/");
    await page.getByRole("link", { name: "Database", exact: true }).waitFor();

    // Navigation: the sidebar link to the first rows painted.
    const navAt = await inputAt(page, "click", () => page.getByRole("link", { name: "Database", exact: true }).click());
    print("navigation_first_rows_ms", await paintedAfter(page, navAt, "rows"));
    print("rows_loaded", (await page.getByTestId("found-line").textContent()).split(" ")[0]);

    // Search: typed key by key; from the last key to the filtered rows painted, and the part after the delay.
    const search = page.getByLabel("Search");
    await search.click();
    const term = "smith";
    await page.keyboard.type(term.slice(0, -1), { delay: 40 });
    const before = await page.getByTestId("found-line").textContent();
    await page.evaluate(() => (window.__debounceFired = []));
    const keyAt = await inputAt(page, "keydown", () => page.keyboard.type(term.slice(-1)));
    const searched = await paintedAfter(page, keyAt, "foundChanged", before);
    const fired = await page.evaluate(() => window.__debounceFired.at(-1));
    print("search_last_key_to_rows_ms", searched);
    print("search_filter_sort_render_ms", keyAt + searched - fired);
    print("search_found", (await page.getByTestId("found-line").textContent()).split(" ")[0]);
    const cleared = await page.getByTestId("found-line").textContent();
    await page.getByRole("button", { name: "Clear" }).click();
    await paintedAfter(page, 0, "foundChanged", cleared);

    // Sort by name, then tick-all.
    const top = await page.getByTestId("record-row").first().getAttribute("data-db-id");
    const sortAt = await inputAt(page, "click", () => page.getByRole("button", { name: "Name" }).click());
    print("sort_name_ms", await paintedAfter(page, sortAt, "firstRowChanged", top));
    const tickAt = await inputAt(page, "click", () => page.getByLabel("Select all", { exact: true }).locator("xpath=..").click());
    print("tick_all_ms", await paintedAfter(page, tickAt, "selected"));
    await page.getByLabel("Select all", { exact: true }).locator("xpath=..").click();

    // Scrolling through the list: DOM rows and long tasks while scrolled step by step to the end and back.
    await page.evaluate(() => (window.__longTasks = []));
    const scroll = await page.getByTestId("record-list").evaluate(async (list) => {
      let most = 0;
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const steps = 200;
      const t0 = performance.now();
      for (let i = 0; i <= steps; i++) {
        list.scrollTop = ((list.scrollHeight - list.clientHeight) * (i <= steps / 2 ? i * 2 : (steps - i) * 2)) / steps;
        await frame();
        await frame();
        most = Math.max(most, list.querySelectorAll("[data-testid=record-row]").length);
      }
      return { most, ms: performance.now() - t0, steps };
    });
    const tasks = await page.evaluate(() => window.__longTasks);
    print("scroll_max_dom_rows", scroll.most);
    print("scroll_frames_per_step_ms", scroll.ms / scroll.steps / 2);
    print("scroll_tasks_over_50ms", tasks.filter((d) => d > 50).length);
    print("scroll_longest_task_ms", tasks.length ? Math.max(...tasks) : 0);

    // Delete one record: from the confirmation's yes to the reloaded table painted.
    await s.invoke("save_setting", { key: "showDeleteButton", value: "true" });
    await s.open("/database");
    await page.getByTestId("record-row").first().click({ timeout: 120_000 });
    await page.evaluate(() => {
      const confirmOriginal = window.confirm;
      window.confirm = (...a) => {
        const yes = confirmOriginal(...a);
        window.__confirmedAt = performance.now();
        return yes;
      };
    });
    s.dialogs.answer(true);
    await page.getByRole("button", { name: "Delete Record" }).click();
    await page.waitForFunction(() => window.__confirmedAt);
    const confirmedAt = await page.evaluate(() => window.__confirmedAt);
    print(
      "delete_and_reload_ms",
      await paintedAfter(page, confirmedAt, "reloaded"),
    );

    // 100 text-layer reports through the queue, beside 100 bare process_pdf calls (other reports, same shape).
    const queued = s.folder("queued");
    await reportPdfs(queued, REPORTS, { first: 1 });
    const bare = await reportPdfs(s.folder("bare"), REPORTS, { first: REPORTS + 1 });
    const t0 = performance.now();
    for (const path of bare) await s.invoke("process_pdf", { path });
    const bareMs = performance.now() - t0;
    await s.open("/import");
    s.dialogs.answer(queued);
    await page.getByRole("button", { name: "Browse Folder" }).click();
    await page.getByTestId("queue-count").getByText(`${REPORTS} files`).waitFor();
    const runAt = await inputAt(page, "click", () => page.getByRole("button", { name: "Process All Files" }).click());
    const queueMs = await paintedAfter(page, runAt, "queueDone");
    print("bare_process_pdf_100_ms", bareMs);
    print("queue_process_100_ms", queueMs);
    print("queue_to_bare_ratio", Math.round((queueMs / bareMs) * 100) / 100);
    print("queue_summary", (await page.getByTestId("status-log").locator("p").last().textContent()).replace(/^\[[^\]]*\] /, ""));
  } finally {
    await s.close();
  }
}

await main();

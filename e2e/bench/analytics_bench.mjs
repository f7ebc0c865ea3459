// Bench of the Dashboard and the Analytics page against the real core on a store of 100,000 seeded records.
// Prints `name: value` lines; asserts nothing.
//   node e2e/bench/analytics_bench.mjs [records]
// VELNOR_BENCH_STORE names a store file to copy instead of seeding one; VELNOR_BENCH_REST_MS waits that long on the
// first page before going to the Dashboard (the answers the core makes ahead are ready by then).
import { start } from "../harness.mjs";

const RECORDS = Number(process.argv[2] ?? 100_000);
const STORE = process.env.VELNOR_BENCH_STORE;

function print(name, value) {
  console.log(`${name}: ${typeof value === "number" ? Math.round(value * 10) / 10 : value}`);
}

// In the page: the time of the first animation frame after every selector matches, less `from`.
function paintedAfter(page, from, selectors) {
  return page
    .evaluate(
      (selectors) =>
        new Promise((resolve) => {
          const check = () => {
            if (selectors.every((s) => document.querySelector(s))) requestAnimationFrame(() => resolve(performance.now()));
            else requestAnimationFrame(check);
          };
          check();
        }),
      selectors,
    )
    .then((end) => end - from);
}

async function clickAt(page, locator) {
  await page.evaluate(() => {
    window.__inputAt = null;
    window.addEventListener("click", () => (window.__inputAt = performance.now()), { capture: true, once: true });
  });
  await locator.click();
  return page.evaluate(() => window.__inputAt);
}

const FIGURES = ['[data-figure="Total Records"]'];
const DASH_CHARTS = [".recharts-line-curve", ".recharts-area-curve"];
const SECTIONS = [".recharts-line-curve", ".recharts-area-curve", ".recharts-pie", "tbody tr", '[data-date]'];

async function main() {
  const s = await start({ ...(STORE ? { database: STORE } : { seed: RECORDS }), viewport: { width: 1400, height: 2900 } });
  const { page } = s;
  try {
    await page.addInitScript(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longTasks.push(e.duration);
      }).observe({ type: "longtask", buffered: true });
    });
    await s.open("/about");
    await page.getByRole("link", { name: "Dashboard" }).waitFor();
    if (process.env.VELNOR_BENCH_REST_MS) await new Promise((r) => setTimeout(r, Number(process.env.VELNOR_BENCH_REST_MS)));

    const navAt = await clickAt(page, page.getByRole("navigation").getByRole("link", { name: "Dashboard" }));
    const [figures, charts] = await Promise.all([paintedAfter(page, navAt, FIGURES), paintedAfter(page, navAt, DASH_CHARTS)]);
    print("dashboard_figures_ms", figures);
    print("dashboard_charts_ms", charts);

    const anAt = await clickAt(page, page.getByRole("navigation").getByRole("link", { name: "Analytics", exact: true }));
    print("analytics_sections_ms", await paintedAfter(page, anAt, SECTIONS));

    // The sections count once the loader that the click brings has come and gone again (watched from before the
    // click: a quick answer can take it away before a later look).
    await page.evaluate(() => {
      window.__loaderGone = new Promise((resolve) => {
        let seen = false;
        const watch = new MutationObserver(() => {
          const shown = document.querySelector("svg.lucide-loader-circle") !== null;
          if (shown) seen = true;
          else if (seen) {
            watch.disconnect();
            resolve();
          }
        });
        watch.observe(document.body, { childList: true, subtree: true });
      });
    });
    const rangeAt = await clickAt(page, page.getByRole("button", { name: "90d", exact: true }));
    await page.evaluate(() => window.__loaderGone);
    print("range_change_ms", await paintedAfter(page, rangeAt, SECTIONS));

    const tasks = await page.evaluate(() => window.__longTasks);
    print("longest_task_ms", tasks.length ? Math.max(...tasks) : 0);
  } finally {
    await s.close();
  }
}

await main();

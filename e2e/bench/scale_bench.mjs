// Bench of the Database page, the Analytics page and the Dashboard on stores of 100,000 and 1,000,000 seeded
// records, this build beside another one (today's main) measured in the same run on the same store. Prints
// `name: value (other: value)` lines; asserts nothing.
//   VELNOR_OTHER_BIN=/path/to/other/velnor node e2e/bench/scale_bench.mjs [records ...]
import { copyFileSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { VELNOR, seedStore, start } from "../harness.mjs";
import { inputAt } from "./marks.mjs";

const SIZES = process.argv.slice(2).map(Number).filter(Boolean);
const BUILDS = [
  ["this", VELNOR],
  ["other", process.env.VELNOR_OTHER_BIN],
].filter(([, bin]) => bin);

// In the page: the time of the first animation frame after `state` holds, less `from`.
function paintedAfter(page, from, state, arg) {
  return page
    .evaluate(
      ([state, arg]) =>
        new Promise((resolve) => {
          const q = (id) => document.querySelector(`[data-testid=${id}]`);
          const list = () => q("record-list");
          // Rows drawn with their records over the whole visible part of the list.
          const viewFilled = () => {
            const l = list();
            if (!l) return false;
            const box = l.getBoundingClientRect();
            const rows = [...l.querySelectorAll("[role=row]")].filter((r) => {
              const b = r.getBoundingClientRect();
              return b.bottom > box.top && b.top < box.bottom;
            });
            return rows.length > 0 && rows.every((r) => r.dataset.testid === "record-row");
          };
          const ready = {
            rows: () => q("record-row") !== null,
            foundChanged: () => q("found-line")?.textContent !== arg && viewFilled(),
            firstRowChanged: () => q("record-row")?.dataset.dbId !== arg && viewFilled(),
            filled: viewFilled,
            selectors: () => arg.every((s) => document.querySelector(s)),
          }[state];
          const check = () => (ready() ? requestAnimationFrame(() => resolve(performance.now())) : requestAnimationFrame(check));
          check();
        }),
      [state, arg],
    )
    .then((end) => end - from);
}

const longTasks = (page) => page.evaluate(() => window.__longTasks.splice(0));
const longest = (tasks) => (tasks.length ? Math.max(...tasks) : 0);

const day = (offset) => new Date(Date.now() - offset * 86_400_000).toISOString().slice(0, 10);

async function databaseFigures(s, out) {
  const { page } = s;
  await s.open("/");
  await page.getByRole("link", { name: "Database", exact: true }).waitFor();
  const navAt = await inputAt(page, "click", () => page.getByRole("link", { name: "Database", exact: true }).click());
  out.database_navigation_first_rows_ms = await paintedAfter(page, navAt, "rows");
  out.database_found_after_navigation = (await page.getByTestId("found-line").textContent()).split(" ")[0];

  // The search typed key by key; from the last key to the matching rows painted.
  const search = page.getByLabel("Search");
  await search.click();
  await page.keyboard.type("smit", { delay: 40 });
  let before = await page.getByTestId("found-line").textContent();
  const keyAt = await inputAt(page, "keydown", () => page.keyboard.type("h"));
  out.database_search_last_key_to_rows_ms = await paintedAfter(page, keyAt, "foundChanged", before);
  out.database_search_found = (await page.getByTestId("found-line").textContent()).split(" ")[0];
  before = await page.getByTestId("found-line").textContent();
  await page.getByRole("button", { name: "Clear" }).click();
  await paintedAfter(page, 0, "foundChanged", before);

  // A date filter: the first day of a range a month back.
  before = await page.getByTestId("found-line").textContent();
  const dateAt = await inputAt(page, "input", () => page.getByLabel("From").fill(day(30)));
  out.database_date_filter_ms = await paintedAfter(page, dateAt, "foundChanged", before);
  out.database_date_filter_found = (await page.getByTestId("found-line").textContent()).split(" ")[0];
  before = await page.getByTestId("found-line").textContent();
  await page.getByRole("button", { name: "Clear" }).click();
  await paintedAfter(page, 0, "foundChanged", before);

  // A sort by name.
  const top = await page.getByTestId("record-row").first().getAttribute("data-db-id");
  const sortAt = await inputAt(page, "click", () => page.getByRole("button", { name: "Name" }).click());
  out.database_sort_name_ms = await paintedAfter(page, sortAt, "firstRowChanged", top);

  // A jump to the middle of the list.
  const list = page.getByTestId("record-list");
  const scrollAt = await list.evaluate((el) => {
    const at = performance.now();
    el.scrollTop = (el.scrollHeight - el.clientHeight) / 2;
    return at;
  });
  out.database_scroll_middle_rows_ms = await paintedAfter(page, scrollAt, "filled");
}

const SECTIONS = [".recharts-line-curve", ".recharts-area-curve", ".recharts-pie", "tbody tr", "[data-date]"];

async function analyticsFigures(s, out) {
  const { page } = s;
  await s.open("/about");
  await page.getByRole("link", { name: "Dashboard" }).waitFor();
  const navAt = await inputAt(page, "click", () => page.getByRole("navigation").getByRole("link", { name: "Dashboard" }).click());
  const [figures, charts] = await Promise.all([
    paintedAfter(page, navAt, "selectors", ['[data-figure="Total Records"]']),
    paintedAfter(page, navAt, "selectors", [".recharts-line-curve", ".recharts-area-curve"]),
  ]);
  out.dashboard_figures_ms = figures;
  out.dashboard_charts_ms = charts;

  const anAt = await inputAt(page, "click", () => page.getByRole("navigation").getByRole("link", { name: "Analytics", exact: true }).click());
  out.analytics_sections_ms = await paintedAfter(page, anAt, "selectors", SECTIONS);
  await longTasks(page);
  const rangeAt = await inputAt(page, "click", () => page.getByRole("button", { name: "90d", exact: true }).click());
  await page.locator("svg.lucide-loader-circle").waitFor({ state: "attached" }).catch(() => {});
  out.analytics_range_switch_ms = await paintedAfter(page, rangeAt, "selectors", SECTIONS);
  out.analytics_range_switch_longest_task_ms = longest(await longTasks(page));

  // The answer's size: the call of the page's first load (the other build reads only `days`).
  const answer = await s.invoke("get_analytics", { days: null, dueDates: "overview", today: day(0) });
  out.analytics_answer_bytes = JSON.stringify(answer.value).length;
  const dashboard = await s.invoke("get_analytics", { days: null, dueDates: "none" });
  out.dashboard_answer_bytes = JSON.stringify(dashboard.value).length;
}

// A step that has not ended after `ms` ends the build's run with a mark in place of its figures.
const within = (ms, promise) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`no answer within ${ms / 1000} s`)), ms))]);

async function measure(bin, file, records) {
  const out = {};
  const s = await start({ executable: bin, database: file, viewport: { width: 1400, height: 2900 } });
  try {
    await s.page.addInitScript(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longTasks.push(e.duration);
      }).observe({ type: "longtask", buffered: true });
    });
    await within(600_000, analyticsFigures(s, out));
    await s.page.setViewportSize({ width: 1400, height: 900 });
    await within(600_000, databaseFigures(s, out));
  } catch (e) {
    out.error = String(e).split("\n")[0];
  } finally {
    await s.close();
  }
  return out;
}

const show = (v) => (v === undefined ? "-" : typeof v === "number" ? Math.round(v * 10) / 10 : v);

for (const records of SIZES.length ? SIZES : [100_000, 1_000_000]) {
  const home = mkdtempSync(join(tmpdir(), "velnor-scale-bench-"));
  try {
    const t0 = performance.now();
    await seedStore(home, records);
    const file = join(home, "Velnor", "velnor_database.sqlite");
    console.log(`store_${records}: ${records} records, ${Math.round(statSync(file).size / 1e6)} MB, seeded in ${Math.round((performance.now() - t0) / 1000)} s`);
    const results = {};
    for (const [name, bin] of BUILDS) {
      // Each build opens its own copy, so neither sees what the other's run changed.
      const copy = join(home, `${name}.sqlite`);
      copyFileSync(file, copy);
      results[name] = await measure(bin, copy, records);
      rmSync(copy, { force: true });
    }
    const names = [...new Set(Object.values(results).flatMap((r) => Object.keys(r)))];
    for (const n of names) {
      const other = results.other ? ` (other: ${show(results.other[n])})` : "";
      console.log(`${n}_${records}: ${show(results.this?.[n])}${other}`);
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

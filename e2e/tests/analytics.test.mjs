// The Analytics page against the real core: one get_analytics per chosen range, the empty texts, the colour
// rules as the browser computes them in both palettes, and the due-date list's cap.
// time limit: 180 s
import assert from "node:assert/strict";
import { test } from "node:test";

import { isoDay, record, restoreRecords } from "../fixtures/records.mjs";
import { cssColor, startFor } from "../harness.mjs";

// The current test's session: its own core (on an empty store) and browser, ended with the test, whose page
// wrote no error to the console by the test's end.
let s;

async function setUp(t) {
  s = await startFor(t);
}

const card = (title) => s.page.locator("div.rounded-xl", { has: s.page.getByText(title, { exact: true }) });
const analyticsCalls = () => s.ipc.find("get_analytics").map((c) => c.args.days);

async function openAnalytics() {
  s.ipc.clear();
  await s.open("/analytics");
  await s.page.getByText("Scheduling").waitFor();
}

test("opening sends one get_analytics for all time; each range sends its days, the chosen one nothing", async (t) => {
  await setUp(t);
  await openAnalytics();
  assert.deepEqual(analyticsCalls(), [null]);
  const pressed = async (label) => s.page.getByRole("button", { name: label, exact: true }).getAttribute("aria-pressed");
  assert.equal(await pressed("All"), "true");

  for (const [label, days] of [["12mo", 365], ["7d", 7], ["30d", 30], ["90d", 90], ["All", null]]) {
    await s.page.getByRole("button", { name: label, exact: true }).click();
    await (await s.ipc.waitFor("get_analytics", (a) => a.days === days)).answered;
    await s.page.getByText("Scheduling").waitFor();
    assert.equal(await pressed(label), "true");
  }
  // Pressing the chosen range again sends nothing: the next call seen is the next choice's.
  await s.page.getByRole("button", { name: "All", exact: true }).click();
  await s.page.getByRole("button", { name: "7d", exact: true }).click();
  await (await s.ipc.waitFor("get_analytics", (a) => a.days === 7)).answered;
  assert.deepEqual(analyticsCalls(), [null, 365, 7, 30, 90, null, 7]);
  // The due-date overview, which no range changes, comes with the first answer only, for the page's own day.
  const today = await s.page.evaluate(() => {
    const d = new Date();
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  });
  const views = s.ipc.find("get_analytics").map((c) => [c.args.dueDates, c.args.today]);
  assert.deepEqual(views, [["overview", today], ...Array(6).fill(["none", undefined])]);
  assert.deepEqual(s.console.errors(), []);
});

test("in the smallest window the range label stays on one line", async (t) => {
  await setUp(t);
  await s.page.setViewportSize({ width: 800, height: 600 });
  try {
    await openAnalytics();
    const label = await s.page.getByText("Time Range:", { exact: true }).boundingBox();
    const button = await s.page.getByRole("button", { name: "7d", exact: true }).boundingBox();
    assert.ok(label.height <= 20, `the label is ${label.height} px high`);
    assert.ok(label.x + label.width <= button.x, "the label runs into the buttons");
  } finally {
    await s.page.setViewportSize({ width: 1280, height: 800 });
  }
  assert.deepEqual(s.console.errors(), []);
});

test("an empty store shows every section and every empty text; only the exercise chart draws its rows", async (t) => {
  await setUp(t);
  assert.equal((await s.invoke("clear_database", {})).ok, true);
  await openAnalytics();
  for (const section of ["Trends", "Performance", "Distribution", "Equipment", "Scheduling"]) {
    await s.page.getByRole("heading", { name: section, exact: true }).waitFor();
  }
  assert.equal(await s.page.getByText("No data available", { exact: true }).count(), 7);
  assert.equal(await s.page.getByText("No failed tests to analyze", { exact: true }).count(), 1);
  assert.equal(await s.page.getByText("No due dates available", { exact: true }).count(), 2);
  const exerciseTicks = card("Exercise Pass Rates").locator(".recharts-yAxis .recharts-cartesian-axis-tick");
  await exerciseTicks.first().waitFor({ state: "attached" });
  assert.equal(await exerciseTicks.count(), 7);
  assert.deepEqual(s.console.errors(), []);
});

// 35 tested on three respirators (18 of 20 pass: 90 %; 7 of 10: 70 %; 3 of 5: 60 %) and 16 without one:
// 51 records with due dates. Failed test j fails exercises 1 … j + 1, so the seven failure counts differ.
function colourStore() {
  const records = [];
  let failed = 0;
  const add = (fields, passed) => {
    const n = records.length;
    const f = passed ? 0 : ++failed;
    records.push(
      record(n, { due_date: isoDay(n - 10), overall_pass: passed ? "Y" : "N", overall_fit_factor: passed ? "250" : "50", ...fields }, f),
    );
  };
  for (let i = 0; i < 20; i++) add({ respirator: "BAND NINETY" }, i < 18);
  for (let i = 0; i < 10; i++) add({ respirator: "BAND SEVENTY" }, i < 7);
  for (let i = 0; i < 5; i++) add({ respirator: "BAND SIXTY" }, i < 3);
  for (let i = 0; i < 16; i++) add({ overall_fit_factor: "150" }, true);
  return records;
}

// The colour the browser computes for a CSS colour expression in the current palette.
const computed = (expression) => cssColor(s.page, expression);

const fills = (locator) => locator.evaluateAll((els) => els.map((el) => getComputedStyle(el).fill));

async function checkColours(theme) {
  // Marks in the destructive colour take its text shade, which stands out from the card in both palettes.
  assert.equal(await computed("var(--color-destructive)"), { dark: "rgb(127, 29, 29)", light: "rgb(220, 38, 38)" }[theme]);
  const destructive = { dark: "rgb(248, 113, 113)", light: "rgb(185, 28, 28)" }[theme];
  assert.equal(await computed("var(--color-destructive-text)"), destructive);

  const ramp = card("Failure Analysis").locator(".recharts-bar-rectangle path");
  await ramp.first().waitFor();
  const expectedRamp = [];
  for (const p of [100, 91, 83, 74, 66, 57, 49]) {
    expectedRamp.push(await computed(`color-mix(in srgb, var(--color-destructive-text) ${p}%, transparent)`));
  }
  assert.deepEqual(await fills(ramp), expectedRamp);
  // Each bar is outlined at full strength, so the faint end of the ramp still shows.
  assert.deepEqual(await ramp.evaluateAll((els) => els.map((el) => getComputedStyle(el).stroke)), expectedRamp.map(() => destructive));

  const buckets = card("Fit Factor Distribution").locator(".recharts-bar-rectangle path");
  await buckets.first().waitFor();
  const chart1 = await computed("var(--color-chart-1)");
  assert.deepEqual(await fills(buckets), [destructive, chart1, chart1]);
  assert.equal(await card("Fit Factor Distribution").locator(".recharts-reference-line").count(), 1);

  const bands = card("Respirator Performance").locator(".recharts-bar-rectangle path");
  await bands.first().waitFor();
  assert.deepEqual(await fills(bands), [
    await computed("var(--color-success)"),
    await computed("var(--color-warning)"),
    destructive,
  ]);
}

test("the failure ramp, the 0-99 bucket and the pass-rate bands in both palettes; 50 of 51 due records", async (t) => {
  await setUp(t);
  await restoreRecords(s, colourStore());
  await openAnalytics();
  await checkColours("dark");

  const list = card("Due Date Overview");
  assert.equal(await list.locator("tbody tr").count(), 50);
  await list.getByText("Showing 50 of 51 records", { exact: true }).waitFor();
  // Due ten days ago to 40 days ahead: ten overdue, eight within the week (today and the seven after it).
  assert.deepEqual(await list.getByTestId("due-summary").locator(":scope > *").allTextContents(), ["Overdue: 10", "Due Soon: 8", "Upcoming: 33"]);
  // Most overdue first: ten days ago, tinted.
  const first = list.locator("tbody tr").first();
  assert.equal(await first.getAttribute("data-status"), "overdue");
  const todayRow = list.locator("tbody tr").nth(10);
  assert.equal(await todayRow.locator("td").nth(3).textContent(), "Due Soon");
  const cell = list.locator(`[data-date="${isoDay(0)}"]`);
  assert.match(await cell.getAttribute("title"), /: 1 due$/);

  assert.equal((await s.invoke("save_setting", { key: "theme", value: "light" })).ok, true);
  await openAnalytics();
  await checkColours("light");
  assert.deepEqual(s.console.errors(), []);
});

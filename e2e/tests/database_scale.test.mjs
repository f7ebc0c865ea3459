// The Database page on a store of 30,000 seeded records, created in another order than they were tested (the
// newest 10,000 created hold the oldest tests): searches, date ranges, sorting, tick-all with export and
// deletion reach every record; while a query is on its way the rows held are dimmed and no count is shown, and
// an answer that came too late is dropped; a long PDF export shows its progress and stops when cancelled; a long
// deletion counts N of M from the start; the due-date overview lists each person's current test only.
// time limit: 480 s
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { start } from "../harness.mjs";

// With VELNOR_DATABASE_SHOTS set, the states looked at are saved there as screenshots.
const SHOTS = process.env.VELNOR_DATABASE_SHOTS;

// One store for the file (seeding it takes long): every test opens the page afresh and reads the store; the
// delete test keeps `records` in step with its deletion.
const RECORDS = 30_000;
let s;
let records; // every live record, newest created first, as the core pages them

before(async () => {
  s = await start({ seed: RECORDS });
  await s.invoke("save_setting", { key: "showDeleteButton", value: "true" });
  records = [];
  for (let page = 1; records.length < RECORDS; page++) {
    const got = (await s.invoke("get_records", { page, pageSize: 10_000, search: null })).value.records;
    if (got.length === 0) break;
    records.push(...got);
  }
  assert.equal(records.length, RECORDS);
});

after(async () => {
  await s?.close();
});

const newest = () => new Set(records.slice(0, 10_000).map((r) => r.id));
// The text the page's search looks in.
const joined = (r) => [r.id_number, r.first_name, r.last_name, r.company, r.respirator, r.manufacturer].join(" ").toLowerCase();
const found = () => s.page.getByTestId("found-line").textContent();
const firstRowId = async () => Number(await s.page.getByTestId("record-row").first().getAttribute("data-db-id"));
const tick = (checkbox) => checkbox.locator("xpath=..").click();

async function openPage() {
  await s.open("/database");
  await s.page.getByTestId("record-row").first().waitFor({ timeout: 60_000 });
}

async function waitFound(text) {
  await s.page.getByTestId("found-line").getByText(text, { exact: true }).waitFor({ timeout: 60_000 });
}

const day = (offset) => {
  const d = new Date(Date.now() - offset * 86_400_000);
  return d.toISOString().slice(0, 10);
};

test("a record tested last week, created before the newest 10,000, is found by its ID and by name", async () => {
  // The most recent test at least a week old.
  const target = records.filter((r) => r.test_date <= day(7)).sort((a, b) => (a.test_date < b.test_date ? 1 : -1))[0];
  assert.ok(target.test_date >= day(14), `tested ${target.test_date}`);
  assert.ok(!newest().has(target.id));
  await openPage();
  assert.equal(await found(), "30000 records found");
  assert.equal(await s.page.getByTestId("foot-line").textContent(), "Showing all 30,000 records");

  const { page } = s;
  await page.getByLabel("Search").fill(target.id_number);
  const sameId = records.filter((r) => joined(r).includes(target.id_number.toLowerCase()));
  await waitFound(`${sameId.length} records found`);
  // Newest test first: last week's.
  assert.equal(await firstRowId(), target.id);
  assert.equal(await page.getByTestId("foot-line").textContent(), `Showing ${sameId.length} of 30,000 records`);

  await page.getByLabel("Search").fill(`${target.first_name} ${target.last_name}`);
  await page.getByLabel("From").fill(target.test_date);
  await page.getByLabel("To").fill(target.test_date);
  const name = `${target.first_name} ${target.last_name}`.toLowerCase();
  const named = records.filter((r) => joined(r).includes(name) && r.test_date === target.test_date);
  await waitFound(`${named.length} records found`);
  await page.locator(`[data-testid=record-row][data-db-id="${target.id}"]`).waitFor();
  await page.getByRole("button", { name: "Clear" }).click();
  await waitFound("30000 records found");
});

// Each state of the header, the foot and the list as the page paints it, from now on: window.__states.
async function watchStates() {
  await s.page.evaluate(() => {
    window.__states = [];
    const note = () => {
      const foundLine = document.querySelector("[data-testid=found-line]");
      const state = {
        found: foundLine?.textContent ?? null,
        busy: foundLine?.getAttribute("aria-busy") === "true",
        foot: document.querySelector("[data-testid=foot-line]")?.textContent ?? null,
        total: document.querySelector('[data-chip="Total"]')?.textContent ?? null,
        deleting: [...document.querySelectorAll("button")].map((b) => b.textContent.trim()).find((t) => t.startsWith("Deleting")) ?? null,
      };
      const last = window.__states.at(-1);
      if (!last || Object.keys(state).some((k) => state[k] !== last[k])) window.__states.push(state);
    };
    note();
    new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
  });
}
const states = () => s.page.evaluate(() => window.__states);

test("while a search is on its way the rows held are dimmed and no count shows; a late answer is dropped", async () => {
  await openPage();
  const { page } = s;
  const matching = (term) => records.filter((r) => joined(r).includes(term.toLowerCase())).length;
  const slow = records[3].last_name;
  const fast = records[11].id_number;
  const [slowCount, fastCount] = [matching(slow), matching(fast)];
  assert.ok(slowCount !== fastCount && slowCount > 0 && fastCount > 0);
  // The answer for `slow` is held until released, once the core has given it.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/__ipc/query_records", async (route) => {
    if (JSON.parse(route.request().postData() ?? "{}").search !== slow) return route.continue();
    const response = await route.fetch();
    await held;
    await route.fulfill({ response });
  });
  await watchStates();
  try {
    await page.getByLabel("Search").fill(slow);
    await s.ipc.waitFor("query_records", (a) => a.search === slow);
    await page.locator('[data-testid=found-line][aria-busy="true"]').waitFor();
    assert.equal(await page.getByRole("grid", { name: "Records" }).getAttribute("aria-busy"), "true");
    assert.equal(await found(), "");
    assert.equal((await page.getByTestId("foot-line").textContent()).trim(), "");
    // The previous rows stay, dimmed.
    assert.ok((await page.getByTestId("record-row").count()) > 0);
    // Read once the dimming's transition has run.
    const dimmed = await page.getByTestId("record-list").evaluate(async (el) => {
      await Promise.allSettled(el.getAnimations().map((a) => a.finished));
      return getComputedStyle(el).opacity;
    });
    assert.equal(dimmed, "0.5");
    if (SHOTS) await page.screenshot({ path: join(SHOTS, "search-on-its-way.png") });

    // A newer search answers first; the held answer, come late, is dropped.
    await page.getByLabel("Search").fill(fast);
    await waitFound(`${fastCount} records found`);
    assert.equal(await page.getByRole("grid", { name: "Records" }).getAttribute("aria-busy"), null);
  } finally {
    release();
  }
  const late = s.ipc.find("query_records", (a) => a.search === slow);
  await Promise.all(late.map((c) => c.answered));
  await page.getByLabel("Search").fill("");
  await waitFound("30000 records found");
  await page.unroute("**/__ipc/query_records");
  // Every count painted was the answer to the query of its time.
  const counts = [...new Set((await states()).map((st) => st.found))];
  assert.deepEqual(counts, ["30000 records found", "", `${fastCount} records found`]);
});

test("a From date finds the records outside the newest 10,000; dates are compared as dates", async () => {
  await openPage();
  const { page } = s;
  const from = day(30);
  const expected = records.filter((r) => r.test_date >= from);
  assert.ok(expected.length > 0 && expected.every((r) => !newest().has(r.id)));
  await page.getByLabel("From").fill(from);
  await waitFound(`${expected.length} records found`);
  // Newest test first, among them.
  const latest = expected.reduce((a, b) => (b.test_date > a.test_date ? b : a)).test_date;
  const topId = await firstRowId();
  assert.equal(records.find((r) => r.id === topId).test_date, latest);
  await page.getByRole("button", { name: "Clear" }).click();
  await waitFound("30000 records found");
});

test("sorting by date ascending shows the store's oldest test first", async () => {
  await openPage();
  const { page } = s;
  const oldest = records.reduce((a, b) => (b.test_date < a.test_date ? b : a)).test_date;
  const top = await firstRowId();
  await page.getByRole("button", { name: "Date" }).click(); // the sort key already: now ascending
  await page.waitForFunction((before) => document.querySelector("[data-testid=record-row]")?.dataset.dbId !== String(before), top);
  assert.equal(await page.locator("[data-sort]").getAttribute("data-sort"), "asc");
  const firstId = await firstRowId();
  assert.equal(records.find((r) => r.id === firstId).test_date, oldest);
  await page.getByRole("button", { name: "Date" }).click();
  assert.equal(await page.locator("[data-sort]").getAttribute("data-sort"), "desc");
});

test("tick-all takes every matching record; the CSV export writes them all", async () => {
  await openPage();
  const { page } = s;
  const company = records[0].company;
  const matching = records.filter((r) => r.company === company);
  assert.ok(matching.length > 10_000 / 12);
  await page.getByLabel("Company").selectOption(company);
  await waitFound(`${matching.length} records found`);
  await tick(page.getByLabel("Select all", { exact: true }));
  await waitFound(`${matching.length} records found (${matching.length} selected)`);
  await page.getByText(`${matching.length} Records Selected`).waitFor();
  assert.equal(await page.getByLabel("Select all", { exact: true }).isChecked(), true);

  const out = join(s.folder("csv"), "all.csv");
  const asked = s.dialogs.seen.length;
  s.dialogs.answer(out);
  await page.getByRole("button", { name: `CSV (${matching.length})`, exact: true }).click();
  await s.dialogs.waitFor(asked + 2, 120_000);
  assert.equal(s.dialogs.seen.at(-1).message, `${matching.length} record(s) exported to CSV!`);
  const lines = readFileSync(out, "utf8").trim().split("\n");
  assert.equal(lines.length, matching.length + 1);

  await tick(page.getByLabel("Select all", { exact: true }));
  await waitFound(`${matching.length} records found`);
  await page.getByRole("button", { name: "Clear" }).click();
  await waitFound("30000 records found");
});

test("a long batch PDF export counts N of M and stops when cancelled, keeping what it wrote", async () => {
  await openPage();
  const { page } = s;
  await page.getByLabel("Status").selectOption("fail");
  const failed = records.filter((r) => r.overall_pass === "N");
  await waitFound(`${failed.length} records found`);
  await tick(page.getByLabel("Select all", { exact: true }));
  await waitFound(`${failed.length} records found (${failed.length} selected)`);

  const folder = s.folder("pdfs");
  const asked = s.dialogs.seen.length;
  s.dialogs.answer(folder);
  await page.getByRole("button", { name: `Export PDF (${failed.length})`, exact: true }).click();
  const progress = page.getByTestId("export-progress");
  await progress.getByText(new RegExp(`^Exporting PDFs: [1-9]\\d* of ${failed.length}$`)).waitFor({ timeout: 60_000 });
  await progress.getByRole("button", { name: "Cancel" }).click();
  await s.dialogs.waitFor(asked + 2, 60_000);
  const alert = s.dialogs.seen.at(-1).message;
  const written = Number(/^Export cancelled: (\d+) PDF\(s\) exported\.$/.exec(alert)?.[1]);
  assert.ok(written > 0 && written < failed.length, alert);
  assert.equal(readdirSync(folder).filter((f) => f.endsWith(".pdf")).length, written);
  await progress.waitFor({ state: "detached" });
  await page.getByRole("button", { name: `Export PDF (${failed.length})`, exact: true }).and(page.locator(":enabled")).waitFor();

  await tick(page.getByLabel("Select all", { exact: true }));
  await page.getByRole("button", { name: "Clear" }).click();
  await waitFound("30000 records found");
});

test("deleting a record far down the list keeps the list where it was", async () => {
  const { page } = s;
  await openPage();
  const list = page.getByTestId("record-list");
  // Far down: past the rows any first page holds.
  await list.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
  const row = page.getByTestId("record-row").nth(10);
  await row.waitFor();
  const id = Number(await row.getAttribute("data-db-id"));
  await row.click();
  await page.getByTestId("side-panel").getByRole("button", { name: "Delete Record" }).waitFor();
  const scrolled = await list.evaluate((el) => el.scrollTop);
  assert.ok(scrolled > 10_000, `scrolled to ${scrolled}`);

  // The loader never replaces the page while it reloads.
  await page.evaluate(() => {
    window.__blanked = false;
    new MutationObserver(() => {
      if (document.querySelector("[aria-label=Loading]") || !document.querySelector("[data-testid=record-list]")) window.__blanked = true;
    }).observe(document.body, { childList: true, subtree: true });
  });
  s.dialogs.answer(true);
  await page.getByRole("button", { name: "Delete Record" }).click();
  await waitFound(`${RECORDS - 1} records found`);
  records = records.filter((r) => r.id !== id);
  await page.locator(`[data-testid=record-row][data-db-id="${id}"]`).waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => window.__blanked), false);
  assert.equal(await list.evaluate((el) => el.scrollTop), scrolled);
  assert.equal(await page.getByTestId("side-panel").getAttribute("data-view"), "prompt");
  const stats = (await s.invoke("get_statistics", {})).value;
  assert.equal(await page.getByTestId("stat-chips").locator('[data-chip="Total"]').textContent(), `Total:${stats.total_records.toLocaleString("en-US")}`);
});

test("the due-date overview counts each person's current test only", async () => {
  // Every seeded person is tested once a year on the same respirator: only the latest test is due.
  const people = new Set(records.map((r) => r.id_number)).size;
  s.ipc.clear();
  await s.open("/analytics");
  const list = s.page.locator("div.rounded-xl", { has: s.page.getByText("Due Date Overview", { exact: true }) });
  await list.getByText(`Showing 50 of ${people} records`, { exact: true }).waitFor({ timeout: 60_000 });
  assert.equal(s.ipc.find("get_analytics", (a) => a.dueDates === "overview").length, 1);
  assert.deepEqual(s.console.errors(), []);
});

test("deleting every ticked record counts N of M from the start; then the list, its count and the chips agree", async () => {
  // Last: it empties the store.
  const { page } = s;
  await openPage();
  const n = records.length;
  await tick(page.getByLabel("Select all", { exact: true }));
  await page.getByText(`${n} Records Selected`).waitFor();
  await watchStates();
  s.dialogs.answer(true);
  await page.getByRole("button", { name: `Delete (${n})`, exact: true }).click();
  await waitFound("0 records found");
  records = [];
  assert.equal((await s.invoke("get_record_count", {})).value, 0);
  const seen = await states();
  const total = n.toLocaleString("en-US");
  // "Deleting 0 of M" first, then the core's steps, in order, on to M of M.
  const steps = seen.map((st) => st.deleting).filter((d, i, all) => d !== null && d !== all[i - 1]);
  assert.equal(steps[0], `Deleting 0 of ${total}`);
  const done = steps.map((d) => Number(new RegExp(`^Deleting ([\\d,]+) of ${total}$`).exec(d)?.[1].replaceAll(",", "")));
  assert.ok(done.every((k, i) => Number.isInteger(k) && (i === 0 || k > done[i - 1])), steps.join(" | "));
  assert.ok(done.some((k) => k > 0 && k < n), steps.join(" | "));
  // Once the answer came, no count showed until the new one, with the chips beside it agreeing.
  const after = seen.slice(seen.findLastIndex((st) => st.deleting !== null) + 1);
  assert.deepEqual([...new Set(after.map((st) => st.found))], ["", "0 records found"]);
  for (const st of after.filter((st) => st.found === "0 records found")) assert.equal(st.total, "Total:0");
  if (SHOTS) await page.screenshot({ path: join(SHOTS, "after-delete.png") });
  assert.deepEqual(s.console.errors(), []);
});

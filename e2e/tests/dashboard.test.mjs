// The Dashboard against the real core: its figures are get_statistics as sent, its charts or the guide follow
// the record count.
// time limit: 180 s
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { record, restoreRecords } from "../fixtures/records.mjs";
import { start } from "../harness.mjs";

let s;

before(async () => {
  s = await start();
});

after(async () => {
  await s?.close();
});

const TITLES = ["Total Records", "Pass Rate", "Passed Tests", "Failed Tests", "Companies", "Respirators"];

async function figures() {
  const figure = s.page.locator("[data-figure]");
  await figure.first().waitFor();
  return Object.fromEntries(
    await Promise.all(TITLES.map(async (t) => [t, await s.page.locator(`[data-figure="${t}"]`).textContent()])),
  );
}

async function statistics() {
  const r = await s.invoke("get_statistics", {});
  assert.equal(r.ok, true);
  return r.value;
}

test("the figures are get_statistics: record counts grouped, companies plain, the rate as sent", async () => {
  // 1,600 records, 1,400 passed (87.5 %), 1,100 companies, 2 respirators.
  await restoreRecords(
    s,
    Array.from({ length: 1600 }, (_, n) =>
      record(n, {
        test_date: `2025-${String((n % 12) + 1).padStart(2, "0")}-10`,
        company: `COMPANY ${n % 1100}`, respirator: n % 2 ? "3M 6200" : "3M 1860", overall_pass: n < 1400 ? "Y" : "N" }),
    ),
  );
  const stats = await statistics();
  assert.equal(stats.pass_rate, 87.5);
  s.ipc.clear();
  await s.open("/");
  assert.deepEqual(await figures(), {
    "Total Records": "1,600",
    "Pass Rate": "87.5%",
    "Passed Tests": "1,400",
    "Failed Tests": "200",
    Companies: "1100",
    Respirators: "2",
  });
  assert.deepEqual([stats.total_records, stats.passed_tests, stats.unique_companies], [1600, 1400, 1100]);

  // Both monthly charts are drawn; no guide.
  await s.page.locator(".recharts-line-curve").waitFor();
  await s.page.locator(".recharts-area-curve").waitFor();
  assert.equal(await s.page.getByText("Getting Started").count(), 0);
  assert.deepEqual(
    s.ipc.find("get_analytics").map((c) => c.args),
    [{ days: null, dueDates: "none" }], // the due-date lists are not drawn here

  );
  assert.deepEqual(s.console.errors(), []);
});

test("a whole pass rate shows without a decimal point", async () => {
  await restoreRecords(s, [record(1), record(2), record(3)]);
  s.ipc.clear();
  await s.open("/");
  const shown = await figures();
  assert.equal(shown["Pass Rate"], "100%");
  assert.equal(shown["Total Records"], String((await statistics()).total_records));
});

test("an empty store shows six zero figures, no banner, the guide and no chart card", async () => {
  assert.equal((await s.invoke("clear_database", {})).ok, true);
  s.ipc.clear();
  await s.open("/");
  assert.deepEqual(await figures(), {
    "Total Records": "0",
    "Pass Rate": "0%",
    "Passed Tests": "0",
    "Failed Tests": "0",
    Companies: "0",
    Respirators: "0",
  });
  await s.page.getByText("Getting Started").waitFor();
  await s.page.getByText("No records yet!").waitFor();
  // A browser gives a dropped file no path: the guide names the way that works here.
  await s.page.getByText("Go to the Import page and use Browse Files to pick your fit test PDF files").waitFor();
  assert.equal(await s.page.getByText(/drag-drop/).count(), 0);
  await s.ipc.waitFor("get_analytics").then((c) => c.answered);
  assert.equal(await s.page.getByText("Tests Over Time").count(), 0);
  assert.equal(await s.page.getByText("Failed to load statistics").count(), 0);
});

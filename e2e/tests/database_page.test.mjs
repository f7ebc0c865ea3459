// The database page against the real core on a seeded store: chips, the delayed search, filters, sorting,
// ticking, the detail view, deletes behind the confirmation (a batch failing part-way reloads the list), the
// four exports written to disk, the empty store, and an imported fast-protocol report whose missing exercises
// show as not tested.
// time limit: 420 s
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { reportPdfs, startFor } from "../harness.mjs";

// The current test's session and its store's records, newest first (setUp).
let s;
let records;

const passed = (r) => ["Y", "PASS"].includes(r.overall_pass.toUpperCase());
const joined = (r) => [r.id_number, r.first_name, r.last_name, r.company, r.respirator, r.manufacturer].join(" ").toLowerCase();

// Each test's own core on a store of 60 records, with the delete button shown, and the page open; `empty`
// clears the store first.
async function setUp(t, { empty = false } = {}) {
  s = await startFor(t, { seed: 60 });
  await s.invoke("save_setting", { key: "showDeleteButton", value: "true" });
  if (empty) assert.equal((await s.invoke("clear_database", {})).ok, true);
  records = (await s.invoke("get_all_records", {})).value;
  await s.page.clock.install();
  await openPage();
}

async function openPage() {
  await s.open("/database");
  await s.page.getByTestId("found-line").waitFor();
}

const found = () => s.page.getByTestId("found-line").textContent();
const rowNames = async (n = 5) =>
  (await s.page.getByTestId("record-row").evaluateAll((rows) => rows.map((r) => r.children[1].textContent))).slice(0, n);
const expectedName = (r) => `${r.last_name}, ${r.first_name} ${r.id_number}`;
// The first rows once the core's answer for the current order is drawn.
async function expectRows(expected) {
  const names = expected.map(expectedName);
  await s.page
    .waitForFunction(
      (names) =>
        JSON.stringify([...document.querySelectorAll("[data-testid=record-row]")].slice(0, names.length).map((r) => r.children[1].textContent)) ===
        JSON.stringify(names),
      names,
      { timeout: 10_000 },
    )
    .catch(() => {});
  assert.deepEqual(await rowNames(names.length), names);
}

// Clicks the visible box of a tick box (the label around the hidden native checkbox).
const tick = (checkbox) => checkbox.locator("xpath=..").click();

async function waitFound(text) {
  await s.page.getByTestId("found-line").getByText(text, { exact: true }).waitFor();
}

test("chips show the store's statistics", async (t) => {
  await setUp(t);
  const st = (await s.invoke("get_statistics", {})).value;
  const chips = await s.page.getByTestId("stat-chips").locator("[data-chip]").allTextContents();
  assert.deepEqual(chips, [
    `Total:${st.total_records.toLocaleString("en-US")}`,
    `Pass Rate:${st.pass_rate}%`,
    `Passed:${st.passed_tests.toLocaleString("en-US")}`,
    `Failed:${st.failed_tests.toLocaleString("en-US")}`,
    `Companies:${st.unique_companies}`,
    `Respirators:${st.unique_respirators}`,
  ]);
  assert.equal(await found(), "60 records found");
  assert.equal(await s.page.getByTestId("foot-line").textContent(), "Showing all 60 records");
});

test("the search narrows only 300 ms after the last key", async (t) => {
  await setUp(t);
  const { page } = s;
  const term = records[7].last_name.toLowerCase().slice(0, 4);
  const expected = records.filter((r) => joined(r).includes(term)).length;
  assert.ok(expected > 0 && expected < 60);

  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.getByLabel("Search").fill(term);
  await page.getByRole("button", { name: "Clear" }).waitFor();
  assert.equal(await found(), "60 records found");
  await page.clock.runFor(299);
  assert.equal(await found(), "60 records found");
  await page.clock.runFor(1);
  await waitFound(`${expected} records found`);

  await page.getByRole("button", { name: "Clear" }).click();
  assert.equal(await page.getByLabel("Search").inputValue(), "");
  assert.equal(await found(), `${expected} records found`);
  await page.clock.runFor(300);
  await waitFound("60 records found");
  await page.clock.resume();
});

test("status, company and date filters act at once; Clear restores them", async (t) => {
  await setUp(t);
  const { page } = s;
  await page.getByLabel("Status").selectOption("fail");
  await waitFound(`${records.filter((r) => !passed(r)).length} records found`);
  await page.getByLabel("Status").selectOption("pass");
  const company = records[3].company;
  await page.getByLabel("Company").selectOption(company);
  await waitFound(`${records.filter((r) => passed(r) && r.company === company).length} records found`);
  await page.getByRole("button", { name: "Clear" }).click();
  await waitFound("60 records found");
  assert.equal(await page.getByRole("button", { name: "Clear" }).count(), 0);

  const from = records[10].test_date;
  const to = records[20].test_date < from ? from : records[20].test_date;
  await page.getByLabel("From").fill(from);
  await page.getByLabel("To").fill(to);
  const inRange = records.filter((r) => r.test_date >= from && r.test_date <= to).length;
  await waitFound(`${inRange} records found`);
  assert.equal(await page.getByTestId("foot-line").textContent(), `Showing ${inRange} of 60 records`);
  await page.getByLabel("From").fill("2999-01-01");
  await waitFound("0 records found");
  assert.equal(await page.getByTestId("record-row").count(), 0);
  await tick(page.getByLabel("Select all", { exact: true }));
  assert.equal(await found(), "0 records found");
  await page.getByRole("button", { name: "Clear" }).click();
  await waitFound("60 records found");
});

test("with everything ticked the selection list asks for its pages by the query, not by every id", async (t) => {
  await setUp(t);
  const { page } = s;
  s.ipc.clear();
  await tick(page.getByLabel("Select all", { exact: true }));
  await page.getByText("60 Records Selected").waitFor();
  const listed = page.getByTestId("selected-records").locator("li p:first-child");
  const name = (r) => `${r.last_name}_${r.first_name}_${r.test_date}`;
  await listed.first().filter({ hasText: name(records[0]) }).waitFor();
  // The table's queries carry a sort key; the selection list's are in the list order.
  const selectionCalls = () => s.ipc.find("query_records").filter((c) => c.args.sortKey === undefined && !c.args.idsOnly);
  assert.ok(selectionCalls().length > 0);
  for (const c of selectionCalls()) assert.equal(c.args.ids, undefined, JSON.stringify(c.args).slice(0, 200));

  // Unticking the newest in the list asks again with that one id taken out.
  s.ipc.clear();
  await tick(page.getByTestId("selected-records").getByRole("checkbox").first());
  await page.getByText("59 Records Selected").waitFor();
  await listed.first().filter({ hasText: name(records[1]) }).waitFor();
  const again = selectionCalls();
  assert.ok(again.length > 0);
  for (const c of again) {
    assert.equal(c.args.ids, undefined);
    assert.deepEqual(c.args.exceptIds, [records[0].id]);
  }
  const answer = await again.at(-1).answered;
  assert.equal(answer.value.total, 59);
  await tick(page.getByLabel("Select all", { exact: true }));
  await tick(page.getByLabel("Select all", { exact: true }));
  await waitFound("60 records found");
});

test("sort buttons: a new column starts descending, the same column reverses", async (t) => {
  await setUp(t);
  const { page } = s;
  const collator = new Intl.Collator("en-US");
  const byName = (dir) =>
    records.map((r, i) => ({ r, i })).sort((a, b) => dir * collator.compare(a.r.last_name, b.r.last_name) || a.i - b.i).map((x) => x.r);
  const byDate = (dir) => records.map((r, i) => ({ r, i })).sort((a, b) => dir * a.r.test_date.localeCompare(b.r.test_date) || a.i - b.i).map((x) => x.r);

  assert.equal(await page.locator("[data-sort]").textContent(), "Date");
  assert.equal(await page.locator("[data-sort]").getAttribute("data-sort"), "desc");
  await expectRows(byDate(-1).slice(0, 5));

  await page.getByRole("button", { name: "Name" }).click();
  assert.equal(await page.locator("[data-sort]").getAttribute("data-sort"), "desc");
  await expectRows(byName(-1).slice(0, 5));
  await page.getByRole("button", { name: "Name" }).click();
  assert.equal(await page.locator("[data-sort]").getAttribute("data-sort"), "asc");
  await expectRows(byName(1).slice(0, 5));

  await page.getByRole("button", { name: "Date" }).click();
  await page.getByRole("button", { name: "Date" }).click();
  await expectRows(byDate(1).slice(0, 5));
  await page.getByRole("button", { name: "Date" }).click();
  await expectRows(byDate(-1).slice(0, 5));
});

test("tick-all takes the visible records; the selection view lists them", async (t) => {
  await setUp(t);
  const { page } = s;
  const company = records[0].company;
  const visible = records.filter((r) => r.company === company);
  await page.getByLabel("Company").selectOption(company);
  await tick(page.getByLabel("Select all", { exact: true }));
  await waitFound(`${visible.length} records found (${visible.length} selected)`);
  await page.getByText(`${visible.length} Records Selected`).waitFor();
  // The ticked records come from the core, newest first, whatever the table's order.
  await page.getByTestId("selected-records").locator("li p:first-child").first().waitFor();
  assert.deepEqual(
    await page.getByTestId("selected-records").locator("li p:first-child").allTextContents(),
    visible.map((r) => `${r.last_name}_${r.first_name}_${r.test_date}`),
  );
  // With two or more ticked, a row click opens nothing.
  await page.getByTestId("record-row").first().click();
  assert.equal(await page.getByTestId("side-panel").getAttribute("data-view"), "selection");
  await tick(page.getByLabel("Select all", { exact: true }));
  await waitFound(`${visible.length} records found`);
  await page.getByRole("button", { name: "Clear" }).click();
  await waitFound("60 records found");
});

test("a row click opens its details", async (t) => {
  await setUp(t);
  const { page } = s;
  const row = page.getByTestId("record-row").nth(2);
  const id = Number(await row.getAttribute("data-db-id"));
  const rec = records.find((x) => x.id === id);
  await row.click();
  const panel = page.getByTestId("side-panel");
  assert.equal(await panel.getAttribute("data-view"), "detail");
  await panel.getByRole("heading", { name: `${rec.last_name}, ${rec.first_name}` }).waitFor();
  await panel.getByText(`ID: ${rec.id_number}`, { exact: true }).waitFor();
  const detail = await page.getByTestId("record-detail").innerText();
  for (const text of ["Personal Information", "Test Information", "Respirator & Equipment", "Exercise Results", "Overall Fit Factor",
    rec.company, rec.test_date, rec.fit_test_operator, rec.approval, "Talking", "Head Up and Down"]) {
    assert.ok(detail.includes(text), `detail shows ${text}`);
  }
  assert.equal(await panel.getByText("Normal Breathing", { exact: true }).count(), 2);
  assert.equal(await page.locator("[data-testid=record-detail] [aria-label=pass], [data-testid=record-detail] [aria-label=fail]").count(), 7);
  // Ticking one row keeps the open record shown.
  await tick(page.getByTestId("record-row").first().getByRole("checkbox"));
  assert.equal(await panel.getAttribute("data-view"), "detail");
  await tick(page.getByTestId("record-row").first().getByRole("checkbox"));
});

test("in a narrow window the columns keep apart and the detail panel lies over the page", async (t) => {
  await setUp(t);
  const { page } = s;
  await page.setViewportSize({ width: 1024, height: 768 });
  try {
    await openPage();
    await page.getByTestId("record-row").first().waitFor();
    const titles = await page.locator("[role=grid] > [role=row]").first().locator(":scope > *").evaluateAll((cells) =>
      cells.map((c) => c.getBoundingClientRect()).map((r) => ({ left: r.left, right: r.right, width: r.width })),
    );
    for (let i = 1; i < titles.length; i++) assert.ok(titles[i - 1].right <= titles[i].left, `title ${i} overlaps the one before`);
    assert.ok(titles[1].width >= 96, `name column is ${titles[1].width} px wide`);
    // No record open: no panel, the table takes the width.
    assert.equal(await page.getByTestId("side-panel").isVisible(), false);
    const main = await page.locator("main").evaluate((m) => [m.scrollWidth, m.clientWidth]);
    assert.ok(main[0] <= main[1], "the main area scrolls sideways");
    await page.getByTestId("record-row").first().click();
    const panel = await page.getByTestId("side-panel").boundingBox();
    const box = await page.locator("main").boundingBox();
    assert.ok(Math.abs(panel.x + panel.width - (box.x + box.width)) < 1 && Math.abs(panel.height - box.height) < 1, "the panel is not over the right of the page");
    await page.getByRole("button", { name: "Hide panel" }).click();
    assert.equal(await page.getByTestId("side-panel").isVisible(), false);
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});

const rowRecord = async (i) => {
  const id = Number(await s.page.getByTestId("record-row").nth(i).getAttribute("data-db-id"));
  return records.find((x) => x.id === id);
};

// Clicks an export button, answers its dialog with a path and waits for the alert; answers the two dialogs.
async function exportThrough(button, answer) {
  const asked = s.dialogs.seen.length;
  s.dialogs.answer(answer);
  await s.page.getByRole("button", { name: button, exact: true }).click();
  await s.dialogs.waitFor(asked + 2);
  return s.dialogs.seen.slice(asked, asked + 2);
}

test("exports write files under the default names", async (t) => {
  await setUp(t);
  const { page } = s;
  const out = s.folder("exports");
  const rec = await rowRecord(0);
  await page.getByTestId("record-row").first().click();
  const base = `${rec.last_name}_${rec.first_name}_${rec.test_date}`;

  for (const [button, ext, alert, check] of [
    ["Export to PDF", "pdf", "PDF exported successfully!", (b) => b.subarray(0, 5).toString() === "%PDF-"],
    ["CSV", "csv", "Record exported to CSV!", (b) => b.toString().trim().split("\n").length === 2 && b.toString().includes(rec.id_number)],
    ["Excel", "xlsx", "Record exported to Excel!", (b) => b.subarray(0, 2).toString() === "PK"],
  ]) {
    const [dialog, shown] = await exportThrough(button, join(out, `${base}.${ext}`));
    assert.deepEqual([dialog.type, dialog.defaultValue], ["prompt", `${base}.${ext}`]);
    assert.match(dialog.message, /^Path to save to\n\nA file name alone is saved in \//);
    assert.deepEqual([shown.type, shown.message], ["alert", alert]);
    assert.ok(check(readFileSync(join(out, `${base}.${ext}`))), `${ext} file content`);
  }
  // The name as the prompt offers it is saved in the folder the prompt names: the one used last.
  rmSync(join(out, `${base}.csv`));
  const [bare, bareShown] = await exportThrough("CSV", `${base}.csv`);
  assert.equal(bare.message, `Path to save to\n\nA file name alone is saved in ${out}`);
  assert.equal(bareShown.message, "Record exported to CSV!");
  assert.ok(existsSync(join(out, `${base}.csv`)));
  assert.deepEqual(s.ipc.find("export_record_pdf").map((c) => c.args), [{ recordId: rec.id, path: join(out, `${base}.pdf`) }]);
  assert.deepEqual(s.ipc.find("export_records_csv").map((c) => c.args), [
    { recordIds: [rec.id], path: join(out, `${base}.csv`) },
    { recordIds: [rec.id], path: join(out, `${base}.csv`) },
  ]);

  // A cancelled dialog ends the export without an alert and leaves the buttons enabled.
  const asked = s.dialogs.seen.length;
  s.dialogs.answer(null);
  await page.getByRole("button", { name: "CSV", exact: true }).click();
  await s.dialogs.waitFor(asked + 1);
  await page.getByRole("button", { name: "Export to PDF" }).and(page.locator(":enabled")).waitFor();
  assert.equal(s.dialogs.seen.length, asked + 1);

  const picked = [await rowRecord(4), await rowRecord(2), await rowRecord(5)];
  for (const i of [4, 2, 5]) await tick(page.getByTestId("record-row").nth(i).getByRole("checkbox"));
  const ids = picked.map((r) => r.id);
  const batch = s.folder("batch");
  const [folderDialog, batchAlert] = await exportThrough("Export PDF (3)", batch);
  assert.deepEqual([folderDialog.message, batchAlert.message], ["Select folder for PDF exports", "3 PDF(s) exported successfully!"]);
  assert.deepEqual(s.ipc.find("export_records_pdf_batch").map((c) => c.args), [{ recordIds: ids, directory: batch }]);
  const safe = (t) => t.replace(/[^\p{L}\p{N}-]/gu, "_");
  const names = new Set(picked.map((r) => `${safe(r.last_name)}_${safe(r.first_name)}_${safe(r.test_date)}.pdf`));
  assert.deepEqual(readdirSync(batch).sort(), [...names].sort());

  for (const [button, name, alert] of [
    ["CSV (3)", "fit_test_records.csv", "3 record(s) exported to CSV!"],
    ["Excel (3)", "fit_test_records.xlsx", "3 record(s) exported to Excel!"],
  ]) {
    const [dialog, shown] = await exportThrough(button, join(out, name));
    assert.deepEqual([dialog.defaultValue, shown.message], [name, alert]);
  }
  assert.equal(readFileSync(join(out, "fit_test_records.csv"), "utf8").trim().split("\n").length, 4);
  assert.deepEqual(s.ipc.find("export_records_xlsx").at(-1).args, { recordIds: ids, path: join(out, "fit_test_records.xlsx") });
  await tick(page.getByLabel("Select all", { exact: true }));
  await tick(page.getByLabel("Select all", { exact: true }));
});

test("while an export runs its own button spins and the selection cannot be deleted", async (t) => {
  await setUp(t);
  const { page } = s;
  const out = s.folder("held");
  for (const i of [0, 1]) await tick(page.getByTestId("record-row").nth(i).getByRole("checkbox"));
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/__ipc/export_records_xlsx", async (route) => {
    await held;
    await route.continue();
  });
  const button = (name) => page.getByRole("button", { name, exact: true });
  const asked = s.dialogs.seen.length;
  s.dialogs.answer(join(out, "held.xlsx"));
  await button("Excel (2)").click();
  await button("Excel (2)").locator(".animate-spin").waitFor();
  assert.equal(await button("Export PDF (2)").locator(".animate-spin").count(), 0);
  assert.equal(await button("CSV (2)").locator(".animate-spin").count(), 0);
  assert.ok(await button("Delete (2)").isDisabled(), "Delete (2) is disabled while the export runs");
  assert.ok(await button("CSV (2)").isDisabled());
  release();
  await s.dialogs.waitFor(asked + 2);
  assert.equal(s.dialogs.seen[asked + 1].message, "2 record(s) exported to Excel!");
  await button("Delete (2)").and(page.locator(":enabled")).waitFor();
  assert.equal(await button("Excel (2)").locator(".animate-spin").count(), 0);
  await page.unroute("**/__ipc/export_records_xlsx");
  await tick(page.getByLabel("Select all", { exact: true }));
  await tick(page.getByLabel("Select all", { exact: true }));
});

test("delete asks first: no keeps the record, yes deletes it and reloads", async (t) => {
  await setUp(t);
  const { page } = s;
  const row = page.getByTestId("record-row").first();
  const id = Number(await row.getAttribute("data-db-id"));
  await row.click();

  s.dialogs.answer(false);
  s.ipc.clear();
  const asked = s.dialogs.seen.length;
  await page.getByRole("button", { name: "Delete Record" }).click();
  await s.dialogs.waitFor(asked + 1);
  assert.deepEqual(s.dialogs.seen.at(-1).message, "Confirm Delete\n\nAre you sure you want to delete this record?");
  assert.equal(s.ipc.find("delete_record").length, 0);
  assert.equal(await found(), "60 records found");

  s.dialogs.answer(true);
  await page.getByRole("button", { name: "Delete Record" }).click();
  await waitFound("59 records found");
  assert.deepEqual(s.ipc.find("delete_record").map((c) => c.args), [{ id }]);
  // The rows in view and the figures are fetched again; the list of records is not.
  assert.ok(s.ipc.find("query_records").length >= 1 && s.ipc.find("get_statistics").length === 1);
  assert.equal(s.ipc.find("get_all_records").length, 0);
  assert.equal(await page.getByTestId("side-panel").getAttribute("data-view"), "prompt");
  assert.equal((await s.invoke("get_record_count", {})).value, 59);

  const boxes = page.getByTestId("record-row").getByRole("checkbox");
  const ids = [];
  for (const i of [3, 1]) {
    ids.push(Number(await page.getByTestId("record-row").nth(i).getAttribute("data-db-id")));
    await tick(boxes.nth(i));
  }
  s.dialogs.answer(true);
  await page.getByRole("button", { name: "Delete (2)" }).click();
  await waitFound("57 records found");
  assert.equal(s.dialogs.seen.at(-1).message, "Confirm Delete\n\nAre you sure you want to delete 2 record(s)?");
  assert.deepEqual(s.ipc.find("delete_records").map((c) => c.args), [{ ids }]);
  assert.equal(await page.getByTestId("side-panel").getAttribute("data-view"), "prompt");

  // A batch that fails part-way (its second record was deleted meanwhile) keeps the deletion before the
  // failure: the list is loaded again, so neither record is shown any more, and the selection lets them go.
  const more = [];
  for (const i of [2, 0]) {
    more.push(Number(await page.getByTestId("record-row").nth(i).getAttribute("data-db-id")));
    await tick(boxes.nth(i));
  }
  assert.equal((await s.invoke("delete_record", { id: more[1] })).ok, true);
  s.ipc.clear();
  s.dialogs.answer(true);
  const before = s.dialogs.seen.length;
  await page.getByRole("button", { name: "Delete (2)" }).click();
  await s.dialogs.waitFor(before + 2);
  assert.equal(s.dialogs.seen.at(-1).message, "Failed to delete records");
  await waitFound("55 records found");
  assert.ok(s.ipc.find("query_records").length >= 1);
  assert.equal(s.ipc.find("get_all_records").length, 0);
  const shown = await page.getByTestId("record-row").evaluateAll((rows) => rows.map((r) => Number(r.dataset.dbId)));
  assert.ok(more.every((id) => !shown.includes(id)), "the deleted records are gone from the list");
  assert.equal(await page.getByTestId("side-panel").getAttribute("data-view"), "prompt");
  // Only the failed batch went to the console.
  assert.deepEqual(s.console.errors().filter((e) => !e.startsWith("Failed to delete records:")), []);
});

test("the empty store shows No records yet", async (t) => {
  await setUp(t, { empty: true });
  await s.page.getByText("No records yet").waitFor();
  await s.page.getByText("Import PDFs to add records to the database").waitFor();
  assert.equal(await found(), "0 records found");
  assert.deepEqual(s.console.errors(), []);
});

test("exercises a report lacks show as not tested, not as a failed 0", async (t) => {
  await setUp(t, { empty: true });
  const { page } = s;
  const [pdf] = await reportPdfs(s.folder("fast"), 0, { fast: true });
  const imported = await s.invoke("process_pdf", { path: pdf });
  assert.equal(imported.value?.success, true, JSON.stringify(imported));
  await openPage();
  await page.getByTestId("record-row").first().click();
  await page.getByTestId("side-panel").getByRole("heading", { name: "OKAFOR, ADA" }).waitFor();
  const detail = page.getByTestId("record-detail");
  const lines = await page.getByTestId("exercise-line").evaluateAll((rows) => rows.map((r) => r.innerText.replace(/\s+/g, " ").trim()));
  assert.deepEqual(lines, [
    "Normal Breathing —",
    "Deep Breathing —",
    "Head Side to Side 190",
    "Head Up and Down 176",
    "Talking 200",
    "Bending Over 185",
    "Normal Breathing —",
  ]);
  assert.equal(await detail.locator("[aria-label='not tested']").count(), 3);
  assert.equal(await detail.locator("[aria-label=pass]").count(), 4);
  assert.equal(await detail.locator("[aria-label=fail]").count(), 0);
  assert.deepEqual(s.console.errors(), []);
});

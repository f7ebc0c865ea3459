// The settings page against the real core: switches that persist, the live folder watch (started once typing
// pauses, its status following the core, its imports announced), a folder scan, whole-store import (a partly
// failed one reported with its counts), export (a failed one naming the core's reason) and clearing, the reset, and the start-up scan with its toast.
// time limit: 240 s
import assert from "node:assert/strict";
import { copyFileSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { reportPdfs, startFor } from "../harness.mjs";

// The current test's session: its own core and browser (setUp), ended with the test.
let s;

async function setUp(t, options) {
  s = await startFor(t, options);
}

// The page has its final layout once the account card has left its waiting view (it is taller then): a
// click aimed before that could land on whatever moved under the pointer.
const settled = async () => {
  await s.page.getByRole("heading", { name: "Settings", level: 2 }).waitFor();
  await s.page.locator('[data-card="account"]').getByLabel("Email", { exact: true }).waitFor();
};

async function openSettings() {
  await s.open("/settings");
  await settled();
}

const control = (name) => s.page.getByRole("switch", { name, exact: true });
// A switch is pressed on its visible track (the label around the hidden checkbox).
const toggle = (name) => control(name).locator("xpath=..").click();
const status = () => s.page.getByText(/^Status:/).textContent();
// The stored settings, but the device id that the usage ping of the 3 s update check may add at any moment.
const stored = async () => {
  const { auth_device_id: _device, ...settings } = (await s.invoke("load_settings", {})).value;
  return settings;
};
const count = async () => (await s.invoke("get_record_count", {})).value;

const same = (a, b) => {
  try {
    assert.deepEqual(a, b);
    return true;
  } catch {
    return false;
  }
};

async function until(what, check, timeout = 15_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Clicks `button` and answers the dialogs it opens in turn; resolves with the last one seen (the alert).
async function press(button, ...answers) {
  const before = s.dialogs.seen.length;
  s.dialogs.answer(...answers);
  await s.page.getByRole("button", { name: button, exact: true }).click();
  await s.dialogs.waitFor(before + answers.length);
  return s.dialogs.seen.slice(before);
}

test("switches persist across a reload; Show Analytics hides the sidebar entry at once", async (t) => {
  await setUp(t);
  await openSettings();
  const nav = s.page.getByRole("navigation");
  assert.equal(await control("Show Analytics").isChecked(), true);
  assert.equal(await control("Include subfolders").isChecked(), true);

  for (const name of ["Show Delete Button", "Show Analytics", "Allow Database Edits", "Include subfolders"]) {
    await toggle(name);
  }
  await nav.getByRole("link", { name: "Analytics" }).waitFor({ state: "detached" });
  const expected = { showDeleteButton: "true", showAnalytics: "false", allowDatabaseEdits: "true", autoScanRecursive: "false" };
  // Only the page's own keys: the start-up telemetry ping stores the device id beside them, often before the
  // four saves have been answered on a loaded machine.
  const pageKeys = async () => Object.fromEntries(Object.entries(await stored()).filter(([key]) => key in expected));
  await until("the four saves", async () => same(await pageKeys(), expected));

  await s.page.reload();
  await settled();
  assert.equal(await control("Show Delete Button").isChecked(), true);
  assert.equal(await control("Show Analytics").isChecked(), false);
  assert.equal(await control("Allow Database Edits").isChecked(), true);
  assert.equal(await control("Include subfolders").isChecked(), false);
  assert.equal(await nav.getByRole("link", { name: "Analytics" }).count(), 0);

  await toggle("Show Analytics");
  await nav.getByRole("link", { name: "Analytics" }).waitFor();
});

test("the live watch: a missing folder, a folder typed key by key, the status following the core; its imports announced", async (t) => {
  await setUp(t);
  await openSettings();
  const missing = join(s.folder("gone"), "nowhere");
  await s.page.getByRole("textbox", { name: "Scan Folder" }).fill(missing);
  const [alert] = await (async () => {
    const before = s.dialogs.seen.length;
    await toggle("Enable auto-scan on startup");
    await s.dialogs.waitFor(before + 1);
    return s.dialogs.seen.slice(before);
  })();
  assert.equal(alert.type, "alert");
  assert.match(alert.message, /^Failed to start folder watcher: .+nowhere/);
  assert.equal(await status(), "Status: Ready (not watching)");

  // Typed key by key: the watch starts once the typing pauses, never on "/" or at every key; the last path
  // typed wins, and each start is sent after the one before it was answered.
  const folder = s.folder("watched");
  const field = s.page.getByRole("textbox", { name: "Scan Folder" });
  s.ipc.clear();
  await field.fill("");
  await field.pressSequentially(folder, { delay: 0 });
  await until("Watching", async () => (await status()) === "Status: Watching");
  await until("the final watch", async () => {
    if (s.ipc.find("start_folder_watch", (a) => a.path === folder).length === 0) return false;
    const w = (await s.invoke("get_watch_status", {})).value;
    return w.is_running && w.path === folder;
  });
  await until("the last path saved", async () => (await stored()).autoScanPath === folder);
  const starts = s.ipc.find("start_folder_watch");
  assert.equal(starts.at(-1).args.path, folder);
  assert.ok(starts.length < folder.length / 2, `a start per pause, not per key: ${starts.length}`);
  assert.ok(starts.every((c) => c.args.path !== "/"), "no watch of the whole file system");
  assert.ok(starts.every((c, i) => i === 0 || c.seq > starts[i - 1].answeredSeq));

  // A folder pasted at once: one start. One that does not exist: the core drops the running watch, and the
  // status says so instead of going on with "Watching".
  s.ipc.clear();
  await field.fill(missing);
  await until("Ready (not watching)", async () => (await status()) === "Status: Ready (not watching)");
  assert.deepEqual(s.ipc.find("start_folder_watch").map((c) => c.args.path), [missing]);
  assert.equal((await s.invoke("get_watch_status", {})).value.is_running, false);
  await field.fill(folder);
  await until("Watching again", async () => (await status()) === "Status: Watching");

  // A report written there becomes a record, announced in a toast, and the Dashboard's figures follow.
  await s.page.getByRole("navigation").getByRole("link", { name: "Dashboard" }).click();
  const total = s.page.locator('[data-figure="Total Records"]');
  await total.waitFor();
  const before = await count();
  assert.equal(await total.textContent(), before.toLocaleString("en-US"));
  const [pdf] = await reportPdfs(s.folder("source"), 1, { first: 900 });
  copyFileSync(pdf, join(folder, "new-report.pdf"));
  await s.page.getByText("Imported 1 new record from the watched folder", { exact: true }).waitFor({ timeout: 30_000 });
  assert.equal(await count(), before + 1);
  await until("the Dashboard's total", async () => (await total.textContent()) === (before + 1).toLocaleString("en-US"));
});

test("Scan Now counts new, duplicate and damaged reports and names the damaged one with its reason", async (t) => {
  await setUp(t);
  await openSettings();
  const folder = s.folder("scan");
  const paths = await reportPdfs(folder, 3, { first: 700, damaged: true });
  const one = paths.find((p) => /report-\d+\.pdf$/.test(p));
  assert.equal((await s.invoke("process_pdf", { path: one })).value.success, true);

  await s.page.getByRole("textbox", { name: "Scan Folder" }).fill(folder);
  const [alert] = await press("Scan Now", true);
  // The damaged file is named with the core's reason, as a scan of it alone gives it.
  const probe = s.folder("probe");
  copyFileSync(paths.find((p) => p.endsWith("damaged.pdf")), join(probe, "damaged.pdf"));
  const [alone] = (await s.invoke("scan_folder_now", { path: probe, recursive: false })).value;
  assert.equal(alone.success, false);
  assert.equal(alert.message, `Scan complete!\n\nImported: 2\nDuplicates: 1\nErrors: 1\n\nNot imported:\ndamaged.pdf: ${alone.message}`);
});

test("a failed export names the core's reason in its alert", async (t) => {
  await setUp(t, { seed: 3 });
  await openSettings();
  // A folder that does not exist.
  const dir = join(s.folder("files"), "missing");
  for (const [button, label, command, file] of [
    ["Export CSV", "CSV", "export_records_csv", "out.csv"],
    ["Export Excel", "Excel", "export_records_xlsx", "out.xlsx"],
  ]) {
    const path = join(dir, file);
    const reason = await s.invoke(command, { recordIds: null, path });
    assert.equal(reason.ok, false);
    const [, alert] = await press(button, path, true);
    assert.equal(alert.message, `Failed to export records to ${label}: ${reason.value}`);
  }
  const csvReason = (await s.invoke("export_records_csv", { recordIds: null, path: join(dir, "out.csv") })).value;
  assert.match(csvReason, /^Failed to create file: No such file or directory/);
});

test("database management: CSV import, CSV and Excel export with dated names, clearing with no and yes", async (t) => {
  await setUp(t, { seed: 5 });
  await openSettings();
  const dir = s.folder("files");
  const date = new Date().toISOString().slice(0, 10);

  const csvPath = join(dir, "export.csv");
  const [saveCsv, csvAlert] = await press("Export CSV", csvPath, true);
  assert.equal(saveCsv.defaultValue, `fit_tests_backup_${date}.csv`);
  const total = await count();
  assert.equal(csvAlert.message, `Successfully exported ${total} records to CSV`);
  assert.ok(readFileSync(csvPath, "utf8").split("\n").length > total);

  const xlsxPath = join(dir, "export.xlsx");
  const [saveXlsx, xlsxAlert] = await press("Export Excel", xlsxPath, true);
  assert.equal(saveXlsx.defaultValue, `fit_tests_backup_${date}.xlsx`);
  assert.equal(xlsxAlert.message, `Successfully exported ${total} records to Excel`);
  assert.equal(readFileSync(xlsxPath).subarray(0, 2).toString(), "PK");

  // A cancelled chooser calls nothing and says nothing. The start's update check (its ping and check, sent
  // 3 s after the start) is out of the way first.
  await s.ipc.waitFor("plugin:updater|check", () => true, 20_000);
  const calls = s.ipc.calls.length;
  await press("Import CSV", null);
  assert.equal(s.ipc.calls.length, calls);

  const [no] = await press("Clear Database", false);
  assert.match(no.message, /Are you sure you want to delete ALL records\? This cannot be undone\./);
  assert.equal(await count(), total);
  const [, cleared] = await press("Clear Database", true, true);
  assert.equal(cleared.message, `Deleted ${total} records`);
  assert.equal(await count(), 0);

  const imported = join(dir, "reimport.csv");
  writeFileSync(imported, readFileSync(csvPath));
  const [, importAlert] = await press("Import CSV", imported, true);
  assert.match(importAlert.message, /^(Successfully imported \d+ records\.\n\d+ duplicates skipped\.|Import failed: .+)$/);

  // A file whose rows partly fail: what was saved or matched is reported with its counts, not as "Import failed".
  const partial = join(dir, "partial.csv");
  const lines = readFileSync(csvPath, "utf8").split(/\r?\n/);
  // The middle row holds a byte that is no UTF-8: that row is skipped for its error.
  writeFileSync(partial, Buffer.concat([
    Buffer.from([lines[0], lines[1], ""].join("\r\n")), Buffer.from([0x78, 0xff, 0x2c, 0x79, 0x0d, 0x0a]),
    Buffer.from(lines[2] + "\r\n"),
  ]));
  const [, partialAlert] = await press("Import CSV", partial, true);
  assert.equal(partialAlert.message, "Successfully imported 0 records.\n2 duplicates skipped.\n1 row skipped for errors.");
});

test("Reset to Defaults stores only the theme and stops the watch its switch turns off", async (t) => {
  await setUp(t);
  // Settings of the user's own and a running watch.
  const folder = s.folder("watched");
  for (const [key, value] of [["showDeleteButton", "true"], ["autoScanPath", folder]]) {
    assert.equal((await s.invoke("save_setting", { key, value })).ok, true);
  }
  assert.equal((await s.invoke("start_folder_watch", { path: folder, recursive: true })).ok, true);
  await openSettings();
  assert.equal((await s.invoke("get_watch_status", {})).value.is_running, true);
  const [no] = await press("Reset to Defaults", false);
  assert.match(no.message, /Are you sure you want to reset all settings to defaults\?/);
  assert.notDeepEqual(await stored(), { theme: "dark" });

  const [, done] = await press("Reset to Defaults", true, true);
  assert.equal(done.message, "Settings reset to defaults");
  assert.deepEqual(await stored(), { theme: "dark" });
  await s.page.getByText("Status: Disabled", { exact: true }).waitFor();
  assert.equal((await s.invoke("get_watch_status", {})).value.is_running, false);
  assert.equal(await control("Include subfolders").isChecked(), true);
});

test("the start-up scan announces new records in a toast that closes by its cross and by itself", async (t) => {
  await setUp(t);
  const folder = s.folder("startup");
  await reportPdfs(folder, 3, { first: 300 });
  await s.invoke("stop_folder_watch", {});
  for (const [key, value] of [["autoScanEnabled", "true"], ["autoScanPath", folder]]) {
    await s.invoke("save_setting", { key, value });
  }
  await s.open("/");
  const toast = s.page.getByText("Imported 3 new records");
  await toast.waitFor({ timeout: 30_000 });
  // The Dashboard, shown while the scan ran, counts the new records without a reload.
  const total = (await count()).toLocaleString("en-US");
  await until("the Dashboard's total", async () => (await s.page.locator('[data-figure="Total Records"]').textContent()) === total);
  await s.page.getByRole("status").getByRole("button", { name: "Close" }).click();
  await toast.waitFor({ state: "detached" });

  // One more report: the singular, gone after 8 seconds; then only duplicates: no toast.
  await reportPdfs(folder, 1, { first: 400 });
  await s.page.reload();
  const single = s.page.getByText("Imported 1 new record", { exact: true });
  await single.waitFor({ timeout: 30_000 });
  await single.waitFor({ state: "detached", timeout: 12_000 });

  s.console.clear();
  await s.page.reload();
  await s.console.waitFor("Auto-scan: No new records to import", 30_000);
  assert.equal(await s.page.getByText(/Imported \d+ new record/).count(), 0);
});

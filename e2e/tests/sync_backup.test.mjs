// Start-up sync, the sync card, the scheduled backup and the cloud-backup card against the real core and the
// fake account service: the order of the start-up steps, the sidebar's indicator, the toasts, Sync Now,
// Backup Now, delete, the schedule and restore by merge and by replace.
// time limit: 240 s
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startFakeApi } from "../fake_api.mjs";
import { reportPdfs, start } from "../harness.mjs";

const EMAIL = "sync@example.com";
const PASSWORD = "correct-horse-9";
const SEEDED = 5;

let api;
let s;

before(async () => {
  api = await startFakeApi();
  await api.addUser(EMAIL, PASSWORD);
  // The start-up update check asks the fake service too and hears "no update".
  await api.script({ method: "GET", path: "/update-check", status: 204, body: "", times: 20 });
  s = await start({ apiBase: api.base, seed: SEEDED, env: { VELNOR_UPDATE_ENDPOINT: `${api.base}/update-check` } });
});

after(async () => {
  await s?.close();
  await api?.close();
});

const indicator = (state) => s.page.locator(`[data-sync-state="${state}"]`);
const card = (name) => s.page.locator(`[data-card="${name}"]`);
const button = (name, within = s.page) => within.getByRole("button", { name, exact: true });
const control = (name) => s.page.getByRole("switch", { name, exact: true });
// A switch is pressed on its visible track (the label around the hidden checkbox).
const toggle = (name) => control(name).locator("xpath=..").click();
const toast = () => s.page.locator('[data-toast="backup"]');
const count = async () => (await s.invoke("get_record_count", {})).value;
const rows = () => card("backup").locator("[data-backup-id]");

async function until(what, check, timeout = 15_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Loads the settings page afresh and waits for both cards to finish loading.
async function openSettings() {
  await s.openApp("/settings");
  await button("Sync Now").waitFor();
  await button("Backup Now").waitFor();
}

// True when `later` was sent only after `earlier` had been answered.
const sentAfter = (earlier, later) => earlier.answeredSeq !== null && !s.ipc.sentBefore(earlier).includes(later);

test("signing in runs one sync step: with the switch off only the status is read, and the indicator turns green", async () => {
  await s.invoke("set_sync_enabled", { enabled: false });
  await s.openApp("/settings");
  await indicator("signed-out").waitFor();
  assert.equal(await indicator("signed-out").getAttribute("aria-label"), "Not signed in");

  s.ipc.clear();
  await api.clearRequests();
  await s.page.getByLabel("Email").fill(EMAIL);
  await s.page.getByLabel("Password", { exact: true }).fill(PASSWORD);
  await button("Sign In", s.page.locator('form[data-form="login"]')).click();

  const login = await s.ipc.waitFor("auth_login");
  const check = await (await s.ipc.waitFor("check_backup_status")).answered;
  const [step] = s.ipc.find("get_sync_status");
  assert.ok(step && sentAfter(await login.answered, step));
  assert.ok(sentAfter(await step.answered, check));
  await indicator("synced").waitFor();
  assert.equal(await indicator("synced").getAttribute("aria-label"), "Synced");
  assert.equal(s.ipc.find("sync_now").length, 0);
  assert.deepEqual((await api.requests()).filter((r) => r.path.startsWith("/api/sync/")), []);

  // The card shows the switch off; turning it on is stored for the next start.
  await button("Sync Now").waitFor();
  assert.equal(await control("Auto-sync on startup").isChecked(), false);
  await toggle("Auto-sync on startup");
  await s.page.getByText("Auto-sync enabled", { exact: true }).waitFor();
  assert.deepEqual(s.ipc.find("set_sync_enabled").map((c) => c.args), [{ enabled: true }]);
  assert.equal(await control("Auto-sync on startup").isChecked(), true);
  assert.equal((await s.invoke("get_sync_status", {})).value.enabled, true);
});

test("a failing start-up sync turns the indicator red and a due backup into the warning toast", async () => {
  // Due: the schedule is on and the account has no backup yet.
  await s.invoke("update_backup_schedule", { enabled: true, frequency: "daily" });
  await api.script({ method: "GET", path: "/api/sync/pull", status: 500, body: JSON.stringify({ error: "Sync store offline" }) });
  s.ipc.clear();
  await s.openApp("/");

  await indicator("error").waitFor();
  assert.equal(await indicator("error").getAttribute("aria-label"), "Sync failed");
  await toast().getByText("Backup Skipped", { exact: true }).waitFor();
  await toast().getByText("Sync must complete before backup. Please check your connection.", { exact: true }).waitFor();
  assert.equal((await s.ipc.find("check_backup_status")[0].answered).value.backup_pending, true);
  assert.equal(s.ipc.find("upload_backup").length, 0);
  assert.ok(s.console.errors().some((e) => e.startsWith("Auto-sync failed:")));

  await button("Close", toast()).click();
  await toast().waitFor({ state: "detached" });
});

test("a reload runs session check, sync status, sync and backup check in that order; the due backup is made", async () => {
  s.ipc.clear();
  await s.openApp("/");
  const upload = await s.ipc.waitFor("upload_backup");
  assert.deepEqual(upload.args, { backupType: "scheduled" });

  const [session] = s.ipc.find("auth_check_session");
  const [status] = s.ipc.find("get_sync_status");
  const [sync] = s.ipc.find("sync_now");
  const [check] = s.ipc.find("check_backup_status");
  for (const call of [session, status, sync, check]) await call.answered;
  assert.ok(sentAfter(session, status), "sync status after the session check");
  assert.ok(sentAfter(status, sync), "sync after the sync status");
  assert.ok(sentAfter(sync, check), "backup check after the sync");
  assert.ok(sentAfter(check, upload), "upload after the backup check");

  const records = await count();
  await toast().getByText("Backup Complete", { exact: true }).waitFor();
  await toast().getByText(`${records} records backed up successfully.`, { exact: true }).waitFor();
  await indicator("synced").waitFor();
  assert.equal((await upload.answered).value.record_count, records);
  await button("Close", toast()).click();
  await toast().waitFor({ state: "detached" });
});

test("Sync Now is disabled while the start-up sync runs", async () => {
  // The next pull answers an empty last page after a pause.
  const [lastPull] = (await api.requests("GET", "/api/sync/pull")).slice(-1);
  const cursor = new URLSearchParams(lastPull.query).get("cursor");
  await api.script({
    method: "GET", path: "/api/sync/pull", status: 200, delay_ms: 4000,
    body: JSON.stringify({ records: [], deleted: [], cursor, has_more: false }),
  });
  await s.openApp("/settings");
  await indicator("syncing").waitFor();
  await button("Sync Now").waitFor();
  assert.equal(await button("Sync Now").isDisabled(), true);
  await indicator("synced").waitFor({ timeout: 15_000 });
  assert.equal(await button("Sync Now").isDisabled(), false);
});

test("Sync Now pushes a record made locally, whatever the switch says", async () => {
  // With the switch off the reload's own step leaves the new record pending.
  await s.invoke("set_sync_enabled", { enabled: false });
  const [pdf] = await reportPdfs(s.folder("report"), 1, { first: 900 });
  const made = await s.invoke("process_pdf", { path: pdf });
  assert.equal(made.value.success, true);
  const record = (await s.invoke("get_record", { id: made.value.record_id })).value;
  await openSettings();
  await indicator("synced").waitFor();
  await card("sync").getByText("1 pending changes", { exact: true }).waitFor();

  await api.clearRequests();
  s.ipc.clear();
  await button("Sync Now").click();
  await card("sync").getByText("Sync completed successfully!", { exact: true }).waitFor();
  const pushes = await api.requests("POST", "/api/sync/push");
  assert.equal(pushes.length, 1);
  const pushed = JSON.parse(pushes[0].body).records;
  assert.equal(pushed.length, 1);
  const data = JSON.parse(pushed[0].record_data);
  assert.equal(data.id_number, record.id_number);
  assert.equal(data.last_name, record.last_name);

  await card("sync").getByText("Synced", { exact: true }).waitFor();
  const total = String(await count());
  assert.equal(await card("sync").locator('[data-count="synced"]').textContent(), total);
  assert.equal(await card("sync").locator('[data-count="total"]').textContent(), total);
  assert.equal(s.ipc.find("sync_now").length, 1);
  await s.invoke("set_sync_enabled", { enabled: true });
});

test("Backup Now lists the new backup first; delete asks and a no sends nothing", async () => {
  await openSettings();
  assert.equal(await rows().count(), 1);
  const scheduled = await rows().first().getAttribute("data-backup-id");
  await rows().first().getByText("Auto", { exact: true }).waitFor();

  s.ipc.clear();
  await button("Backup Now").click();
  const records = await count();
  await card("backup").getByText(`Backup created successfully! ${records} records backed up.`, { exact: true }).waitFor();
  const upload = await s.ipc.waitFor("upload_backup");
  assert.deepEqual(upload.args, { backupType: "manual" });
  const made = (await upload.answered).value;
  assert.equal(await rows().count(), 2);
  assert.equal(await rows().first().getAttribute("data-backup-id"), String(made.id));
  assert.equal(await rows().first().getByText("Auto").count(), 0);
  assert.match(await card("backup").locator("[data-latest]").textContent(), new RegExp(`${records} records \\| \\d`));
  assert.ok(sentAfter(upload, await s.ipc.waitFor("get_backup_schedule")), "schedule reloaded after the upload");

  s.dialogs.answer(false);
  await rows().first().getByRole("button", { name: "Delete backup" }).click();
  const no = await s.dialogs.next();
  assert.equal(no.type, "confirm");
  assert.equal(no.message, "Confirm Delete\n\nAre you sure you want to delete this backup?");
  assert.equal(await rows().count(), 2);

  s.dialogs.answer(true);
  await rows().first().getByRole("button", { name: "Delete backup" }).click();
  await card("backup").getByText("Backup deleted successfully", { exact: true }).waitFor();
  assert.deepEqual(s.ipc.find("delete_backup").map((c) => c.args), [{ backupId: made.id }]);
  assert.equal(await rows().count(), 1);
  assert.equal(await rows().first().getAttribute("data-backup-id"), scheduled);
  assert.deepEqual((await s.invoke("list_backups", {})).value.map((b) => String(b.id)), [scheduled]);
});

test("the schedule switch and the frequency send the schedule they show", async () => {
  await openSettings();
  const frequency = card("backup").getByLabel("Frequency:");
  assert.equal(await control("Automatic Backups").isChecked(), true);
  assert.equal(await frequency.inputValue(), "daily");
  await card("backup").getByText(/^Next backup: /).waitFor();

  s.ipc.clear();
  await toggle("Automatic Backups");
  await card("backup").getByText("Automatic backups disabled", { exact: true }).waitFor();
  assert.equal(await control("Automatic Backups").isChecked(), false);
  assert.equal(await frequency.count(), 0);
  await toggle("Automatic Backups");
  await card("backup").getByText("Automatic backups enabled", { exact: true }).waitFor();
  await frequency.selectOption("monthly");
  await card("backup").getByText("Backup frequency changed to monthly", { exact: true }).waitFor();
  assert.deepEqual(s.ipc.find("update_backup_schedule").map((c) => c.args), [
    { enabled: false, frequency: "daily" },
    { enabled: true, frequency: "daily" },
    { enabled: true, frequency: "monthly" },
  ]);
  const held = (await s.invoke("get_backup_schedule", {})).value;
  assert.deepEqual([held.enabled, held.frequency], [true, "monthly"]);

  // A schedule without a frequency is switched on as weekly.
  await api.script({
    method: "GET", path: "/api/backup/schedule", status: 200,
    body: JSON.stringify({ enabled: false, frequency: "", last_backup_at: null, next_backup_at: null, backup_pending: false }),
  });
  await button("Reload backups").click();
  await until("the reloaded schedule", async () => !(await control("Automatic Backups").isChecked()));
  s.ipc.clear();
  await toggle("Automatic Backups");
  await card("backup").getByText("Automatic backups enabled", { exact: true }).waitFor();
  assert.deepEqual(s.ipc.find("update_backup_schedule").map((c) => c.args), [{ enabled: true, frequency: "weekly" }]);
  await s.invoke("update_backup_schedule", { enabled: false, frequency: "weekly" });
});

test("restore replaces every record or merges, skipping the records already held", async () => {
  // Two backups: the scheduled one without the record made locally, and a new one with it.
  const total = await count();
  const newer = (await s.invoke("upload_backup", { backupType: "manual" })).value;
  await openSettings();
  const [older] = (await s.invoke("list_backups", {})).value.filter((b) => b.id !== newer.id);
  assert.deepEqual([older.record_count, newer.record_count], [total - 1, total]);

  const dialog = s.page.locator('[data-dialog="restore"]');
  const restore = async (backup, choice, main) => {
    s.ipc.clear();
    await button("Restore", card("backup").locator(`[data-backup-id="${backup.id}"]`)).click();
    await dialog.getByText(`${backup.record_count} records`, { exact: true }).waitFor();
    if (choice) await dialog.getByRole("button", { name: new RegExp(`^${choice}`) }).click();
    await button(main, dialog).click();
    await dialog.getByText("Restore Complete!", { exact: true }).waitFor();
    const download = await s.ipc.waitFor("download_backup");
    const restored = await s.ipc.waitFor("restore_backup");
    assert.deepEqual(download.args, { backupId: backup.id });
    assert.equal(restored.args.backupJson, (await download.answered).value);
    const lines = await dialog.locator("[data-restore-result] p").allTextContents();
    await button("Done", dialog).click();
    await dialog.waitFor({ state: "detached" });
    return { merge: restored.args.merge, lines };
  };

  const replaced = await restore(older, "Replace all data", "Replace All Data");
  assert.deepEqual(replaced, { merge: false, lines: [`${older.record_count} records restored`] });
  assert.equal(await count(), older.record_count);

  const merged = await restore(newer, null, "Merge Data");
  assert.deepEqual(merged, {
    merge: true,
    lines: [`${newer.record_count - older.record_count} records restored`, `${older.record_count} duplicates skipped`],
  });
  assert.equal(await count(), newer.record_count);
  assert.deepEqual(s.console.errors().filter((e) => !e.startsWith("Auto-sync failed:")), []);
});

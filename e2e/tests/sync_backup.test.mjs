// Start-up sync, the sync card, the scheduled backup and the cloud-backup card against the real core and the
// fake account service: the order of the start-up steps, the sidebar's indicator, the toasts, Sync Now,
// Backup Now, delete, the schedule and restore by merge and by replace. Each test has its own service, core and
// browser, set up by setUp.
// time limit: 300 s
import assert from "node:assert/strict";
import { test } from "node:test";

import { startFakeApi } from "../fake_api.mjs";
import { reportPdfs, startFor } from "../harness.mjs";

const EMAIL = "sync@example.com";
const PASSWORD = "correct-horse-9";
const SEEDED = 5;

/**
 * A fake account service with the user, a core holding SEEDED records and its page, both ended with the test.
 * The core is signed in (unless signedIn is false), its start-up switch set to `syncEnabled` and, with
 * `schedule` ("daily" ...), the account's backup schedule switched on, before any page is opened.
 */
async function setUp(t, { signedIn = true, syncEnabled, schedule } = {}) {
  const api = await startFakeApi();
  t.after(() => api.close());
  await api.addUser(EMAIL, PASSWORD);
  const s = await startFor(t, { apiBase: api.base, seed: SEEDED });
  const invoke = async (command, args = {}) => {
    const answer = await s.invoke(command, args);
    assert.equal(answer.ok, true, `${command}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  };
  if (signedIn) await invoke("auth_login", { email: EMAIL, password: PASSWORD });
  if (syncEnabled !== undefined) await invoke("set_sync_enabled", { enabled: syncEnabled });
  if (schedule) await invoke("update_backup_schedule", { enabled: true, frequency: schedule });

  const card = (name) => s.page.locator(`[data-card="${name}"]`);
  const button = (name, within = s.page) => within.getByRole("button", { name, exact: true });
  const control = (name) => s.page.getByRole("switch", { name, exact: true });
  return {
    s, api, invoke, card, button, control,
    indicator: (state) => s.page.locator(`[data-sync-state="${state}"]`),
    // A switch is pressed on its visible track (the label around the hidden checkbox).
    toggle: (name) => control(name).locator("xpath=..").click(),
    toast: () => s.page.locator('[data-toast="backup"]'),
    count: () => invoke("get_record_count"),
    rows: () => card("backup").locator("[data-backup-id]"),
    // Loads the settings page and waits for both cards to finish loading.
    async openSettings() {
      await s.openApp("/settings");
      await button("Sync Now").waitFor();
      await button("Backup Now").waitFor();
    },
    // True when `later` was sent only after `earlier` had been answered.
    sentAfter: (earlier, later) => earlier.answeredSeq !== null && !s.ipc.sentBefore(earlier).includes(later),
    // The one call of `command` sent before `call`.
    onlyBefore(call, command) {
      const calls = s.ipc.find(command, (_, c) => c.seq < call.seq);
      assert.equal(calls.length, 1, `one ${command} before ${call.command}: ${s.ipc.names().join(" ")}`);
      return calls[0];
    },
  };
}

async function until(what, check, timeout = 15_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test("signing in runs one sync step: with the switch off only the status is read, and the indicator turns green", async (t) => {
  const { s, api, button, control, indicator, toggle, sentAfter } = await setUp(t, { signedIn: false, syncEnabled: false });
  await s.openApp("/settings");
  await indicator("signed-out").waitFor();
  assert.equal(await indicator("signed-out").getAttribute("aria-label"), "Not signed in");

  s.ipc.clear();
  await api.clearRequests();
  await s.page.getByLabel("Email").fill(EMAIL);
  await s.page.getByLabel("Password", { exact: true }).fill(PASSWORD);
  await button("Sign In", s.page.locator('form[data-form="login"]')).click();

  const login = await (await s.ipc.waitFor("auth_login")).answered;
  const check = await s.ipc.waitFor("check_backup_status");
  // The card reads the status for itself too, before the step does: the step's read is the last one sent
  // between the sign-in's answer and the backup check.
  const step = s.ipc.find("get_sync_status", (_, c) => sentAfter(login, c) && c.seq < check.seq).at(-1);
  assert.ok(step, `a status read after the sign-in: ${s.ipc.names().join(" ")}`);
  assert.ok(sentAfter(await step.answered, check), "the backup check waits for the step's status read");
  await check.answered;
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

// The accessible description Chromium computes for the element `selector` names.
async function accessibleDescription(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
    const { nodes } = await cdp.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false });
    return nodes[0]?.description?.value;
  } finally {
    await cdp.detach();
  }
}

test("a failing start-up sync turns the indicator red, with the reason, and a due backup into the warning toast", async (t) => {
  // Due: the schedule is on and the account has no backup yet.
  const { s, api, button, indicator, toast } = await setUp(t, { syncEnabled: true, schedule: "daily" });
  await api.script({ method: "GET", path: "/api/sync/pull", status: 500, body: JSON.stringify({ error: "Sync store offline" }) });
  await s.openApp("/");

  await indicator("error").waitFor();
  assert.equal(await indicator("error").getAttribute("aria-label"), "Sync failed");
  // The reason is the indicator's description and tooltip: the text the sync was refused with.
  const logged = s.console.errors().find((e) => e.startsWith("Auto-sync failed: "));
  const reason = logged?.slice("Auto-sync failed: ".length);
  assert.match(reason ?? "", /Sync store offline/);
  assert.equal(await indicator("error").getAttribute("title"), `Sync failed: ${reason}`);
  assert.equal(await accessibleDescription(s.page, '[data-sync-state="error"]'), reason);
  await toast().getByText("Backup Skipped", { exact: true }).waitFor();
  await toast().getByText("Sync must complete before backup. Please check your connection.", { exact: true }).waitFor();
  const checks = s.ipc.find("check_backup_status");
  assert.equal(checks.length, 1);
  assert.equal((await checks[0].answered).value.backup_pending, true);
  assert.equal(s.ipc.find("upload_backup").length, 0);
  assert.ok(s.console.errors().some((e) => e.startsWith("Auto-sync failed:")));

  await button("Close", toast()).click();
  await toast().waitFor({ state: "detached" });
});

test("a start signed in runs session check, sync status, sync and backup check in that order; the due backup is made", async (t) => {
  const { s, button, indicator, toast, count, sentAfter, onlyBefore } = await setUp(t, { syncEnabled: true, schedule: "daily" });
  await s.openApp("/");
  const upload = await s.ipc.waitFor("upload_backup");
  assert.deepEqual(upload.args, { backupType: "scheduled" });

  const [session, status, sync, check] = ["auth_check_session", "get_sync_status", "sync_now", "check_backup_status"]
    .map((command) => onlyBefore(upload, command));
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

test("Sync Now is disabled while the start-up sync runs", async (t) => {
  const { s, button, indicator } = await setUp(t, { syncEnabled: true });
  // The start-up step's sync is held until the page has been read.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await s.page.route("**/__ipc/sync_now", async (route) => {
    await held;
    await route.continue();
  });
  await s.openApp("/settings");
  await s.ipc.waitFor("sync_now", undefined, 20_000);
  await indicator("syncing").waitFor();
  await button("Sync Now").waitFor();
  assert.equal(await button("Sync Now").isDisabled(), true);
  release();
  await indicator("synced").waitFor({ timeout: 20_000 });
  assert.equal(await button("Sync Now").isDisabled(), false);
});

test("Sync Now pushes a record made locally, whatever the switch says", async (t) => {
  // The seeded records are synced; with the switch off the start-up step leaves the new record pending.
  const { s, api, invoke, card, button, indicator, count, openSettings } = await setUp(t, { syncEnabled: false });
  await invoke("sync_now");
  const [pdf] = await reportPdfs(s.folder("report"), 1, { first: 900 });
  const made = await invoke("process_pdf", { path: pdf });
  assert.equal(made.success, true);
  const record = await invoke("get_record", { id: made.record_id });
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
});

test("Backup Now lists the new backup first; delete asks and a no sends nothing", async (t) => {
  const { s, invoke, card, button, count, rows, openSettings, sentAfter } = await setUp(t, { syncEnabled: false });
  const scheduled = String((await invoke("upload_backup", { backupType: "scheduled" })).id);
  await openSettings();
  assert.equal(await rows().count(), 1);
  assert.equal(await rows().first().getAttribute("data-backup-id"), scheduled);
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
  const reload = await s.ipc.waitFor("get_backup_schedule", (_, c) => c.seq > upload.answeredSeq);
  assert.ok(sentAfter(upload, reload), "schedule reloaded after the upload");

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
  assert.deepEqual((await invoke("list_backups")).map((b) => String(b.id)), [scheduled]);
});

test("the schedule switch and the frequency send the schedule they show", async (t) => {
  // A daily schedule with its backup made: nothing is due at the start.
  const { s, api, invoke, card, button, control, toggle, openSettings } = await setUp(t, { syncEnabled: false });
  await invoke("upload_backup", { backupType: "scheduled" });
  await invoke("update_backup_schedule", { enabled: true, frequency: "daily" });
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
  const held = await invoke("get_backup_schedule");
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
});

test("restore replaces every record or merges, skipping the records already held", async (t) => {
  // Two backups: an older one without a record made locally, and a newer one with it.
  const { s, invoke, card, button, count, openSettings } = await setUp(t, { syncEnabled: false });
  const older = await invoke("upload_backup", { backupType: "scheduled" });
  const [pdf] = await reportPdfs(s.folder("report"), 1, { first: 900 });
  assert.equal((await invoke("process_pdf", { path: pdf })).success, true);
  const newer = await invoke("upload_backup", { backupType: "manual" });
  assert.deepEqual([older.record_count, newer.record_count], [SEEDED, SEEDED + 1]);
  await openSettings();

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
  // The sync card follows the restored records without leaving the page.
  const pending = (await invoke("get_sync_status")).pending_changes;
  await card("sync").getByText(`${pending} pending changes`, { exact: true }).waitFor();

  const merged = await restore(newer, null, "Merge Data");
  assert.deepEqual(merged, {
    merge: true,
    lines: [`${newer.record_count - older.record_count} records restored`, `${older.record_count} duplicates skipped`],
  });
  assert.equal(await count(), newer.record_count);
  assert.deepEqual(s.console.errors(), []);
});

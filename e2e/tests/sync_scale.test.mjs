// Sync at a size that needs several push batches, against the real core and the fake account service: the
// card's "Syncing N of M" while a batch is out, batches of at most 1,000 records, a failed batch that keeps what
// the service took and is shown on the card and the sidebar (a retry sends only the rest, "Last sync" moves only
// when a whole sync completed), and the card following record changes made on the Settings page.
// time limit: 240 s
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { startFakeApi } from "../fake_api.mjs";
import { start } from "../harness.mjs";

const PASSWORD = "correct-horse-9";
const BATCH = 1000;
const RECORDS = 2500;

let api;
let users = 0;

before(async () => {
  api = await startFakeApi();
});

after(async () => {
  await api?.close();
});

// A session on a store of `seed` records, and a new user of the service.
async function session(seed) {
  const email = `scale${++users}@example.com`;
  await api.addUser(email, PASSWORD);
  const s = await start({ apiBase: api.base, seed });
  return { s, email };
}

const card = (s) => s.page.locator('[data-card="sync"]');
const indicator = (s, state) => s.page.locator(`[data-sync-state="${state}"]`);
const syncNowButton = (s) => card(s).getByRole("button", { name: "Sync Now", exact: true });

// The records of each push the service received since its log was last cleared, in order.
async function pushSizes() {
  return (await api.requests("POST", "/api/sync/push")).map((r) => JSON.parse(r.body).records.length);
}

async function signInOnPage(s, email) {
  await s.page.getByLabel("Email").fill(email);
  await s.page.getByLabel("Password", { exact: true }).fill(PASSWORD);
  await s.page.locator('form[data-form="login"]').getByRole("button", { name: "Sign In", exact: true }).click();
}

test("the sync at sign-in pushes in batches and the card says how far it has come", async () => {
  const { s, email } = await session(RECORDS);
  try {
    await s.openApp("/settings");
    await api.clearRequests();
    // The second batch waits at the service until released; the service then answers it as usual.
    await api.script({ method: "POST", path: "/api/sync/push", status: 0, after: 1, gate: true });
    await signInOnPage(s, email);

    const progress = card(s).locator("[data-sync-progress]");
    await progress.getByText(`Syncing ${BATCH} of ${RECORDS}`, { exact: true }).waitFor();
    await indicator(s, "syncing").waitFor();
    assert.equal(await syncNowButton(s).isDisabled(), true);
    await api.release();

    await card(s).getByText("Synced", { exact: true }).waitFor();
    await indicator(s, "synced").waitFor();
    assert.deepEqual(await pushSizes(), [BATCH, BATCH, RECORDS - 2 * BATCH]);
    assert.equal(await card(s).locator('[data-count="synced"]').textContent(), String(RECORDS));
    assert.equal((await s.invoke("get_sync_status")).value.pending_changes, 0);
    assert.deepEqual(s.console.errors(), []);
  } finally {
    await s.close();
  }
});

test("a failed sync is shown on the card and the sidebar; Sync Now sends only what is left", async () => {
  const { s, email } = await session(RECORDS);
  try {
    assert.equal((await s.invoke("auth_login", { email, password: PASSWORD })).ok, true);
    // The start-up sync fails at its first pull: nothing is taken, the card names the failure.
    await api.script({ method: "GET", path: "/api/sync/pull", status: 500, body: JSON.stringify({ error: "Sync store offline" }) });
    await s.openApp("/settings");
    await card(s).getByText("Last sync failed: Sync store offline", { exact: true }).waitFor();
    await indicator(s, "error").waitFor();
    await card(s).getByText(`${RECORDS} pending changes`, { exact: true }).waitFor();
    await card(s).getByText("Last sync: Never", { exact: true }).waitFor();

    // Sync Now: the second batch fails; the first stays taken, the time is not stamped.
    await api.clearRequests();
    await api.script({ method: "POST", path: "/api/sync/push", status: 503, after: 1, body: JSON.stringify({ error: "Maintenance" }) });
    await syncNowButton(s).click();
    await card(s).getByText("Last sync failed: Maintenance", { exact: true }).waitFor();
    await card(s).getByText(`${RECORDS - BATCH} pending changes`, { exact: true }).waitFor();
    await indicator(s, "error").waitFor();
    assert.deepEqual(await pushSizes(), [BATCH, BATCH]);
    assert.equal((await s.invoke("get_sync_status")).value.last_sync_time, null);
    assert.equal(await card(s).getByText("Last sync: Never", { exact: true }).count(), 1);

    // Sync Now again sends only the records left; card and sidebar follow.
    await api.clearRequests();
    await syncNowButton(s).click();
    await card(s).getByText("Sync completed successfully!", { exact: true }).waitFor();
    await card(s).getByText("Synced", { exact: true }).waitFor();
    await indicator(s, "synced").waitFor();
    assert.deepEqual(await pushSizes(), [BATCH, RECORDS - 2 * BATCH]);
    assert.equal(await card(s).getByText(/^Last sync failed/).count(), 0);
    await card(s).getByText("Last sync: Just now", { exact: true }).waitFor();
    assert.notEqual((await s.invoke("get_sync_status")).value.last_sync_time, null);
    // Every sync went through the provider: the start-up one and the two presses.
    assert.equal(s.ipc.find("sync_now").length, 3);
  } finally {
    await s.close();
  }
});

test("the card follows a CSV import and a clearing made on the Settings page", async () => {
  const { s, email } = await session(30);
  try {
    const csv = join(s.folder("csv"), "records.csv");
    assert.equal((await s.invoke("export_records_csv", { recordIds: null, path: csv })).ok, true);
    assert.equal((await s.invoke("auth_login", { email, password: PASSWORD })).ok, true);
    await s.openApp("/settings");
    await card(s).getByText("Synced", { exact: true }).waitFor();
    assert.equal(await card(s).locator('[data-count="synced"]').textContent(), "30");

    s.dialogs.answer(true, true);
    await s.page.getByRole("button", { name: "Clear Database", exact: true }).click();
    await card(s).locator('[data-count="total"]').getByText("0", { exact: true }).waitFor();
    assert.equal(await card(s).locator('[data-count="synced"]').textContent(), "0");

    s.dialogs.answer(csv, true);
    await s.page.getByRole("button", { name: "Import CSV", exact: true }).click();
    await s.dialogs.waitFor(4);
    const imported = Number(/Successfully imported (\d+) records/.exec(s.dialogs.seen[3].message)?.[1]);
    assert.ok(imported > 0, s.dialogs.seen[3].message);
    await card(s).getByText(`${imported} pending changes`, { exact: true }).waitFor();
    assert.equal(await card(s).locator('[data-count="total"]').textContent(), String(imported));
    assert.deepEqual(s.console.errors(), []);
  } finally {
    await s.close();
  }
});

// The account's state where it used to go wrong: signing in on a machine without a keyring (the session kept
// for the run, said on the card), Reset to Defaults (named in its question, every card signed out at once),
// and the sync card following the start-up sync while it is shown.
// time limit: 240 s
import assert from "node:assert/strict";
import { test } from "node:test";

import { startFakeApi } from "../fake_api.mjs";
import { startFor } from "../harness.mjs";

const EMAIL = "state@example.com";
const PASSWORD = "correct-horse-9";

// A fake account service with the user and a core (started with `options`) using it, both ended with the test.
async function setUp(t, options = {}) {
  const api = await startFakeApi();
  t.after(() => api.close());
  await api.addUser(EMAIL, PASSWORD);
  return startFor(t, { apiBase: api.base, ...options });
}

const card = (s, name) => s.page.locator(`[data-card="${name}"]`);

async function signIn(s) {
  await card(s, "account").getByLabel("Email").fill(EMAIL);
  await card(s, "account").getByLabel("Password", { exact: true }).fill(PASSWORD);
  s.ipc.clear();
  await card(s, "account").locator('form[data-form="login"] button[type=submit]').click();
  await card(s, "account").getByText("Manage your account").waitFor();
  // The sign-in's sync step and backup check end first.
  await (await s.ipc.waitFor("check_backup_status", undefined, 20_000)).answered;
}

test("without a keyring the start is simply signed out, and a sign-in lasts for the session, said on the card", async (t) => {
  // The Secret Service backend, with a session bus that nobody answers on.
  const s = await setUp(t, { credentialStore: "keyring", env: { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/velnor-bus" } });
  await s.openApp("/settings");
  const check = await (await s.ipc.waitFor("auth_check_session", undefined, 20_000)).answered;
  assert.deepEqual([check.ok, check.value], [true, null]);
  await card(s, "account").getByLabel("Email").waitFor();
  assert.equal(await card(s, "account").locator('[data-banner="error"]').count(), 0);

  await signIn(s);
  await card(s, "account")
    .getByText("Signed in for this session only: no keyring is available on this machine", { exact: true })
    .waitFor();
  assert.equal((await s.invoke("auth_session_storage")).value, "memory");
  assert.equal((await s.invoke("get_setting", { key: "auth_access_token" })).value, null);
  assert.deepEqual(s.console.errors(), []);
});

test("Reset to Defaults names what it removes; the account card, the sync card and the indicator are signed out at once", async (t) => {
  const s = await setUp(t);
  await s.invoke("save_setting", { key: "pdfEditor_stamps", value: "[]" });
  await s.openApp("/settings");
  await card(s, "account").getByLabel("Email").waitFor();
  await signIn(s);
  assert.equal(await card(s, "account").getByText(/session only/).count(), 0);
  await card(s, "sync").getByRole("button", { name: "Sync Now" }).waitFor();
  await s.page.locator('[data-sync-state="signed-out"]').waitFor({ state: "detached" });

  const seen = s.dialogs.seen.length;
  s.dialogs.answer(true, true);
  s.ipc.clear();
  await s.page.getByRole("button", { name: "Reset to Defaults", exact: true }).click();
  await s.dialogs.waitFor(seen + 2);
  const [question, done] = s.dialogs.seen.slice(seen);
  assert.match(question.message, /Are you sure you want to reset all settings to defaults\?/);
  for (const part of ["every setting", "saved stamps and signatures", "signs you out"]) {
    assert.ok(question.message.includes(part), `the question names ${part}: ${question.message}`);
  }
  assert.equal(done.message, "Settings reset to defaults");

  await card(s, "account").getByLabel("Email").waitFor();
  assert.equal(await card(s, "sync").getByRole("button", { name: "Sync Now" }).count(), 0);
  await s.page.locator('[data-sync-state="signed-out"]').waitFor();
  // No command was needed to learn it, and the core agrees.
  assert.deepEqual(s.ipc.names().filter((n) => n.startsWith("auth_")), []);
  assert.equal((await s.invoke("auth_check_session")).value, null);
  assert.equal((await s.invoke("get_setting", { key: "pdfEditor_stamps" })).value, null);
});

test("the sync card shows the start-up sync's result once it ends, without reopening the page", async (t) => {
  const s = await setUp(t, { seed: 4 });
  assert.equal((await s.invoke("auth_login", { email: EMAIL, password: PASSWORD })).ok, true);
  // The start-up sync is held until the card has shown the status from before it.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await s.page.route("**/__ipc/sync_now", async (route) => {
    await held;
    await route.continue();
  });
  await s.openApp("/settings");
  await s.ipc.waitFor("sync_now", undefined, 20_000);
  const sync = card(s, "sync");
  await sync.getByText("4 pending changes", { exact: true }).waitFor();
  await sync.getByText("Last sync: Never", { exact: true }).waitFor();

  release();
  await sync.getByText("Synced", { exact: true }).waitFor();
  await sync.getByText("Last sync: Just now", { exact: true }).waitFor();
  assert.equal(s.ipc.find("get_sync_status").length, 2); // the step's own read and the card's: no reload
});

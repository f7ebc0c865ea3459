// A store left by the previous version, opened by the real core in a real browser: while the core upgrades it
// the page shows the upgrade screen (the theme is read at once, no store command is sent), then the Dashboard
// with the store's records. The core holds the upgrade while a file named by VELNOR_UPGRADE_HOLD exists, so the
// screen can be looked at.
// time limit: 120 s
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { start } from "../harness.mjs";

const RECORDS = 240;
let s;
let holdDir;
let hold;

before(async () => {
  holdDir = mkdtempSync(join(tmpdir(), "velnor-e2e-hold-"));
  hold = join(holdDir, "hold");
  writeFileSync(hold, "held");
  s = await start({ seed: RECORDS, previousSchema: true, env: { VELNOR_UPGRADE_HOLD: hold } });
});

after(async () => {
  await s?.close();
  rmSync(holdDir, { recursive: true, force: true });
});

test("an older store shows the upgrade screen while it is upgraded, then the Dashboard", async () => {
  const { page } = s;
  await s.open("/");
  const screen = page.getByRole("status");
  await screen.getByText("Updating the database (one time)…").waitFor();
  await screen.getByRole("progressbar").waitFor();

  // The theme and the status answered while the upgrade runs; nothing that needs the store was sent.
  const theme = await (await s.ipc.waitFor("get_setting", (a) => a.key === "theme")).answered;
  assert.deepEqual([theme.ok, theme.value], [true, null]);
  const status = await (await s.ipc.waitFor("get_database_status")).answered;
  assert.equal(status.ok, true);
  assert.equal(status.value.upgrading, true);
  assert.deepEqual([...new Set(s.ipc.names())].sort(), ["get_database_status", "get_setting"]);
  assert.equal(await page.getByRole("navigation").count(), 0);

  rmSync(hold);
  await page.getByRole("navigation").waitFor();
  await page.waitForFunction(
    (n) => document.querySelector('[data-figure="Total Records"]')?.textContent === n,
    String(RECORDS),
  );
  assert.equal(await page.getByText("Updating the database (one time)…").count(), 0);
  const done = await s.invoke("get_database_status", {});
  assert.equal(done.value.upgrading, false);
  assert.equal(done.value.done, done.value.total);
  assert.ok(done.value.total > 0);
  // The search index was filled from the stored rows: a stored name is found through it.
  const first = await s.invoke("get_records", { page: 1, pageSize: 1, search: null });
  const name = first.value.records[0].last_name;
  const found = await s.invoke("get_records", { page: 1, pageSize: 500, search: name });
  assert.equal(found.ok, true);
  assert.ok(found.value.total > 0);
  assert.ok(found.value.records.every((r) => [r.id_number, r.last_name, r.first_name, r.company, r.location,
    r.respirator, r.manufacturer, r.model].some((v) => v.toLowerCase().includes(name.toLowerCase()))));
  assert.deepEqual(s.console.errors(), []);
});

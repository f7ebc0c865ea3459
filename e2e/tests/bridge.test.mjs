// Calls from the page in a real browser reach the core and answer with their value or their one error text;
// the page is served with its security policy and keeps the run's token across routes and reloads.
// time limit: 90 s
import assert from "node:assert/strict";
import { test } from "node:test";

import { startFor } from "../harness.mjs";

// The current test's session: its own core and browser with the app open (setUp), ended with the test, whose
// page wrote no error to the console by the test's end.
let s;

async function setUp(t) {
  s = await startFor(t);
  await s.openApp("/");
}

test("a call is rejected with its one error text", async (t) => {
  await setUp(t);
  const cases = [
    ["no_such_command", {}, "Command no_such_command not found"],
    ["get_record", { id: "7" }, 'invalid args `id` for command `get_record`: invalid type: string "7", expected i64'],
    ["get_record", {}, "invalid args `id` for command `get_record`: command get_record missing required key id"],
  ];
  for (const [command, args, text] of cases) {
    assert.deepEqual(await s.callFromPage(command, args), { ok: false, status: 400, value: text }, command);
  }
  assert.deepEqual(s.console.errors(), []);
});

test("a setting saved from the page reads back after a route change and a reload; the token leaves the address", async (t) => {
  await setUp(t);
  const { page, origin } = s;
  assert.deepEqual(await s.callFromPage("save_setting", { key: "pageProbe", value: "ünïcode" }), { ok: true, status: 200, value: null });
  assert.equal(new URL(page.url()).searchParams.get("token"), null);
  await page.goto(origin + "/database");
  await page.reload();
  await page.getByRole("navigation").waitFor();
  assert.deepEqual(await s.callFromPage("get_setting", { key: "pageProbe" }), { ok: true, status: 200, value: "ünïcode" });
  assert.deepEqual(s.console.errors(), []);
});

test("a call without the token, or with another one, is refused", async (t) => {
  await setUp(t);
  const statuses = await s.page.evaluate(async () =>
    Promise.all(
      [{}, { "X-Velnor-Token": "0".repeat(64) }].map(async (extra) => {
        const r = await fetch("/__ipc/get_record_count", {
          method: "POST",
          headers: { "Content-Type": "application/json", ...extra },
          body: "{}",
        });
        return [r.status, await r.text()];
      }),
    ),
  );
  assert.deepEqual(statuses, [[403, ""], [403, ""]]);
  assert.deepEqual(s.console.errors(), []);
});

test("every page is served with its security policy", async (t) => {
  await setUp(t);
  const response = await s.page.goto(s.origin + "/import");
  assert.equal(response.status(), 200);
  assert.match(response.headers()["content-security-policy"], /^default-src 'self'; script-src 'self';/);
  assert.equal(response.headers()["content-type"], "text/html");
  await s.page.getByRole("navigation").waitFor();
  assert.deepEqual(s.console.errors(), []);
});

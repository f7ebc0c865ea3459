// Through the page in a real browser: calls reach the core and answer with their value or their one error text.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { start } from "../harness.mjs";

let session;

before(async () => {
  session = await start();
  await session.page.goto(session.address);
  await session.page.getByRole("heading", { name: "Velnor" }).waitFor();
});

after(async () => {
  await session?.close();
});

// Calls a command from inside the page the way its bridge does: POST /__ipc/<name> with the run's token, which
// the bridge keeps in the tab's session storage.
async function invokeThroughPage(name, args) {
  return session.page.evaluate(
    async ([command, body]) => {
      const token = sessionStorage.getItem("velnor.ipcToken");
      const r = await fetch("/__ipc/" + encodeURIComponent(command), {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Velnor-Token": token },
        body,
      });
      const answer = await r.json();
      return { ok: r.ok, text: r.ok || typeof answer !== "string" ? JSON.stringify(answer) : answer };
    },
    [name, args],
  );
}

test("an unknown command is rejected with its name", async () => {
  const r = await invokeThroughPage("no_such_command", "{}");
  assert.deepEqual(r, { ok: false, text: "Command no_such_command not found" });
});

test("an ill-typed argument is rejected before the command runs", async () => {
  const r = await invokeThroughPage("get_record", '{"id":"7"}');
  assert.deepEqual(r, {
    ok: false,
    text: 'invalid args `id` for command `get_record`: invalid type: string "7", expected i64',
  });
});

test("a setting saved through the page reads back, also after a reload and on another route", async () => {
  const { page, origin } = session;
  assert.deepEqual(await invokeThroughPage("save_setting", '{"key":"theme","value":"dark"}'), { ok: true, text: "null" });

  // The token has left the address bar and lives on in the tab's session storage.
  assert.equal(new URL(page.url()).searchParams.get("token"), null);
  await page.goto(origin + "/database");
  await page.getByRole("heading", { name: "Velnor" }).waitFor();
  await page.reload();
  await page.getByRole("heading", { name: "Velnor" }).waitFor();
  assert.deepEqual(await invokeThroughPage("get_setting", '{"key":"theme"}'), { ok: true, text: '"dark"' });
});

test("a call without the token is refused", async () => {
  const status = await session.page.evaluate(async () => {
    const r = await fetch("/__ipc/get_record_count", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    return [r.status, await r.text()];
  });
  assert.deepEqual(status, [403, ""]);
});

test("the page is served with its security policy", async () => {
  const response = await session.page.goto(session.origin + "/import");
  assert.equal(response.status(), 200);
  assert.match(response.headers()["content-security-policy"], /^default-src 'self'; script-src 'self';/);
  assert.equal(response.headers()["content-type"], "text/html");
});

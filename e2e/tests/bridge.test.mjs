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

async function invokeThroughPage(name, args) {
  const { page } = session;
  await page.getByTestId("command-name").fill(name);
  await page.getByTestId("command-args").fill(args);
  const before = await page.getByTestId("command-result").textContent();
  await page.getByTestId("command-run").click();
  const result = page.getByTestId("command-result");
  await page.waitForFunction(
    ([el, previous]) => el.textContent !== previous && el.textContent !== "",
    [await result.elementHandle(), before],
  );
  return { ok: (await result.getAttribute("data-ok")) === "true", text: await result.textContent() };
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
  await page.getByTestId("setting-key").fill("theme");
  await page.getByTestId("setting-value").fill("dark");
  await page.getByTestId("setting-save").click();
  await page.waitForFunction(() => document.querySelector('[data-testid="setting-result"]')?.textContent === "null");
  assert.equal(await page.getByTestId("setting-result").getAttribute("data-ok"), "true");

  // The token has left the address bar and lives on in the tab's session storage.
  assert.equal(new URL(page.url()).searchParams.get("token"), null);
  await page.goto(origin + "/database");
  await page.getByRole("heading", { name: "Velnor" }).waitFor();
  await page.reload();
  await page.getByTestId("setting-key").fill("theme");
  await page.getByTestId("setting-value").fill("");
  await page.getByTestId("setting-read").click();
  await page.waitForFunction(() => document.querySelector('[data-testid="setting-result"]')?.textContent === '"dark"');
  assert.equal(await page.getByTestId("setting-result").getAttribute("data-ok"), "true");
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

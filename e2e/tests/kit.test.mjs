// The browser-test kit itself, against the real core and browser: a seeded store, the chosen time zone and
// language, the call observer, console capture and the dialog queue.
// time limit: 90 s
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { start } from "../harness.mjs";

let s;

before(async () => {
  s = await start({ seed: 250, timezone: "America/Chicago", locale: "en-US" });
  await s.open("/");
});

after(async () => {
  await s?.close();
});

test("the core starts on the seeded store; the browser has the chosen time zone and language", async () => {
  assert.deepEqual(await s.invoke("get_record_count"), { ok: true, status: 200, value: 250 });
  const env = await s.page.evaluate(() => ({
    zone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    language: navigator.language,
    grouped: (1234567).toLocaleString(),
  }));
  assert.deepEqual(env, { zone: "America/Chicago", language: "en-US", grouped: "1,234,567" });
});

test("the observer records each call with its arguments and its answer, in order", async () => {
  // The pages' own start-up calls first (the update check comes 3 s after start), so only the probe's calls
  // are recorded.
  for (const command of ["get_statistics", "get_analytics", "load_settings", "auth_check_session", "plugin:updater|check"]) {
    await s.ipc.waitFor(command, () => true, 30_000);
  }
  await s.page.waitForLoadState("networkidle");
  s.ipc.clear();
  await s.callFromPage("save_setting", { key: "kitProbe", value: "ä1" });
  await s.callFromPage("get_setting", { key: "kitProbe" });
  await s.callFromPage("get_record", { id: "7" });
  const [saved, read, refused] = await Promise.all(s.ipc.calls.map((c) => c.answered));
  assert.deepEqual(s.ipc.names(), ["save_setting", "get_setting", "get_record"]);
  assert.deepEqual(saved.args, { key: "kitProbe", value: "ä1" });
  assert.deepEqual([read.ok, read.value], [true, "ä1"]);
  assert.deepEqual([refused.status, refused.ok], [400, false]);
  assert.match(refused.value, /^invalid args `id` for command `get_record`/);
  assert.ok(saved.seq < saved.answeredSeq && saved.answeredSeq < read.seq, "sent one after the other");
  assert.deepEqual(s.ipc.sentBefore(read).map((c) => c.command), ["save_setting"]);
  const waited = await s.ipc.waitFor("get_setting", (a) => a.key === "kitProbe");
  assert.equal(waited, read);
  // Calls made straight from the test are not the page's.
  await s.invoke("get_record_count");
  assert.equal(s.ipc.calls.length, 3);
});

test("console lines and uncaught errors are captured", async () => {
  s.console.clear();
  await s.page.evaluate(() => {
    console.log("hello", 1);
    console.error("Failed to load theme:", "boom");
    console.error("Failed to load resource: the server responded with a status of 400 (Bad Request)");
    setTimeout(() => {
      throw new Error("uncaught one");
    });
  });
  await s.console.waitFor("uncaught one");
  assert.deepEqual(s.console.messages.slice(0, 2), [
    { type: "log", text: "hello 1" },
    { type: "error", text: "Failed to load theme: boom" },
  ]);
  assert.deepEqual(s.console.errors(), ["Failed to load theme: boom", "uncaught one"]);
});

test("dialogs take their answers from the queue in order; with none left, prompt and confirm are cancelled", async () => {
  s.dialogs.answer("/tmp/a.pdf\n/tmp/b.pdf", true, false);
  const answers = await s.page.evaluate(() => [
    prompt("Open PDF", "x"),
    confirm("Delete?"),
    confirm("Really?"),
    alert("Done") ?? "closed",
    prompt("Again?"),
    confirm("Sure?"),
  ]);
  assert.deepEqual(answers, ["/tmp/a.pdf\n/tmp/b.pdf", true, false, "closed", null, false]);
  assert.deepEqual(
    s.dialogs.seen.map((d) => [d.type, d.message, d.answer]),
    [
      ["prompt", "Open PDF", "/tmp/a.pdf\n/tmp/b.pdf"],
      ["confirm", "Delete?", true],
      ["confirm", "Really?", false],
      ["alert", "Done", true],
      ["prompt", "Again?", null],
      ["confirm", "Sure?", null],
    ],
  );
  assert.equal(s.dialogs.seen[0].defaultValue, "x");
  assert.equal((await s.dialogs.next()).message, "Open PDF");
  assert.equal(s.dialogs.pending, 0);
});

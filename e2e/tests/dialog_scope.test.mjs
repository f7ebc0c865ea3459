// The loopback host's dialogs are the browser's own: a path typed into the prompt becomes a pick that the
// core adds to the file-system scope, so that file (and no other) can then be read through the page.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { start } from "../harness.mjs";

let session;
let folder;

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "velnor-e2e-files-"));
  session = await start();
  await session.page.goto(session.address);
  await session.page.getByRole("heading", { name: "Velnor" }).waitFor();
});

after(async () => {
  await session?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

async function invokeThroughPage(name, args, answerDialog) {
  const { page } = session;
  await page.getByTestId("command-name").fill(name);
  await page.getByTestId("command-args").fill(JSON.stringify(args));
  const result = page.getByTestId("command-result");
  const before = await result.textContent();
  const prompts = [];
  const onDialog = async (dialog) => {
    prompts.push({ type: dialog.type(), message: dialog.message() });
    await answerDialog(dialog);
  };
  if (answerDialog) page.on("dialog", onDialog);
  await page.getByTestId("command-run").click();
  await page.waitForFunction(
    ([el, previous]) => el.textContent !== previous && el.textContent !== "",
    [await result.elementHandle(), before],
  );
  if (answerDialog) page.off("dialog", onDialog);
  return { ok: (await result.getAttribute("data-ok")) === "true", text: await result.textContent(), prompts };
}

// The page shows a byte answer as JSON of its indexed values.
function bytesShown(text) {
  return Buffer.from(Object.values(JSON.parse(text))).toString("utf8");
}

test("a path answered in the prompt can be read; a path never picked is refused", async () => {
  const picked = join(folder, "picked.pdf");
  const other = join(folder, "other.pdf");
  writeFileSync(picked, "%PDF-picked");
  writeFileSync(other, "%PDF-other");

  // Before any pick, the file is out of reach.
  const early = await invokeThroughPage("plugin:fs|read_file", { path: picked });
  assert.deepEqual([early.ok, early.text], [false, `forbidden path: ${picked}`]);

  const open = await invokeThroughPage(
    "plugin:dialog|open",
    { options: { title: "Open PDF", filters: [{ name: "PDF Files", extensions: ["pdf"] }] } },
    (dialog) => dialog.accept(picked),
  );
  assert.deepEqual(open.prompts, [{ type: "prompt", message: "Open PDF" }]);
  assert.deepEqual([open.ok, open.text], [true, JSON.stringify(picked)]);

  const read = await invokeThroughPage("plugin:fs|read_file", { path: picked });
  assert.equal(read.ok, true);
  assert.equal(bytesShown(read.text), "%PDF-picked");

  const refused = await invokeThroughPage("plugin:fs|read_file", { path: other });
  assert.deepEqual([refused.ok, refused.text], [false, `forbidden path: ${other}`]);
});

test("a cancelled prompt answers null and widens nothing", async () => {
  const file = join(folder, "cancelled.pdf");
  writeFileSync(file, "x");
  const open = await invokeThroughPage("plugin:dialog|open", { options: {} }, (dialog) => dialog.dismiss());
  assert.deepEqual([open.ok, open.text], [true, "null"]);
  const read = await invokeThroughPage("plugin:fs|read_file", { path: file });
  assert.deepEqual([read.ok, read.text], [false, `forbidden path: ${file}`]);
});

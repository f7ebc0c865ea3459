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

// Calls a command from inside the page as its bridge does in the loopback host: a dialog is asked with the
// browser's prompt and the typed path goes to the core as `picked`; everything else is a POST of the
// arguments to /__ipc/<name> with the run's token (kept in the tab's session storage).
async function invokeThroughPage(name, args, answerDialog) {
  const { page } = session;
  const prompts = [];
  const onDialog = async (dialog) => {
    prompts.push({ type: dialog.type(), message: dialog.message() });
    await answerDialog(dialog);
  };
  if (answerDialog) page.on("dialog", onDialog);
  const result = await page.evaluate(
    async ([command, args]) => {
      if (command === "plugin:dialog|open") {
        const o = args.options ?? {};
        const path = window.prompt(o.title ?? (o.directory ? "Path of the folder" : "Path of the file"), o.defaultPath ?? "");
        if (path === null || path.trim() === "") return { ok: true, text: "null" };
        args = { ...args, picked: o.multiple ? [path.trim()] : path.trim() };
      }
      const token = sessionStorage.getItem("velnor.ipcToken");
      const r = await fetch("/__ipc/" + encodeURIComponent(command), {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Velnor-Token": token },
        body: JSON.stringify(args),
      });
      if ((r.headers.get("Content-Type") ?? "").startsWith("application/octet-stream")) {
        return { ok: r.ok, text: JSON.stringify({ ...new Uint8Array(await r.arrayBuffer()) }) };
      }
      const answer = await r.json();
      return { ok: r.ok, text: r.ok || typeof answer !== "string" ? JSON.stringify(answer) : answer };
    },
    [name, args],
  );
  if (answerDialog) page.off("dialog", onDialog);
  return { ...result, prompts };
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

// Picks widen the file-system scope in the loopback host: the bridge answers a dialog with the browser's prompt
// and reports the typed path(s) to the core as `picked` (its unit tests cover the prompt); the core then lets
// the page read exactly those files, and a folder pick the files inside it.
// time limit: 90 s
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { start } from "../harness.mjs";

let s;
let folder;

before(async () => {
  s = await start();
  folder = s.folder("picks");
  await s.openApp("/");
});

after(async () => {
  await s?.close();
});

function file(name) {
  const path = join(folder, name);
  writeFileSync(path, `%PDF-${name}`);
  return path;
}

const read = (path) => s.callFromPage("plugin:fs|read_file", { path });
const refused = (path) => ({ ok: false, status: 400, value: `forbidden path: ${path}` });
const content = (name) => ({ ok: true, status: 200, value: `%PDF-${name}` });

test("a picked file can be read and no other; the dialog answers the pick", async () => {
  const picked = file("picked.pdf");
  const other = file("other.pdf");
  assert.deepEqual(await read(picked), refused(picked));
  const open = await s.callFromPage("plugin:dialog|open", {
    options: { title: "Open PDF", filters: [{ name: "PDF Files", extensions: ["pdf"] }] },
    picked,
  });
  assert.deepEqual(open, { ok: true, status: 200, value: picked });
  assert.deepEqual(await read(picked), content("picked.pdf"));
  assert.deepEqual(await read(other), refused(other));
});

test("a multiple-file pick answers every path and widens the scope by each", async () => {
  const [a, b, c] = ["multi-a.pdf", "multi-b.pdf", "multi-c.pdf"].map(file);
  const open = await s.callFromPage("plugin:dialog|open", { options: { multiple: true }, picked: [a, b] });
  assert.deepEqual(open, { ok: true, status: 200, value: [a, b] });
  assert.deepEqual(await read(a), content("multi-a.pdf"));
  assert.deepEqual(await read(b), content("multi-b.pdf"));
  assert.deepEqual(await read(c), refused(c));
});

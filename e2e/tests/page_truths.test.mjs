// What the pages say is what happened, against the real core and the fake account service: the loopback
// host's save prompt asks before replacing a file, a caught rejection shows the core's own text, the Updates
// card says it is checking until a check answers, a failed editor save takes back the last "Saved to …",
// Clear Database counts what the pages showed, Reset to Defaults stops the folder watch, the window itself
// never scrolls, the heatmap scrolls from the keyboard, and a long text box is saved cut off as the editor
// shows it.
// time limit: 420 s
import assert from "node:assert/strict";
import { copyFileSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { AxeBuilder } from "@axe-core/playwright";

import { startFakeApi } from "../fake_api.mjs";
import { reportPdfs, start } from "../harness.mjs";
import { openInEditor, overlayPercent, pdfText, rasterise, turnedPdf } from "../pdf_editor_kit.mjs";

const EMAIL = "truths@example.com";
const PASSWORD = "correct-horse-9";
const SEEDED = 30;

// An update server that holds every request until released, then answers "no update" (204).
function heldUpdateServer() {
  const held = [];
  const waiters = [];
  let released = false;
  const http = createServer((req, res) => {
    req.resume();
    if (released) {
      res.writeHead(204);
      return res.end();
    }
    held.push(res);
    for (const w of waiters.splice(0)) w();
  });
  return {
    listen: () => new Promise((resolve) => http.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${http.address().port}/check`))),
    async reached() {
      if (held.length === 0) await new Promise((resolve) => waiters.push(resolve));
    },
    release() {
      released = true;
      for (const res of held.splice(0)) {
        res.writeHead(204);
        res.end();
      }
    },
    close: () => new Promise((resolve) => {
      http.closeAllConnections();
      http.close(() => resolve());
    }),
  };
}

let api;
let updates;
let s;
let folder;
let seeded;

before(async () => {
  api = await startFakeApi();
  await api.addUser(EMAIL, PASSWORD);
  updates = heldUpdateServer();
  const endpoint = await updates.listen();
  s = await start({ apiBase: api.base, seed: SEEDED, env: { VELNOR_UPDATE_ENDPOINT: endpoint } });
  folder = s.folder("files");
  // The seeded records as a backup document, for a test that needs records after another has cleared them.
  await signIn();
  const backup = (await s.invoke("upload_backup", { backupType: "manual" })).value;
  seeded = (await s.invoke("download_backup", { backupId: backup.id })).value;
});

after(async () => {
  updates?.release();
  await s?.close();
  await updates?.close();
  await api?.close();
});

const button = (name, within = s.page) => within.getByRole("button", { name, exact: true });

// The dialog after the first `seen` ones.
async function dialogAt(seen) {
  await s.dialogs.waitFor(seen + 1);
  return s.dialogs.seen[seen];
}

// Every call the page has sent so far, answered.
async function settled() {
  await Promise.all(s.ipc.calls.map((c) => c.answered));
}

async function openSettings() {
  await s.openApp("/settings");
  await s.page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
}

async function signIn() {
  assert.equal((await s.invoke("auth_login", { email: EMAIL, password: PASSWORD })).ok, true);
}

// A text box added through "Add Text Box" with `content` typed into it; answers its locator.
async function addText(content) {
  const page = s.page;
  await button("Add Text Box").click();
  const box = page.locator("[data-overlay-id]").filter({ hasText: "Double-click to edit" });
  const id = await box.getAttribute("data-overlay-id");
  const placed = page.locator(`[data-overlay-id="${id}"]`);
  await placed.dblclick();
  await placed.locator("input").fill(content);
  await placed.locator("input").press("Enter");
  await placed.locator("input").waitFor({ state: "detached" });
  return placed;
}

// Saves to `target` (a new file) through the Save button and waits for the write.
async function saveAs(target) {
  s.ipc.clear();
  s.dialogs.answer(target);
  await button("Save").click();
  const write = await (await s.ipc.waitFor("plugin:fs|write_file")).answered;
  assert.equal(write.ok, true, `write failed: ${write.value}`);
}

const saveEnabled = () =>
  s.page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Save" && !b.disabled));

// The seeded records are in the store (imported again when a test before has cleared them).
async function withRecords() {
  if ((await s.invoke("get_record_count", {})).value > 0) return;
  assert.equal((await s.invoke("restore_backup", { backupJson: seeded, merge: false })).ok, true);
  assert.equal((await s.invoke("get_record_count", {})).value, SEEDED);
}

// Opens `path` in a freshly loaded editor (whatever an earlier test left unsaved is dropped).
async function freshEditor(path) {
  await s.open("/pdf-editor");
  await s.page.getByText("No PDF loaded").waitFor();
  await openInEditor(s, path);
}

// A one-page blank PDF of 612 x 792 points (only its outline is drawn) under a new name.
function blankPdf(name) {
  const path = join(folder, name);
  writeFileSync(path, turnedPdf());
  return path;
}

test("the Updates card says it is checking until the first check has answered", async () => {
  await openSettings();
  const status = s.page.getByTestId("update-status");
  await updates.reached();
  assert.equal((await status.textContent()).trim(), "Checking for updates…");
  updates.release();
  await status.getByText("You're up to date", { exact: true }).waitFor();
});

test("a save over an existing file asks first; without a yes nothing is written", async () => {
  await withRecords();
  const kept = join(folder, "keep.csv");
  writeFileSync(kept, "precious");
  await openSettings();
  s.ipc.clear();
  const seen = s.dialogs.seen.length;
  s.dialogs.answer(kept, null);
  await button("Export CSV").click();
  const question = await dialogAt(seen + 1);
  assert.deepEqual([question.type, question.message], ["confirm", "keep.csv already exists. Replace it?"]);

  // The second time the answer is yes: one export, to that file.
  s.dialogs.answer(kept, true);
  await button("Export CSV").click();
  const done = await dialogAt(seen + 4);
  assert.equal(done.message, `Successfully exported ${SEEDED} records to CSV`);
  assert.deepEqual(s.ipc.find("export_records_csv").map((c) => c.args.path), [kept]);
  assert.notEqual(readFileSync(kept, "utf8"), "precious");

  // The editor's Save, which offers the opened file itself: declined, the file keeps its bytes.
  const original = blankPdf("original.pdf");
  const bytes = readFileSync(original);
  await freshEditor(original);
  await addText("Over the original");
  s.ipc.clear();
  const before = s.dialogs.seen.length;
  s.dialogs.answer(original, null);
  await button("Save").click();
  const ask = await dialogAt(before + 1);
  assert.deepEqual([ask.type, ask.message], ["confirm", "original.pdf already exists. Replace it?"]);
  await saveEnabled();
  await settled();
  assert.deepEqual(s.ipc.find("plugin:fs|write_file"), []);
  assert.deepEqual(readFileSync(original), bytes);
  await s.page.getByText("*", { exact: true }).waitFor();
});

test("a failed editor save takes back the last save's \"Saved to …\"", async () => {
  const source = blankPdf("notice.pdf");
  await freshEditor(source);
  await addText("First");
  const target = join(folder, "notice-saved.pdf");
  await saveAs(target);
  const notice = s.page.getByRole("status").getByText(`Saved to ${target}`, { exact: true });
  await notice.waitFor();

  const blocker = join(folder, "not-a-folder");
  writeFileSync(blocker, "x");
  await button("Add Text Box").click();
  const seen = s.dialogs.seen.length;
  s.dialogs.answer(join(blocker, "out.pdf"));
  await button("Save").click();
  const alert = await dialogAt(seen + 1);
  assert.match(alert.message, /^Failed to save PDF: /);
  await saveEnabled();
  assert.equal(await s.page.getByText(/^Saved to /).count(), 0);
});

test("a page that cannot be rendered names the core's reason", async () => {
  const [report] = (await reportPdfs(s.folder("report"), 1, { pages: 3 })).filter((p) => p.endsWith("multi-page.pdf"));
  const copy = join(folder, "vanishing.pdf");
  copyFileSync(report, copy);
  await freshEditor(copy);
  writeFileSync(copy, "no longer a PDF");
  s.ipc.clear();
  await button("Next page").click();
  const render = await (await s.ipc.waitFor("render_pdf_page")).answered;
  assert.equal(render.ok, false);
  await s.page.getByText("Failed to render PDF", { exact: true }).waitFor();
  await s.page.getByText(render.value, { exact: true }).waitFor();
});

test("a failed restore shows the core's reason", async () => {
  await signIn();
  const backup = (await s.invoke("upload_backup", { backupType: "manual" })).value;
  await api.script({ method: "GET", path: `/api/backup/download/${backup.id}`, status: 503, body: '{"error":"storage offline"}' });
  await openSettings();
  const row = s.page.locator(`[data-backup-id="${backup.id}"]`);
  s.ipc.clear();
  await button("Restore", row).click();
  const dialog = s.page.locator('[data-dialog="restore"]');
  await button("Merge Data", dialog).click();
  const download = await (await s.ipc.waitFor("download_backup")).answered;
  assert.equal(download.ok, false);
  assert.notEqual(download.value, "Restore failed");
  await dialog.getByText(download.value, { exact: true }).waitFor();
});

test("Clear Database reports the records the pages showed, not a soft-deleted one", async () => {
  await withRecords();
  await signIn();
  assert.equal((await s.invoke("sync_now", {})).ok, true);
  const [first] = (await s.invoke("get_records", { page: 1, pageSize: 1, search: null })).value.records;
  await s.invoke("delete_records", { ids: [first.id] });
  const shown = (await s.invoke("get_record_count", {})).value;
  await openSettings();
  const seen = s.dialogs.seen.length;
  s.dialogs.answer(true);
  await button("Clear Database").click();
  const done = await dialogAt(seen + 1);
  assert.equal(done.message, `Deleted ${shown} records`);
  assert.equal((await s.invoke("get_record_count", {})).value, 0);
});

test("Reset to Defaults stops the folder watch that its switch no longer shows", async () => {
  const watched = s.folder("watched");
  await s.invoke("save_setting", { key: "autoScanEnabled", value: "true" });
  await s.invoke("save_setting", { key: "autoScanPath", value: watched });
  assert.equal((await s.invoke("start_folder_watch", { path: watched, recursive: true })).ok, true);
  await openSettings();
  const status = s.page.getByText(/^Status:/);
  await status.getByText("Watching", { exact: true }).waitFor();
  const seen = s.dialogs.seen.length;
  s.dialogs.answer(true);
  await button("Reset to Defaults").click();
  await dialogAt(seen + 1);
  await status.getByText("Disabled", { exact: true }).waitFor();
  assert.equal(await s.page.getByRole("switch", { name: "Enable auto-scan on startup" }).isChecked(), false);
  assert.equal((await s.invoke("get_watch_status", {})).value.is_running, false);
});

const PAGES = [
  ["/", "Dashboard"],
  ["/import", "Import Records"],
  ["/database", "Database"],
  ["/pdf-editor", null],
  ["/analytics", "Analytics"],
  ["/settings", "Settings"],
  ["/about", "Velnor"],
];

test("the window never scrolls: only the main area does, on every page at 1280 x 800 and 800 x 600", async () => {
  await withRecords();
  await s.invoke("save_setting", { key: "showAnalytics", value: "true" });
  const page = s.page;
  const windowScroll = () =>
    page.evaluate(() => ({
      y: window.scrollY,
      x: window.scrollX,
      height: document.documentElement.scrollHeight,
      width: document.documentElement.scrollWidth,
      viewport: [window.innerWidth, window.innerHeight],
    }));
  const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  for (const [width, height] of [[1280, 800], [800, 600]]) {
    await page.setViewportSize({ width, height });
    for (const [path, heading] of PAGES) {
      s.ipc.clear();
      await s.openApp(path);
      if (heading) await page.getByRole("heading", { name: heading, exact: true }).first().waitFor();
      else await page.getByText("No PDF loaded").waitFor();
      await settled();
      await frames();
      const w = await windowScroll();
      assert.deepEqual([w.width, w.height], [width, height], `${path} at ${width} x ${height}: document ${w.width} x ${w.height}`);
    }

    // Settings: the wheel over the sidebar and tabbing through every switch leave the window where it is.
    await openSettings();
    await settled();
    const nav = page.locator("aside nav");
    const navBox = await nav.boundingBox();
    await page.mouse.move(navBox.x + navBox.width / 2, navBox.y + navBox.height / 2);
    await page.mouse.wheel(0, 800);
    await frames();
    assert.deepEqual(await windowScroll().then((w) => [w.x, w.y]), [0, 0], `wheel over the sidebar at ${width} x ${height}`);
    await page.locator("main").focus();
    const switches = await page.getByRole("switch").count();
    let visited = 0;
    for (let presses = 0; visited < switches && presses < 200; presses++) {
      await page.keyboard.press("Tab");
      const on = await page.evaluate(() => {
        const e = document.activeElement;
        if (e?.getAttribute("role") !== "switch") return null;
        const r = e.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, y: window.scrollY };
      });
      if (on === null) continue;
      visited++;
      assert.equal(on.y, 0, `window scrolled to switch ${visited} at ${width} x ${height}`);
      assert.ok(on.top >= 0 && on.bottom <= height, `switch ${visited} out of sight at ${width} x ${height}: ${on.top}..${on.bottom}`);
    }
    assert.ok(switches >= 5 && visited === switches, `visited ${visited} of ${switches} switches`);
    await nav.getByText("Dashboard").waitFor();
    assert.ok(await nav.getByText("Dashboard").isVisible());
  }
  await page.setViewportSize({ width: 1280, height: 800 });
});

test("the due-date heatmap scrolls sideways from the keyboard at 800 x 600", async () => {
  await withRecords();
  await s.invoke("save_setting", { key: "showAnalytics", value: "true" });
  const page = s.page;
  await page.setViewportSize({ width: 800, height: 600 });
  try {
    await s.openApp("/analytics");
    const region = page.getByRole("region", { name: "Due dates by day" });
    await region.locator("[data-month]").first().waitFor();
    await region.scrollIntoViewIfNeeded();
    const widths = await region.evaluate((e) => [e.scrollWidth, e.clientWidth]);
    assert.ok(widths[0] > widths[1], `the months fit (${widths}): nothing to scroll`);
    const { violations } = await new AxeBuilder({ page }).withRules(["scrollable-region-focusable"]).analyze();
    assert.deepEqual(violations.flatMap((v) => v.nodes.map((n) => n.target.join(" "))), []);
    await region.focus();
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => document.activeElement.scrollLeft > 0);
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});

test("a text longer than its box is saved cut off at the box, as the editor shows it", async () => {
  const source = blankPdf("long-text.pdf");
  await freshEditor(source);
  const content = "This line of text runs on far beyond the right edge of its small box on the page";
  const box = await overlayPercent(s.page, await addText(content));
  const target = join(folder, "long-text-saved.pdf");
  await saveAs(target);

  // The text stays the file's text as typed; only what shows is cut off.
  assert.equal((await pdfText(target)).trim(), content);

  const raster = await rasterise(target, 1, 72, folder);
  const { width: W, height: H } = raster;
  const [left, right] = [(box.x / 100) * W, ((box.x + box.width) / 100) * W];
  const [top, bottom] = [(box.y / 100) * H, ((box.y + box.height) / 100) * H];
  const dark = (x0, x1) => {
    let n = 0;
    for (let y = Math.ceil(top); y < Math.floor(bottom); y++) {
      for (let x = Math.ceil(x0); x < Math.floor(x1); x++) if (raster.at(x, y)[0] < 128) n++;
    }
    return n;
  };
  assert.ok(dark(left, right) > 0, "no text inside the box");
  // Right of the box up to the page's outline, the page stays blank.
  assert.equal(dark(right + 1, W - 4), 0);
});

// The window at its smallest and the keyboard, against the real core and the fake account service: at
// 800 x 600 every control of the Database page is in view or reachable by its own scroll and the detail panel
// shows after a row click; rows move and open from the keyboard, cut cells show their whole text; Delete and
// Backspace remove the selected overlay; Escape closes each dialog and the focus goes back to its opener; each
// page starts at the top; an empty date field shows its placeholder; the focus ring shows in both palettes.
// time limit: 300 s
import assert from "node:assert/strict";
import { test } from "node:test";

import { startFakeApi } from "../fake_api.mjs";
import { cssColor, reportPdfs, startFor } from "../harness.mjs";
import { solidPng } from "../pdf_editor_kit.mjs";

const EMAIL = "kay@example.com";
const PASSWORD = "correct-horse-9";

// The current test's session, set up by setUp: a core with 40 records against a fake account service with
// the user, and a browser page, all ended with the test.
let s;

async function setUp(t) {
  const api = await startFakeApi();
  t.after(() => api.close());
  await api.addUser(EMAIL, PASSWORD);
  s = await startFor(t, { apiBase: api.base, seed: 40 });
}

const button = (name, within = s.page) => within.getByRole("button", { name, exact: true });
const rows = () => s.page.getByTestId("record-row");
const focused = () => s.page.evaluate(() => document.activeElement?.getAttribute("data-index") ?? document.activeElement?.textContent);

async function openDatabase() {
  await s.openApp("/database");
  await rows().first().waitFor();
}

// Whether the element's box lies inside the window, and nothing else is drawn over its centre.
async function inView(locator) {
  return locator.evaluate((e) => {
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return false;
    if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) return false;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && (e.contains(hit) || hit.contains(e) || e.closest("label")?.contains(hit) === true);
  });
}

test("at 800 x 600 every Database control is in view or reachable by its own scroll, and a row click shows the panel", async (t) => {
  await setUp(t);
  const { page } = s;
  await page.setViewportSize({ width: 800, height: 600 });
  try {
    await openDatabase();
    // A search that narrows the list (the first row's test ID), so that its answer and the later Clear's are
    // told apart from the unfiltered list: the search applies 300 ms after the last key.
    const term = await rows().first().locator("[role=gridcell] span.text-muted-foreground").textContent();
    assert.ok(term, "the first row has no test ID");
    await page.getByLabel("Search").fill(term);
    await button("Clear").waitFor();
    await page.getByTestId("found-line").filter({ hasNotText: "40 records found" }).waitFor();
    // The header's controls and the table's title row: all in view. (The rows are the list's, checked below.)
    const controls = page.locator("main").locator("input, select, button");
    const hidden = [];
    let checked = 0;
    for (let i = 0; i < (await controls.count()); i++) {
      const control = controls.nth(i);
      const [inList, name, boxed] = await control.evaluate((e) => [
        e.closest("[data-testid=record-list]") !== null,
        e.getAttribute("aria-label") || e.textContent.trim(),
        e.classList.contains("sr-only"),
      ]);
      if (inList) continue;
      checked++;
      // A tick box is the label drawn around its hidden input.
      if (!(await inView(boxed ? control.locator("xpath=..") : control))) hidden.push(name);
    }
    assert.ok(checked >= 11, `only ${checked} controls`);
    assert.deepEqual(hidden, []);
    const main = await page.locator("main").evaluate((m) => [m.scrollWidth - m.clientWidth, m.scrollHeight - m.clientHeight]);
    assert.deepEqual(main, [0, 0], "the main area scrolls");
    const search = await page.getByLabel("Search").boundingBox();
    assert.ok(search.width >= 190, `the search field is ${search.width} px wide`);

    await button("Clear").click();
    await page.getByTestId("found-line").getByText("40 records found", { exact: true }).waitFor();
    // The rows: the list is in view and its own scroll brings its last row into view, the main area's does not.
    const list = page.getByTestId("record-list");
    assert.ok(await inView(list));
    await list.evaluate((l) => l.scrollTo(0, l.scrollHeight));
    await page.locator("[data-testid=record-row][data-index='39']").waitFor();
    assert.ok(await inView(page.locator("[data-testid=record-row][data-index='39'] label")));
    await list.evaluate((l) => l.scrollTo(0, 0));
    await rows().nth(3).click();
    const panel = page.getByTestId("side-panel");
    await page.getByTestId("record-detail").waitFor();
    for (const name of ["Export to PDF", "CSV", "Excel", "Hide panel"]) assert.ok(await inView(button(name, panel)), `${name} is not in view`);
    assert.ok(await inView(panel.locator("h3")), "the panel's heading is not in view");
    await button("Hide panel", panel).click();
    assert.equal(await panel.isVisible(), false);
    await rows().nth(3).click();
    await page.getByTestId("record-detail").waitFor();

    // An empty store: the header and an empty list, the search field still wide enough to read.
    const saved = (await s.invoke("get_all_records", {})).value;
    assert.equal((await s.invoke("clear_database", {})).ok, true);
    await s.openApp("/database");
    await page.getByText("No records yet").waitFor();
    const empty = await page.getByLabel("Search").boundingBox();
    assert.ok(empty.width >= 190, `the search field of an empty store is ${empty.width} px wide`);
    assert.equal(saved.length, 40);
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});

test("rows are reached with Tab, moved with the arrow keys, Home and End, opened with Enter and Space", async (t) => {
  await setUp(t);
  const { page } = s;
  await openDatabase();
  const records = await rows().evaluateAll((r) => r.map((e) => e.getAttribute("data-db-id")));
  await page.getByRole("button", { name: /^Date/ }).focus();
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "0");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "2");
  await page.keyboard.press("Enter");
  await page.getByTestId("record-detail").waitFor();
  const openId = async () => page.locator("[data-testid=record-row].bg-primary\\/10").getAttribute("data-db-id");
  assert.equal(await openId(), records[2]);
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press(" ");
  await page.waitForFunction((id) => document.querySelector("[data-testid=record-row].bg-primary\\/10")?.getAttribute("data-db-id") === id, records[1]);
  assert.equal(await page.evaluate(() => document.querySelector("main").scrollTop), 0, "Space scrolled the page");

  await page.keyboard.press("End");
  await page.waitForFunction(() => document.activeElement?.getAttribute("data-index") === "39");
  await page.keyboard.press("Home");
  await page.waitForFunction(() => document.activeElement?.getAttribute("data-index") === "0");
  // Only the focused row is in the tab order.
  assert.equal(await page.locator("[data-testid=record-row][tabindex='0']").count(), 1);

  // The focused row shows its cut texts whole; every cell names its whole text for the pointer.
  const cells = await page.evaluate(() => {
    const row = document.activeElement;
    return [...row.querySelectorAll("[role=gridcell][title]")].map((c) => ({
      title: c.getAttribute("title"),
      text: c.textContent,
      wraps: getComputedStyle(c).whiteSpace !== "nowrap",
      whole: c.scrollWidth <= c.clientWidth + 1,
    }));
  });
  assert.ok(cells.length >= 4);
  for (const c of cells) {
    assert.equal(c.title.replace(/\s+/g, " "), c.text.replace(/\s+/g, " "));
    assert.ok(c.wraps && c.whole, `the cell ${c.title} is still cut while focused`);
  }
});

test("Delete and Backspace remove the selected overlay, but edit the text of a text box being edited", async (t) => {
  await setUp(t);
  const { page } = s;
  const [pdf] = await reportPdfs(s.folder("pdfs"), 1);
  await s.openApp("/pdf-editor");
  s.dialogs.answer(pdf);
  await button("Open PDF").click();
  await page.getByAltText("Page 1", { exact: true }).waitFor();
  const overlays = page.locator("[data-overlay-id]");
  for (const key of ["Delete", "Backspace"]) {
    await button("Add Text Box").click();
    await overlays.first().waitFor();
    assert.equal(await overlays.count(), 1);
    await page.keyboard.press(key);
    await overlays.first().waitFor({ state: "detached" });
  }
  await button("Add Text Box").click();
  const text = await overlays.first().textContent();
  await overlays.first().dblclick();
  const field = overlays.first().locator("input");
  await field.waitFor();
  await page.keyboard.press("End");
  await page.keyboard.press("Backspace");
  await page.keyboard.press("Enter");
  assert.equal(await overlays.count(), 1);
  assert.equal(await overlays.first().textContent(), text.slice(0, -1));
  await overlays.first().click();
  await page.keyboard.press("Delete");
  await overlays.first().waitFor({ state: "detached" });
});

test("Escape closes the crop, password-reset and restore dialogs, and the focus goes back to what opened them", async (t) => {
  await setUp(t);
  const { page } = s;
  const active = () => page.evaluate(() => document.activeElement?.textContent?.trim());

  // The crop dialog, opened from "Add Stamp".
  await s.openApp("/pdf-editor");
  await button("Add Stamp").focus();
  await page.getByTestId("stamp-file").setInputFiles({ name: "dot.png", mimeType: "image/png", buffer: solidPng(20, 20, [0, 90, 0]) });
  const crop = page.getByRole("dialog");
  await crop.getByText("Crop Image").waitFor();
  assert.equal(await crop.evaluate((d) => d.contains(document.activeElement)), true, "the focus is not in the dialog");
  await page.keyboard.press("Escape");
  await crop.waitFor({ state: "detached" });
  assert.equal(await active(), "Add Stamp");
  assert.equal(await s.invoke("get_setting", { key: "pdfEditor_stamps" }).then((r) => r.value), null, "Escape saved the stamp");

  // The password-reset dialog, opened from "Forgot password?".
  await s.openApp("/settings");
  await button("Forgot password?").click();
  const reset = page.locator('[data-dialog="password-reset"]');
  await reset.waitFor();
  await page.keyboard.press("Escape");
  await reset.waitFor({ state: "detached" });
  assert.equal(await active(), "Forgot password?");

  // The restore dialog, opened from a backup row's "Restore".
  const card = page.locator('[data-card="account"]');
  await card.getByLabel("Email", { exact: true }).fill(EMAIL);
  await card.getByLabel("Password", { exact: true }).fill(PASSWORD);
  s.ipc.clear();
  await card.locator("form button[type=submit]").click();
  await card.getByText("Manage your account").waitFor();
  // The sign-in's sync step and backup check end first.
  await (await s.ipc.waitFor("check_backup_status", undefined, 30_000)).answered;
  await s.invoke("upload_backup", { backupType: "manual" });
  await s.openApp("/settings");
  const restore = page.locator("[data-backup-id]").first().getByRole("button", { name: "Restore" });
  await restore.click();
  const dialog = page.locator('[data-dialog="restore"]');
  await dialog.waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await restore.evaluate((b) => b === document.activeElement), true, "the focus is not back on Restore");
  assert.equal(s.ipc.find("download_backup").length, 0);
  await button("Sign Out").click();
  await card.getByLabel("Email", { exact: true }).waitFor();
});

test("each page starts at the top, however far the one before was scrolled", async (t) => {
  await setUp(t);
  const { page } = s;
  await page.setViewportSize({ width: 800, height: 600 });
  try {
    await s.openApp("/settings");
    await button("Check for Updates").waitFor();
    await page.locator("main").evaluate((m) => m.scrollTo(0, m.scrollHeight));
    assert.ok((await page.locator("main").evaluate((m) => m.scrollTop)) > 100);
    for (const [label, path] of [["Dashboard", "/"], ["About", "/about"], ["Settings", "/settings"]]) {
      await page.getByRole("navigation").getByRole("link", { name: label }).click();
      await page.waitForURL((u) => u.pathname === path);
      assert.equal(await page.locator("main").evaluate((m) => m.scrollTop), 0, `${path} opened scrolled`);
      await page.locator("main").evaluate((m) => m.scrollTo(0, m.scrollHeight));
    }
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});

test("an empty date field shows only its placeholder; a chosen date shows instead", async (t) => {
  await setUp(t);
  const { page } = s;
  await openDatabase();
  const from = page.getByLabel("From");
  const placeholder = from.locator("xpath=following-sibling::*[1]");
  assert.equal(await placeholder.textContent(), "Any date");
  assert.equal(await placeholder.isVisible(), true);
  await from.fill("2025-01-02");
  assert.equal(await placeholder.count(), 0);
  await from.fill("");
  assert.equal(await placeholder.textContent(), "Any date");
});

test("the keyboard focus ring shows on buttons in both palettes", async (t) => {
  await setUp(t);
  const { page } = s;
  for (const theme of ["dark", "light"]) {
    await s.invoke("save_setting", { key: "theme", value: theme });
    await s.openApp("/import");
    await button("Browse Files").waitFor();
    // A filled button: the ring stands apart from the fill, with a gap in the page's background colour.
    await button("PortaCount Import").focus();
    await page.keyboard.press("Shift+Tab");
    const ring = {
      ...(await page.evaluate(() => {
        const e = document.activeElement;
        return { name: e.textContent.trim(), shadow: getComputedStyle(e).boxShadow };
      })),
      ring: await cssColor(page, "var(--color-ring)"),
      gap: await cssColor(page, "var(--color-background)"),
    };
    assert.equal(ring.name, "PDF Import");
    assert.ok(ring.shadow.includes(ring.ring) && ring.shadow.includes(ring.gap), `${theme}: the ring is ${ring.shadow}`);
    assert.ok(ring.shadow.indexOf(ring.gap) < ring.shadow.indexOf(ring.ring), `${theme}: no gap before the ring: ${ring.shadow}`);
  }
  await s.invoke("save_setting", { key: "theme", value: "dark" });
});

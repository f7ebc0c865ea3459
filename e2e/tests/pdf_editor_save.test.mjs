// time limit: 300 s
// The PDF editor against the real core, second part: text beyond Windows-1252, text boxes cut off where the
// saved file cuts them at every zoom, a failed save, the question before unsaved overlays are dropped, a failed
// opening, a turned and cropped page, and the toolbar at the smallest window.
// Each test starts its own core and browser and builds the document state it needs (setUp).
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";

import {
  addText, chooseZoom, dialogAfter, editText, near, openInEditor, pageBox, pdfText, pdfTextIn, rasterise, RED, saveAs, shownTextLine, startEditor, turnedPdf,
} from "../pdf_editor_kit.mjs";

describe("PDF editor", () => {
  // The current test's session, its folder and the 20-page report in it.
  let s;
  let folder;
  let report;
  const setUp = async (t, options) => ({ s, folder, report } = await startEditor(t, options));

  it("saves text beyond Windows-1252 in an embedded font; a character the font lacks refuses the save at once", async (t) => {
    await setUp(t, { open: true });
    const page = s.page;
    const typed = "Geprüft ✓ Łukasz — Проверено";
    await addText(page, typed);
    const target = join(folder, "unicode.pdf");
    await saveAs(s, target);
    await page.getByText("unicode.pdf", { exact: true }).waitFor();
    // Drawn over the earlier text boxes at the same spot: read in drawing order.
    const saved = await pdfText(target, { raw: true });
    assert.ok(saved.includes(typed), `the typed text is the saved file's text: ${saved}`);

    // No glyph for 漢 in DejaVu Sans: refused before the save dialog, nothing written, still unsaved.
    const id = await addText(page, "Stamp 漢字");
    s.ipc.clear();
    const seen = s.dialogs.seen.length;
    await page.getByRole("button", { name: "Save", exact: true }).click();
    const alert = await dialogAfter(s, seen);
    assert.equal(alert.type, "alert");
    assert.equal(alert.message, 'Failed to save PDF: the character "漢" (U+6F22) has no glyph in the font DejaVu Sans');
    assert.deepEqual(s.ipc.find("plugin:dialog|save").concat(s.ipc.find("plugin:fs|write_file")), []);
    await page.getByText("*", { exact: true }).waitFor();
    // The text edited to one the font has: it saves.
    await editText(page, id, "Plain");
    await saveAs(s, join(folder, "plain.pdf"));
    assert.ok((await pdfText(join(folder, "plain.pdf"), { raw: true })).includes("Plain"));
  });

  // Three text boxes of the text tool (20 x 10 percent) on a blank 612 x 792 page, each a line of 14-point
  // text longer than its box; a document with text beyond Windows-1252 is saved in DejaVu Sans throughout.
  const LATIN = [
    "Inspection passed on all seven counts",
    "Tolerance ± 0,05 mm – Müller approved",
    "Office filling: fifty-five affixed labels",
  ];
  const UNICODE = ["Проверено инженером Ивановым", "Office filling: fifty-five affixed", "Łódź — Geprüft ✓ und freigegeben"];
  it("shows each text box's line cut off at the word where the saved page cuts it, at every zoom", async (t) => {
    await setUp(t);
    const page = s.page;
    const blank = join(folder, "blank.pdf");
    writeFileSync(blank, turnedPdf());
    const cases = [["50%", LATIN], ["100%", LATIN], ["200%", LATIN], ["100%", UNICODE]];
    for (const [n, [zoom, texts]] of cases.entries()) {
      await openInEditor(s, blank);
      await chooseZoom(page, zoom);
      await page.getByRole("button", { name: "Zoom", exact: true }).getByText(zoom).waitFor();
      const box = await pageBox(page);
      await page.getByRole("button", { name: "Click to Place" }).click();
      for (const [i] of texts.entries()) {
        await page.getByTestId("tool-layer").click({ position: { x: box.width * 0.05, y: box.height * (0.05 + 0.12 * i) } });
      }
      await page.getByRole("button", { name: "Active" }).click();
      const ids = await page.locator("[data-overlay-id]").evaluateAll((all) => all.map((o) => o.dataset.overlayId));
      assert.equal(ids.length, texts.length);
      for (const [i, id] of ids.entries()) await editText(page, id, texts[i]);
      // The boxes' fonts are the front end's own: measured once they have loaded.
      const loaded = await page.evaluate(async () => {
        const faces = await Promise.all(['"PDF Standard Sans"', '"PDF Unicode Sans"'].map((f) => document.fonts.load(`14px ${f}`)));
        return faces.map((found) => found.map((f) => f.status));
      });
      assert.deepEqual(loaded, [["loaded"], ["loaded"]]);
      const shown = [];
      for (const id of ids) shown.push(await shownTextLine(page, id, 612));

      const target = join(folder, `lines-${n}.pdf`);
      await saveAs(s, target);
      for (const [i, { line, box: at }] of shown.entries()) {
        const what = `${zoom}, box ${i + 1}`;
        const saved = (await pdfTextIn(target, at)).trim().split(/\s+/);
        assert.deepEqual(line.trim().split(/\s+/), saved, `${what}: the page view's words against the saved page's`);
        // The saved box cuts its text off: neither all of it nor only its first word is kept.
        assert.ok(saved.length > 1 && saved.join(" ").length < texts[i].length, `${what}: saved ${JSON.stringify(saved)}`);
      }
    }
  });

  it("tells the user when a save fails", async (t) => {
    await setUp(t, { open: true });
    const page = s.page;
    await addText(page, "Unsaved");
    const blocker = join(folder, "not-a-folder");
    writeFileSync(blocker, "x");
    const seen = s.dialogs.seen.length;
    s.dialogs.answer(join(blocker, "out.pdf"));
    await page.getByRole("button", { name: "Save", exact: true }).click();
    const alert = await dialogAfter(s, seen + 1);
    assert.equal(alert.type, "alert");
    assert.match(alert.message, /^Failed to save PDF: /);
    await s.console.waitFor("Failed to save PDF:");
    // The button comes back once the failed save has settled, a render after the message.
    await page.waitForFunction(() =>
      [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Save" && !b.disabled),
      null, { timeout: 5000 });
    await page.getByText("*", { exact: true }).waitFor();
  });

  it("asks before unsaved overlays are dropped: opening another document, leaving the page, reloading", async (t) => {
    await setUp(t, { open: true });
    const page = s.page;
    await addText(page, "Unsaved");
    const overlays = await page.locator("[data-overlay-id]").count();
    assert.equal(overlays, 1);

    // Another document: "Cancel" keeps everything as it was.
    let seen = s.dialogs.seen.length;
    s.dialogs.answer(report, false);
    await page.getByRole("button", { name: "Open PDF" }).click();
    const question = await dialogAfter(s, seen + 1);
    assert.equal(question.type, "confirm");
    assert.match(question.message, /Discard unsaved changes\?$/);
    assert.equal(await page.locator("[data-overlay-id]").count(), overlays);
    await page.getByText("multi-page.pdf", { exact: true }).waitFor();
    await page.getByText("*", { exact: true }).waitFor();

    // Leaving by a sidebar entry: "Cancel" stays on the editor.
    seen = s.dialogs.seen.length;
    s.dialogs.answer(false);
    await page.getByRole("navigation").getByRole("link", { name: "Dashboard" }).click();
    assert.match((await dialogAfter(s, seen)).message, /Discard unsaved changes\?$/);
    assert.equal(new URL(page.url()).pathname, "/pdf-editor");
    assert.equal(await page.locator("[data-overlay-id]").count(), overlays);

    // A reload asks the browser's own question; leaving drops the editor's state.
    seen = s.dialogs.seen.length;
    await page.reload();
    assert.equal((await dialogAfter(s, seen)).type, "beforeunload");
    await page.getByText("No PDF loaded").waitFor();
  });

  it("shows on the page when a document cannot be opened", async (t) => {
    await setUp(t);
    const page = s.page;
    await s.open("/pdf-editor");
    await page.getByText("No PDF loaded").waitFor();
    const damaged = join(folder, "damaged.pdf");
    writeFileSync(damaged, "%PDF-1.7\nthis is no PDF at all\n");
    for (const path of [join(folder, "missing.pdf"), damaged]) {
      s.dialogs.answer(path);
      await page.getByRole("button", { name: "Open PDF" }).click();
      await page.getByRole("alert").getByText(/^Failed to open PDF: .+/).waitFor();
      await page.getByText("No PDF loaded").waitFor();
      await page.getByRole("alert").getByRole("button", { name: "Close" }).click();
      await page.getByRole("alert").waitFor({ state: "detached" });
    }
  });

  it("saves an overlay where it was shown on a turned, cropped page", async (t) => {
    await setUp(t);
    const page = s.page;
    // The library holds the red stamp (60 x 40).
    const stamp = { id: "red", name: "Stamp", imageDataUrl: "data:image/png;base64," + RED.toString("base64"), createdAt: new Date().toISOString() };
    assert.equal((await s.invoke("save_setting", { key: "pdfEditor_stamps", value: JSON.stringify([stamp]) })).ok, true);
    // Crop box 400 x 600 turned a quarter: shown 600 wide and 400 high.
    const turned = join(folder, "turned.pdf");
    writeFileSync(turned, turnedPdf({ crop: [50, 100, 450, 700], rotate: 90 }));
    await openInEditor(s, turned);
    const box = await pageBox(page);
    near(box.width / box.height, 1.5, "shown proportions", 0.01);

    // The stamp tool places the oldest stamp with its top-left corner at the click.
    await page.getByRole("button", { name: "Place" }).first().click();
    await page.getByTestId("tool-layer").click({ position: { x: box.width * 0.1, y: box.height * 0.1 } });
    await page.getByRole("button", { name: "Active" }).click();

    const target = join(folder, "turned-saved.pdf");
    s.dialogs.answer(target);
    await page.getByRole("button", { name: "Save", exact: true }).click();
    const write = await s.ipc.waitFor("plugin:fs|write_file", (a) => a.path === target);
    await write.answered;
    assert.equal(write.ok, true, `write failed: ${write.value}`);

    // pdftoppm shows the page as the editor did: the 20 x 20 percent box at 10 / 10 percent is red.
    const raster = await rasterise(target, 1, 36, folder);
    const { width: W, height: H } = raster;
    near(W / H, 1.5, "rasterised proportions", 0.02);
    const red = [255, 0, 0];
    for (const [x, y] of [[0.2, 0.2], [0.12, 0.15], [0.28, 0.25]]) assert.deepEqual(raster.at(W * x, H * y), red, `at ${x}, ${y}`);
    for (const [x, y] of [[0.8, 0.8], [0.2, 0.8], [0.8, 0.2], [0.5, 0.5]]) assert.notDeepEqual(raster.at(W * x, H * y), red, `at ${x}, ${y}`);
  });

  it("keeps every toolbar control in view at the smallest window", async (t) => {
    await setUp(t, { open: true });
    const page = s.page;
    await page.setViewportSize({ width: 800, height: 600 });
    try {
      const controls = ["Open PDF", "Save", "Zoom out", "Zoom", "Zoom in", "Previous page", "Next page"].map((name) =>
        page.getByRole("button", { name, exact: true }));
      controls.push(page.getByText("multi-page.pdf", { exact: true }));
      const work = await page.getByTestId("pdf-work-area").boundingBox();
      for (const c of controls) {
        const b = await c.boundingBox();
        assert.ok(b && b.x >= 0 && b.x + b.width <= 800 && b.y + b.height <= work.y, `${c} is cut off: ${JSON.stringify(b)}`);
      }
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });
});

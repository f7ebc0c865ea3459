// time limit: 420 s
// The PDF editor against the real core: opening a 20-page report, zoom and renders, placing, editing,
// dragging and resizing overlays, a stamp through the file input and the crop dialog, saving with the
// overlays burned in (checked by rasterising the saved file), the saved copy becoming the document, text
// beyond Windows-1252, text boxes cut off where the saved file cuts them at every zoom, a failed save, the
// question before unsaved overlays are dropped, and a failed opening.
// Each test starts its own core and browser and builds the document state it needs (setUp).
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";

import { reportPdfs, startFor } from "../harness.mjs";
import {
  chooseZoom, openInEditor, overlayPercent, pageBox, pageImage, pdfText, pdfTextIn, rasterise, shownTextLine, solidPng, turnedPdf,
} from "../pdf_editor_kit.mjs";

// The dialog after those seen so far.
async function dialogAfter(s, seen) {
  await s.dialogs.waitFor(seen + 1);
  return s.dialogs.seen[seen];
}

// How often `part` occurs in `text`.
const count = (text, part) => text.split(part).length - 1;

// Adds a text box through "Add Text Box" and types `content` into it; answers its overlay id.
async function addText(page, content) {
  await page.getByRole("button", { name: "Add Text Box" }).click();
  const placed = page.locator("[data-overlay-id]").filter({ hasText: "Double-click to edit" });
  const id = await placed.getAttribute("data-overlay-id");
  await editText(page, id, content);
  return id;
}

// Saves through the Save button to `target` (the save dialog's answer) and waits for the file's write.
async function saveAs(s, target) {
  s.ipc.clear();
  // Over an existing file the save prompt asks before replacing it.
  s.dialogs.answer(target, ...(existsSync(target) ? [true] : []));
  await s.page.getByRole("button", { name: "Save", exact: true }).click();
  const write = await s.ipc.waitFor("plugin:fs|write_file");
  await write.answered;
  assert.equal(write.ok, true, `write failed: ${write.value}`);
}

async function editText(page, id, content) {
  const box = page.locator(`[data-overlay-id="${id}"]`);
  await box.dblclick();
  await box.locator("input").fill(content);
  await box.locator("input").press("Enter");
  await box.locator("input").waitFor({ state: "detached" });
}

const near = (actual, expected, what, tolerance = 0.6) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not near ${expected}`);

// Drags the overlay up and left past the page's corner (the window's own corner is far beyond it).
async function dragToCorner(page, overlay) {
  const o = await overlay.boundingBox();
  await page.mouse.move(o.x + 5, o.y + 5);
  await page.mouse.down();
  await page.mouse.move(1, 1, { steps: 4 });
  await page.mouse.up();
}

// Selects the overlay and drags its resize handle past the window's corner.
async function shrink(page, overlay) {
  await overlay.click();
  const h = await overlay.locator("[data-resize-handle]").boundingBox();
  await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
  await page.mouse.down();
  await page.mouse.move(1, 1, { steps: 4 });
  await page.mouse.up();
}

const RED = solidPng(60, 40, [255, 0, 0]);

// Chooses `png` as a stamp image through the file input; the crop dialog opens.
async function uploadStamp(page, png = RED) {
  await page.getByTestId("stamp-file").setInputFiles({ name: "red.png", mimeType: "image/png", buffer: png });
  await page.getByRole("dialog").getByText("Crop Image").waitFor();
}

// What the console may hold: the failures the tests cause on purpose (a refused write shows as one failed
// resource, status 400).
const EXPECTED_ERRORS = /^(Failed to save PDF:|Failed to open PDF:|Failed to load PDF:|Failed to load resource: .*status of 400)/;

describe("PDF editor", () => {
  // The current test's session, its folder and the 20-page report in it.
  let s;
  let folder;
  let report;

  // A core and browser of the test's own, ended with it; by then the page wrote no error to the console but
  // the expected ones. With `open` the report is open in the editor.
  async function setUp(t, { open = false } = {}) {
    s = undefined;
    t.after(() => assert.deepEqual(s?.console.errors().filter((e) => !EXPECTED_ERRORS.test(e)), []));
    s = await startFor(t);
    folder = s.folder("pdfs");
    const paths = await reportPdfs(folder, 1, { pages: 20 });
    report = paths.find((p) => p.endsWith("multi-page.pdf"));
    assert.ok(report, `no multi-page report among ${paths}`);
    if (open) await openInEditor(s, report);
  }

  it("reads a stored library value that is no list as empty, instead of failing the page", async (t) => {
    await setUp(t);
    await s.invoke("save_setting", { key: "pdfEditor_stamps", value: '{"not":"a list"}' });
    await s.invoke("save_setting", { key: "pdfEditor_signatures", value: '"a text"' });
    await s.open("/pdf-editor");
    await s.page.getByText("No PDF loaded").waitFor();
    await s.page.getByText("No stamps saved yet").waitFor();
    await s.page.getByText("No signatures saved yet").waitFor();
    assert.equal(await s.page.getByText("Something went wrong on this page").count(), 0);
  });

  it("opens a 20-page report fitted to the page, then shows the zoom as a percentage", async (t) => {
    await setUp(t);
    s.ipc.clear();
    await openInEditor(s, report);
    const page = s.page;
    await page.getByText("Page 1 of 20").waitFor();
    await page.getByText("multi-page.pdf").waitFor();
    const zoom = page.getByRole("button", { name: "Zoom", exact: true });
    await page.waitForFunction(() => /^\d+%$/.test(document.querySelector('[aria-label="Zoom"]')?.textContent ?? ""));
    assert.match(await zoom.textContent(), /^\d+%$/);
    const opens = s.ipc.find("plugin:dialog|open");
    assert.equal(opens.length, 1);
    assert.deepEqual(opens[0].args.options.filters, [{ name: "PDF Files", extensions: ["pdf"] }]);
    // The document's first render: the first sent after the pick was answered.
    const render = s.ipc.find("render_pdf_page", (_, c) => c.seq > opens[0].answeredSeq)[0];
    assert.deepEqual({ path: render.args.path, page: render.args.page, scale: render.args.scale }, { path: report, page: 1, scale: 1.5 });
  });

  it("renders again only past 1.3 times the image's scale", async (t) => {
    await setUp(t, { open: true });
    const page = s.page;
    s.ipc.clear();
    await chooseZoom(page, "125%");
    await page.getByRole("button", { name: "Zoom", exact: true }).getByText("125%").waitFor();
    await chooseZoom(page, "200%");
    const sharper = await s.ipc.waitFor("render_pdf_page");
    // Nothing was rendered for 125 %: the first render after it is the one for 200 %.
    assert.equal(sharper.args.scale, 2);
    await sharper.answered;
    await page.waitForFunction(() => document.querySelector('img[alt="Page 1"]')?.src.length > 0);

    s.ipc.clear();
    await chooseZoom(page, "100%");
    await page.getByRole("button", { name: "Zoom", exact: true }).getByText("100%").waitFor();
    // A page turn sends its size request; no render was sent before it.
    await page.getByRole("button", { name: "Next page" }).click();
    await s.ipc.waitFor("get_pdf_page_size");
    const sizeAt = s.ipc.calls.findIndex((c) => c.command === "get_pdf_page_size");
    assert.deepEqual(s.ipc.calls.slice(0, sizeAt).filter((c) => c.command === "render_pdf_page"), []);
    await pageImage(s, 2);
    await page.getByRole("button", { name: "Previous page" }).click();
    await pageImage(s, 1);
  });

  it("places a text box clamped to the page, commits with Enter and cancels with Escape", async (t) => {
    await setUp(t, { open: true });
    const page = s.page;
    // The whole page in view, so that every point of it can be clicked (from 100 %, as a user would come).
    await chooseZoom(page, "100%");
    await page.getByRole("button", { name: "Zoom", exact: true }).getByText("100%").waitFor();
    await chooseZoom(page, "Fit Page");
    await page.waitForFunction(() => {
      const shown = document.querySelector("[data-testid=pdf-page]")?.getBoundingClientRect();
      return /^\d+%$/.test(document.querySelector('[aria-label="Zoom"]')?.textContent ?? "") && shown && shown.bottom <= innerHeight;
    });
    await page.getByRole("button", { name: "Click to Place" }).click();
    const box = await pageBox(page);
    await page.getByTestId("tool-layer").click({ position: { x: box.width * 0.95, y: box.height * 0.95 } });
    await page.getByRole("button", { name: "Active" }).click();
    // Found by its id from here on: while it is edited its text is in a field, not in its content.
    const id = await page.locator("[data-overlay-id]").filter({ hasText: "Text" }).getAttribute("data-overlay-id");
    const text = page.locator(`[data-overlay-id="${id}"]`);
    const placed = await overlayPercent(page, text);
    near(placed.x, 80, "x");
    near(placed.y, 90, "y");
    near(placed.width, 20, "width");
    near(placed.height, 10, "height");

    await text.dblclick();
    const field = text.locator("input");
    await field.fill("Hello");
    await field.press("Enter");
    await text.locator("input").waitFor({ state: "detached" });
    assert.equal(await text.textContent(), "Hello");

    await text.dblclick();
    await text.locator("input").fill("Changed");
    await text.locator("input").press("Escape");
    await text.locator("input").waitFor({ state: "detached" });
    assert.equal(await text.textContent(), "Hello");
    await page.getByText("*", { exact: true }).waitFor();
  });

  it("stops a drag at the page's edge and a resize at 5 percent", async (t) => {
    await setUp(t, { open: true });
    const page = s.page;
    const hello = page.locator(`[data-overlay-id="${await addText(page, "Hello")}"]`);
    await dragToCorner(page, hello);
    const dragged = await overlayPercent(page, hello);
    near(dragged.x, 0, "x after the drag");
    near(dragged.y, 0, "y after the drag");

    await shrink(page, hello);
    const small = await overlayPercent(page, hello);
    near(small.width, 5, "width after the resize");
    near(small.height, 5, "height after the resize");
  });

  it("keeps an uploaded stamp, uncropped and cropped, and its overlay across a page revisit", async (t) => {
    await setUp(t, { open: true });
    const page = s.page;
    const red = RED;
    const upload = () => uploadStamp(page, red);
    // A text box beside the stamp, kept across the revisit too.
    await addText(page, "Hello");

    await upload();
    await page.getByRole("button", { name: "Select Area to Crop" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Select Area to Crop" }).isDisabled(), true);
    await page.getByRole("button", { name: "Use Full Image" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });

    // The same file again opens the dialog again; this time a selection is dragged out and cropped.
    await upload();
    await page.getByLabel("Name").fill("Cropped");
    const preview = page.getByAltText("Crop preview");
    const p = await preview.boundingBox();
    await page.mouse.move(p.x + p.width * 0.25, p.y + p.height * 0.25);
    await page.mouse.down();
    await page.mouse.move(p.x + p.width * 0.75, p.y + p.height * 0.75, { steps: 5 });
    await page.mouse.up();
    await page.getByRole("button", { name: "Save Cropped" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });

    const stored = await s.invoke("get_setting", { key: "pdfEditor_stamps" });
    const stamps = JSON.parse(stored.value);
    assert.deepEqual(stamps.map((x) => x.name), ["Stamp", "Cropped"]);
    assert.equal(stamps[0].imageDataUrl, "data:image/png;base64," + red.toString("base64"));
    assert.match(stamps[1].imageDataUrl, /^data:image\/png;base64,/);
    assert.notEqual(stamps[1].imageDataUrl, stamps[0].imageDataUrl);
    assert.deepEqual(Object.keys(stamps[0]), ["id", "name", "imageDataUrl", "createdAt"]);

    await page.getByAltText("Stamp", { exact: true }).click();
    const overlay = page.locator("[data-overlay-id]").filter({ has: page.getByAltText("Stamp", { exact: true }) });
    const at = await overlayPercent(page, overlay);
    near(at.x, 40, "stamp x");
    near(at.y, 40, "stamp y");

    await page.getByRole("button", { name: "Next page" }).click();
    await pageImage(s, 2);
    assert.equal(await page.locator("[data-overlay-id]").count(), 0);
    await page.getByRole("button", { name: "Previous page" }).click();
    await pageImage(s, 1);
    assert.equal(await page.locator("[data-overlay-id]").count(), 2);
  });

  it("saves under the default name with the overlays burned in and the text kept, then edits the saved copy", async (t) => {
    await setUp(t, { open: true });
    const page = s.page;
    // "Hello" shrunk into the page's top-left corner and the red stamp placed at 40 / 40 percent.
    const hello = page.locator(`[data-overlay-id="${await addText(page, "Hello")}"]`);
    await dragToCorner(page, hello);
    await shrink(page, hello);
    await uploadStamp(page);
    await page.getByRole("button", { name: "Use Full Image" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await page.getByAltText("Stamp", { exact: true }).click();
    await page.locator("[data-overlay-id]").nth(1).waitFor();

    const target = join(folder, "saved.pdf");
    const seen = s.dialogs.seen.length;
    s.dialogs.answer(target);
    await page.getByRole("button", { name: "Save", exact: true }).click();
    const prompt = await dialogAfter(s, seen);
    assert.equal(prompt.defaultValue, "multi-page_edited.pdf");
    const write = await s.ipc.waitFor("plugin:fs|write_file");
    await write.answered;
    assert.equal(write.ok, true, `write failed: ${write.value}`);
    assert.ok(existsSync(target));

    // The stamp (60 x 40, red) fills the width of its 20 x 20 percent box at 40 / 40 and is centred in it.
    const raster = await rasterise(target, 1, 36, folder);
    const original = await rasterise(report, 1, 36, s.folder("original"));
    const { width: W, height: H } = raster;
    const red = [255, 0, 0];
    assert.deepEqual(raster.at(W * 0.5, H * 0.5), red);
    assert.deepEqual(raster.at(W * 0.42, H * 0.5), red);
    assert.deepEqual(raster.at(W * 0.58, H * 0.5), red);
    // Above and below the image, inside its box, the page shows through.
    assert.deepEqual(raster.at(W * 0.5, H * 0.42), original.at(W * 0.5, H * 0.42));
    assert.deepEqual(raster.at(W * 0.5, H * 0.58), original.at(W * 0.5, H * 0.58));
    // "Hello" at the page's top-left corner, in black, where the original page is blank.
    const darkIn = (r) => {
      let n = 0;
      for (let y = 0; y < H * 0.04; y++) for (let x = 0; x < W * 0.08; x++) if (r.at(x, y)[0] < 128) n++;
      return n;
    };
    assert.equal(darkIn(original), 0);
    assert.ok(darkIn(raster) > 0, "no text pixels in the top-left corner");

    const text = await pdfText(target);
    assert.match(text, /Page 20 of 20/);
    assert.equal(count(text, "Hello"), 1);

    // The saved copy is the open document now: its overlays are part of it, nothing is unsaved, and the page
    // says where it went, in a notice that goes by itself.
    await page.getByRole("status").getByText(`Saved to ${target}`, { exact: true }).waitFor();
    await page.getByText("saved.pdf", { exact: true }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Save", exact: true }).isDisabled(), true);
    assert.equal(await page.locator("[data-overlay-id]").count(), 0);
    assert.equal(await page.getByText("*", { exact: true }).count(), 0);
    await pageImage(s, 1);
    await page.getByRole("status").waitFor({ state: "detached", timeout: 15_000 });
  });

  it("a second save, over the saved copy itself, burns only what was added since", async (t) => {
    await setUp(t, { open: true });
    const page = s.page;
    const target = join(folder, "saved.pdf");
    await addText(page, "Hello");
    await saveAs(s, target);
    await page.getByText("saved.pdf", { exact: true }).waitFor();
    assert.equal(await page.locator("[data-overlay-id]").count(), 0);
    await addText(page, "Second");
    await saveAs(s, target);
    await page.getByRole("status").getByText(`Saved to ${target}`, { exact: true }).waitFor();
    const text = await pdfText(target);
    assert.equal(count(text, "Hello"), 1);
    assert.equal(count(text, "Second"), 1);
    assert.equal(await page.getByRole("button", { name: "Save", exact: true }).isDisabled(), true);
  });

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

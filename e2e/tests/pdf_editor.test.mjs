// time limit: 300 s
// The PDF editor against the real core, first part: opening a 20-page report, zoom and renders, placing,
// editing, dragging and resizing overlays, a stamp through the file input and the crop dialog, saving with the
// overlays burned in (checked by rasterising the saved file) and the saved copy becoming the document.
// Each test starts its own core and browser and builds the document state it needs (setUp).
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";

import {
  addText, chooseZoom, count, dialogAfter, dragToCorner, near, openInEditor, overlayPercent, pageBox, pageImage, pdfText, rasterise, RED, saveAs, shrink, startEditor, uploadStamp,
} from "../pdf_editor_kit.mjs";

describe("PDF editor", () => {
  // The current test's session, its folder and the 20-page report in it.
  let s;
  let folder;
  let report;
  const setUp = async (t, options) => ({ s, folder, report } = await startEditor(t, options));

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
});

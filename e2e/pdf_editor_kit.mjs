// Steps and small file tools shared by the PDF editor's browser test and bench.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { deflateSync } from "node:zlib";

import { reportPdfs, startFor } from "./harness.mjs";

const run = promisify(execFile);

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const out = Buffer.alloc(8 + data.length + 4);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc32(body), 8 + data.length);
  return out;
}

/** A PNG of `width` x `height` pixels of one opaque colour [r, g, b]. */
export function solidPng(width, height, [r, g, b]) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const row = Buffer.from([0, ...Array.from({ length: width }, () => [r, g, b]).flat()]);
  const pixels = deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", pixels),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/** Page `page` of a PDF (its crop box, turned by its /Rotate) rasterised by pdftoppm at `dpi`: { width, height, at(x, y) -> [r, g, b] }. */
export async function rasterise(pdf, page, dpi, folder) {
  const base = join(folder, `raster-${page}`);
  // -cropbox: the page as a viewer shows it (pdftoppm otherwise draws the whole media box).
  await run("pdftoppm", ["-cropbox", "-f", String(page), "-l", String(page), "-r", String(dpi), "-singlefile", pdf, base]);
  const data = readFileSync(base + ".ppm");
  // Binary PPM: "P6", width, height, maximum, each after white space, then the pixels.
  const fields = [];
  let at = 0;
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(data[at]))) at++;
    let end = at;
    while (!/\s/.test(String.fromCharCode(data[end]))) end++;
    fields.push(data.subarray(at, end).toString("latin1"));
    at = end;
  }
  const pixels = data.subarray(at + 1);
  const width = Number(fields[1]);
  const height = Number(fields[2]);
  return {
    width,
    height,
    at(x, y) {
      const i = (Math.floor(y) * width + Math.floor(x)) * 3;
      return [pixels[i], pixels[i + 1], pixels[i + 2]];
    },
  };
}

/** The text layer of a PDF by pdftotext; `raw`: in the order the content draws it (overlapping texts stay whole). */
export async function pdfText(pdf, { raw = false } = {}) {
  const { stdout } = await run("pdftotext", [...(raw ? ["-raw"] : []), pdf, "-"]);
  return stdout;
}

/** Opens the editor, answers the open dialog with `path` and waits until page 1's image is shown. */
export async function openInEditor(s, path) {
  const { page } = s;
  if (!page.url().includes("/pdf-editor")) {
    await s.open("/pdf-editor");
    await page.getByText("No PDF loaded").waitFor();
  }
  s.dialogs.answer(path);
  await page.getByRole("button", { name: "Open PDF" }).click();
  // The toolbar names the new document once it is open; until then the previous one's image still shows.
  await page.getByText(path.slice(path.lastIndexOf("/") + 1), { exact: true }).waitFor();
  await pageImage(s, 1);
}

/** Waits until the image of `number` is shown and decoded. */
export async function pageImage(s, number) {
  const image = s.page.getByAltText(`Page ${number}`, { exact: true });
  await image.waitFor();
  await s.page.waitForFunction((n) => {
    const img = document.querySelector(`img[alt="Page ${n}"]`);
    return img !== null && img.complete && img.naturalWidth > 0;
  }, number);
  return image;
}

/** Picks a zoom chooser item by its text. */
export async function chooseZoom(page, label) {
  await page.getByRole("button", { name: "Zoom", exact: true }).click();
  await page.getByRole("option", { name: label, exact: true }).click();
}

/** The page box's bounding box in the window. */
export async function pageBox(page) {
  return page.getByTestId("pdf-page").boundingBox();
}

/** An overlay's box as percent of the page box. */
export async function overlayPercent(page, locator) {
  const box = await pageBox(page);
  const o = await locator.boundingBox();
  return {
    x: ((o.x - box.x) / box.width) * 100,
    y: ((o.y - box.y) / box.height) * 100,
    width: (o.width / box.width) * 100,
    height: (o.height / box.height) * 100,
  };
}

/**
 * A one-page PDF with the given media box, crop box and /Rotate, its page outlined in black (the outline is
 * all it draws).
 */
export function turnedPdf({ media = [0, 0, 612, 792], crop = media, rotate = 0 } = {}) {
  const [x0, y0, x1, y1] = media;
  const content = `2 w ${x0 + 1} ${y0 + 1} ${x1 - x0 - 2} ${y1 - y0 - 2} re S`;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    `<< /Type /Page /Parent 2 0 R /MediaBox [${media.join(" ")}] /CropBox [${crop.join(" ")}] /Rotate ${rotate} /Contents 4 0 R /Resources << >> >>`,
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ];
  let out = "%PDF-1.4\n";
  const offsets = objects.map((body, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) out += `${String(at).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

/**
 * The line of a text box as the page view shows it, and the box in points of a `pageWidth`-point wide page: the
 * characters that begin before the box's right edge, which cuts off what follows (as `pdftotext` keeps a
 * character that begins inside its area).
 */
export async function shownTextLine(page, id, pageWidth) {
  return page.evaluate(({ id, pageWidth }) => {
    const shown = document.querySelector("[data-testid=pdf-page]").getBoundingClientRect();
    const clip = document.querySelector(`[data-overlay-id="${id}"]`).firstElementChild;
    const edge = clip.getBoundingClientRect();
    const walker = document.createTreeWalker(clip, NodeFilter.SHOW_TEXT);
    let line = "";
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.length; i++) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const r = range.getBoundingClientRect();
        if (r.left < edge.right && r.right > edge.left) line += node.data[i];
      }
    }
    const k = pageWidth / shown.width;
    return {
      line,
      box: { x: (edge.left - shown.left) * k, y: (edge.top - shown.top) * k, width: edge.width * k, height: edge.height * k },
    };
  }, { id, pageWidth });
}

/** The text `pdftotext -layout` finds on page 1 of a PDF within a box given in points (to a tenth of one). */
export async function pdfTextIn(pdf, { x, y, width, height }) {
  const tenths = (v) => String(Math.round(v * 10));
  const { stdout } = await run("pdftotext", [
    "-layout", "-f", "1", "-l", "1", "-r", "720",
    "-x", tenths(x), "-y", tenths(y), "-W", tenths(width), "-H", tenths(height), pdf, "-",
  ]);
  return stdout;
}

// ---- Steps of the editor's browser tests ----

// The dialog after those seen so far.
export async function dialogAfter(s, seen) {
  await s.dialogs.waitFor(seen + 1);
  return s.dialogs.seen[seen];
}

// How often `part` occurs in `text`.
export const count = (text, part) => text.split(part).length - 1;

// Adds a text box through "Add Text Box" and types `content` into it; answers its overlay id.
export async function addText(page, content) {
  await page.getByRole("button", { name: "Add Text Box" }).click();
  const placed = page.locator("[data-overlay-id]").filter({ hasText: "Double-click to edit" });
  const id = await placed.getAttribute("data-overlay-id");
  await editText(page, id, content);
  return id;
}

// Saves through the Save button to `target` (the save dialog's answer) and waits for the file's write.
export async function saveAs(s, target) {
  s.ipc.clear();
  // Over an existing file the save prompt asks before replacing it.
  s.dialogs.answer(target, ...(existsSync(target) ? [true] : []));
  await s.page.getByRole("button", { name: "Save", exact: true }).click();
  const write = await s.ipc.waitFor("plugin:fs|write_file");
  await write.answered;
  assert.equal(write.ok, true, `write failed: ${write.value}`);
}

export async function editText(page, id, content) {
  const box = page.locator(`[data-overlay-id="${id}"]`);
  await box.dblclick();
  await box.locator("input").fill(content);
  await box.locator("input").press("Enter");
  await box.locator("input").waitFor({ state: "detached" });
}

export const near = (actual, expected, what, tolerance = 0.6) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not near ${expected}`);

// Drags the overlay up and left past the page's corner (the window's own corner is far beyond it).
export async function dragToCorner(page, overlay) {
  const o = await overlay.boundingBox();
  await page.mouse.move(o.x + 5, o.y + 5);
  await page.mouse.down();
  await page.mouse.move(1, 1, { steps: 4 });
  await page.mouse.up();
}

// Selects the overlay and drags its resize handle past the window's corner.
export async function shrink(page, overlay) {
  await overlay.click();
  const h = await overlay.locator("[data-resize-handle]").boundingBox();
  await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
  await page.mouse.down();
  await page.mouse.move(1, 1, { steps: 4 });
  await page.mouse.up();
}

export const RED = solidPng(60, 40, [255, 0, 0]);

// Chooses `png` as a stamp image through the file input; the crop dialog opens.
export async function uploadStamp(page, png = RED) {
  await page.getByTestId("stamp-file").setInputFiles({ name: "red.png", mimeType: "image/png", buffer: png });
  await page.getByRole("dialog").getByText("Crop Image").waitFor();
}

// What the console may hold: the failures the tests cause on purpose (a refused write shows as one failed
// resource, status 400).
export const EXPECTED_ERRORS = /^(Failed to save PDF:|Failed to open PDF:|Failed to load PDF:|Failed to load resource: .*status of 400)/;

// A core and browser of the test's own, ended with it, and the 20-page report in its folder "pdfs"; by then
// the page wrote no error to the console but the expected ones. With `open` the report is open in the editor.
export async function startEditor(t, { open = false } = {}) {
  let s;
  t.after(() => assert.deepEqual(s?.console.errors().filter((e) => !EXPECTED_ERRORS.test(e)), []));
  s = await startFor(t);
  const folder = s.folder("pdfs");
  const paths = await reportPdfs(folder, 1, { pages: 20 });
  const report = paths.find((p) => p.endsWith("multi-page.pdf"));
  assert.ok(report, `no multi-page report among ${paths}`);
  if (open) await openInEditor(s, report);
  return { s, folder, report };
}

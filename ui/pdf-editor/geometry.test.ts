// @vitest-environment node
import { describe, expect, it } from "vitest";

import {
  defaultSaveName,
  deviceScale,
  dragged,
  fileNameOf,
  fitZoom,
  pickDroppedPdf,
  placeWithTool,
  renderScale,
  resized,
  viewScale,
  zoomLabel,
} from "./geometry";
import type { OverlayPosition } from "./types";

const letter = { width: 612, height: 792 };
const stamp = { id: "s", name: "Logo", imageDataUrl: "data:image/png;base64,AA==", createdAt: "" };
const signature = { id: "g", name: "Me", dataUrl: "data:image/png;base64,BB==", createdAt: "" };
const pos = (p: Partial<OverlayPosition>): OverlayPosition => ({ x: 10, y: 10, width: 20, height: 20, rotation: 0, page: 1, ...p });

describe("view scale and fitting", () => {
  it.each([
    ["fit-width", "fit-width", 1, { width: 660, height: 500 }, 1],
    ["fit-page", "fit-page", 1, { width: 660, height: 444 }, 0.5],
    ["custom", "custom", 1.25, { width: 660, height: 444 }, 1.25],
    ["fit-page before layout", "fit-page", 0.8, null, 0.8],
  ] as const)("%s", (_name, mode, zoom, area, expected) => {
    expect(viewScale(mode, zoom, area, letter)).toBeCloseTo(expected, 6);
  });

  it("uses the zoom while the page width is unknown", () => {
    expect(viewScale("fit-page", 2, { width: 1000, height: 1000 }, { width: 0, height: 0 })).toBe(2);
  });

  it.each([
    ["a fit differing by more than 0.01 is applied", "fit-page", 1, { width: 660, height: 444 }, 0.5],
    ["a fit within 0.01 leaves the mode", "fit-page", 0.505, { width: 660, height: 444 }, null],
    ["custom never refits", "custom", 1, { width: 660, height: 444 }, null],
  ] as const)("%s", (_name, mode, zoom, area, expected) => {
    const got = fitZoom(mode, zoom, area, letter);
    if (expected === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(expected, 6);
  });
});

describe("renderScale", () => {
  it.each([
    ["first render at a small view scale", false, 1.5, 0.8, 1.5],
    ["first render at a view scale of 2.5", false, 1.5, 2.5, 2.5],
    ["1.9 reuses an image at 1.5", true, 1.5, 1.9, null],
    ["1.96 is past 1.3 times 1.5", true, 1.5, 1.96, 1.96],
    ["2 renders at 2", true, 1.5, 2, 2],
    ["back to 1 keeps the image at 2", true, 2, 1, null],
    ["1.25 keeps the image at 1.5", true, 1.5, 1.25, null],
  ] as const)("%s", (_name, hasImage, imageScale, scale, expected) => {
    expect(renderScale(hasImage, imageScale, scale)).toBe(expected);
  });
});

describe("deviceScale", () => {
  it.each([
    ["pixel ratio 1", 1.5, 1, letter, 1.5],
    ["pixel ratio 2", 1.5, 2, letter, 3],
    ["an unknown ratio counts as 1", 2, 0, letter, 2],
  ] as const)("%s", (_name, scale, ratio, page, expected) => {
    expect(deviceScale(scale, ratio, page)).toBeCloseTo(expected, 6);
  });

  it("lowers the scale to stay within 50 megapixels", () => {
    const a0 = { width: 2384, height: 3370 };
    const s = deviceScale(1.5, 2, a0);
    expect(s).toBeLessThan(3);
    const pixels = Math.trunc(Math.fround(2384 * s)) * Math.trunc(Math.fround(3370 * s));
    expect(pixels).toBeLessThanOrEqual(50_000_000);
    expect(pixels).toBeGreaterThan(49_000_000);
  });
});

describe("placeWithTool", () => {
  it.each([
    ["text at 95 / 95", "text", 95, 95, { x: 80, y: 90, width: 20, height: 10 }],
    ["stamp at 95 / 95", "stamp", 95, 95, { x: 80, y: 80, width: 20, height: 20 }],
    ["signature at 95 / 95", "signature", 95, 95, { x: 80, y: 90, width: 20, height: 5 }],
    ["text at a negative point", "text", -3, -1, { x: 0, y: 0, width: 20, height: 10 }],
    ["stamp in the middle", "stamp", 30.5, 40.25, { x: 30.5, y: 40.25, width: 20, height: 20 }],
  ] as const)("%s", (_name, tool, px, py, box) => {
    const placed = placeWithTool(tool, px, py, 4, [stamp], [signature]);
    expect(placed?.position).toEqual({ ...box, rotation: 0, page: 4 });
  });

  it("places the oldest library item with its own fields", () => {
    const second = { ...stamp, id: "s2", name: "Other" };
    expect(placeWithTool("stamp", 1, 1, 1, [stamp, second], [])).toMatchObject({ type: "stamp", imageUrl: stamp.imageDataUrl, name: "Logo" });
    expect(placeWithTool("signature", 1, 1, 1, [], [signature])).toMatchObject({ type: "signature", dataUrl: signature.dataUrl, name: "Me" });
    expect(placeWithTool("text", 1, 1, 1, [], [])).toMatchObject({ content: "Text", fontSize: 14, fontFamily: "Helvetica", color: "#000000", bold: false, italic: false });
  });

  it.each([["stamp"], ["signature"], [null]] as const)("places nothing for %s without an item", (tool) => {
    expect(placeWithTool(tool, 10, 10, 1, [], [])).toBeNull();
  });
});

describe("dragging and resizing", () => {
  it.each([
    ["a move within the page", pos({}), 5, -5, { x: 15, y: 5 }],
    ["past the right and bottom edges", pos({ x: 70, y: 70 }), 50, 50, { x: 80, y: 80 }],
    ["past the left and top edges", pos({}), -50, -50, { x: 0, y: 0 }],
  ] as const)("drag: %s", (_name, start, dx, dy, expected) => {
    expect(dragged(start, dx, dy)).toEqual({ ...start, ...expected });
  });

  it.each([
    ["grows freely", pos({}), 5, 10, { width: 25, height: 30 }],
    ["at x 90 at most 10 wide", pos({ x: 90, width: 8 }), 20, 0, { width: 10, height: 20 }],
    ["never under 5", pos({}), -40, -40, { width: 5, height: 5 }],
    ["5 wins over the page edge", pos({ x: 97, width: 3, y: 98, height: 2 }), 10, 10, { width: 5, height: 5 }],
  ] as const)("resize: %s", (_name, start, dx, dy, expected) => {
    expect(resized(start, dx, dy)).toEqual({ ...start, ...expected });
  });
});

describe("labels and names", () => {
  it.each([
    ["fit-width", 1, "Fit Width"],
    ["fit-page", 1, "Fit Page"],
    ["custom", 1.25, "125%"],
    ["custom", 0.505, "51%"],
    ["custom", 0.7777, "78%"],
  ] as const)("%s at %s shows %s", (mode, zoom, label) => expect(zoomLabel(mode, zoom)).toBe(label));

  it.each([
    ["Report.pdf", "Report_edited.pdf"],
    ["Report.PDF", "Report.PDF"],
    ["a.pdf.pdf", "a_edited.pdf.pdf"],
    [null, "edited_document.pdf"],
  ])("save name of %s", (name, expected) => expect(defaultSaveName(name)).toBe(expected));

  it.each([
    ["/home/u/Report.pdf", "Report.pdf"],
    ["/home/u/", "document.pdf"],
    ["plain.pdf", "plain.pdf"],
  ])("file name of %s", (path, expected) => expect(fileNameOf(path)).toBe(expected));
});

describe("pickDroppedPdf", () => {
  it.each([
    ["a PNG alone opens nothing", ["a.png"], "file:///tmp/a.png", null],
    ["a PNG and a PDF open the PDF", ["a.png", "B.PDF"], "file:///tmp/a.png\r\nfile:///tmp/x/B.PDF", { name: "B.PDF", path: "/tmp/x/B.PDF" }],
    ["only the first PDF counts", ["one.pdf", "two.pdf"], "file:///tmp/two.pdf\nfile:///tmp/one.pdf", { name: "one.pdf", path: "/tmp/one.pdf" }],
    ["an escaped path", ["my report.pdf"], "# comment\nfile:///tmp/my%20report.pdf", { name: "my report.pdf", path: "/tmp/my report.pdf" }],
    ["a PDF with no path", ["a.pdf"], "", { name: "a.pdf", path: null }],
    ["a URI list alone", [], "https://x.test/a.pdf\nfile:///tmp/c.pdf", { name: "c.pdf", path: "/tmp/c.pdf" }],
  ] as const)("%s", (_name, names, uris, expected) => {
    expect(pickDroppedPdf([...names], uris)).toEqual(expected);
  });
});

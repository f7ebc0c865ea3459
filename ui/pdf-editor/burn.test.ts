// @vitest-environment node
// burnOverlays read back with pdf-lib: the page content streams are decoded and their drawing operators
// followed, so every check is of where the image or text really lands in page space.
import { PDFDocument, PDFArray, PDFRawStream, PDFName, degrees, type PDFPage } from "pdf-lib";
import { describe, expect, it } from "vitest";

import { burnOverlays, parseColor } from "./burn";
import type { Overlay, OverlayPosition } from "./types";

async function through(bytes: Uint8Array, stream: CompressionStream | DecompressionStream): Promise<Uint8Array> {
  const out = new Response(bytes as BodyInit).body!.pipeThrough(stream);
  return new Uint8Array(await new Response(out).arrayBuffer());
}

const latin1 = (bytes: Uint8Array) => new TextDecoder("latin1").decode(bytes);
const ascii = (text: string) => Uint8Array.from(text, (c) => c.charCodeAt(0));

function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function u32(n: number): Uint8Array {
  const out = new Uint8Array(4);
  new DataView(out.buffer).setUint32(0, n);
  return out;
}

function chunk(type: string, data: Uint8Array): Uint8Array {
  const body = concat([ascii(type), data]);
  return concat([u32(data.length), body, u32(crc32(body))]);
}

// A w x h PNG of one opaque colour, as a data URL.
async function png(w: number, h: number): Promise<string> {
  const header = concat([u32(w), u32(h), Uint8Array.of(8, 2, 0, 0, 0)]); // 8-bit RGB
  const row = Uint8Array.from([0, ...Array.from({ length: w }, () => [200, 0, 0]).flat()]);
  const pixels = await through(concat(Array.from({ length: h }, () => row)), new CompressionStream("deflate"));
  const file = concat([Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a), chunk("IHDR", header), chunk("IDAT", pixels), chunk("IEND", new Uint8Array())]);
  return "data:image/png;base64," + btoa(latin1(file));
}

const JPEG_4x2 =
  "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgMCAgMDAwMEAwMEBQgFBQQEBQoHBwYIDAoMDAsKCwsNDhIQDQ4RDgsLEBYQERMUFRUVDA8XGBYUGBIUFRT/2wBDAQMEBAUEBQkFBQkUDQsNFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBT/wAARCAACAAQDAREAAhEBAxEB/8QAFAABAAAAAAAAAAAAAAAAAAAACf/EABQQAQAAAAAAAAAAAAAAAAAAAAD/xAAVAQEBAAAAAAAAAAAAAAAAAAAGCf/EABQRAQAAAAAAAAAAAAAAAAAAAAD/2gAMAwEAAhEDEQA/AD3VTB3/2Q==";

type PageSetup = { rotate?: number; crop?: [number, number, number, number] };

async function makePdf(pages: PageSetup[]): Promise<Uint8Array> {
  const doc = await PDFDocument.create();
  for (const setup of pages) {
    const page = doc.addPage([612, 792]);
    page.drawText("Original text", { x: 72, y: 700, size: 12 });
    if (setup.rotate) page.setRotation(degrees(setup.rotate));
    if (setup.crop) page.setCropBox(...setup.crop);
  }
  return doc.save();
}

const at = (position: Partial<OverlayPosition>): OverlayPosition => ({ x: 0, y: 0, width: 10, height: 10, rotation: 0, page: 1, ...position });

const textOverlay = (position: Partial<OverlayPosition>, extra: Partial<Overlay> = {}): Overlay =>
  ({
    id: "t",
    type: "text",
    position: at(position),
    createdAt: "2026-01-01T00:00:00.000Z",
    content: "Hello",
    fontSize: 14,
    fontFamily: "Helvetica",
    color: "#000000",
    bold: false,
    italic: false,
    ...extra,
  }) as Overlay;

const imageOverlay = (position: Partial<OverlayPosition>, url: string, type: "stamp" | "signature" = "stamp"): Overlay =>
  type === "stamp"
    ? { id: "i", type, position: at(position), createdAt: "2026-01-01T00:00:00.000Z", imageUrl: url, name: "Logo" }
    : { id: "i", type, position: at(position), createdAt: "2026-01-01T00:00:00.000Z", dataUrl: url, name: "Me" };

type Matrix = [number, number, number, number, number, number];
type Point = [number, number];
type Drawn =
  | { kind: "image"; ctm: Matrix }
  | { kind: "text"; tm: Matrix; fill: number[]; text: string; clip: Point[] | null };

const multiply = (m: Matrix, n: Matrix): Matrix => [
  m[0] * n[0] + m[1] * n[2],
  m[0] * n[1] + m[1] * n[3],
  m[2] * n[0] + m[3] * n[2],
  m[2] * n[1] + m[3] * n[3],
  m[4] * n[0] + m[5] * n[2] + n[4],
  m[4] * n[1] + m[5] * n[3] + n[5],
];

async function contentOf(page: PDFPage): Promise<string> {
  const contents = page.node.Contents();
  const refs = contents instanceof PDFArray ? contents.asArray() : contents ? [contents] : [];
  const parts = await Promise.all(
    refs.map(async (ref) => {
      const stream = page.doc.context.lookup(ref) as PDFRawStream;
      const filter = stream.dict.get(PDFName.of("Filter"));
      return latin1(filter ? await through(stream.contents, new DecompressionStream("deflate")) : stream.contents);
    }),
  );
  return parts.join("\n");
}

// Follows q/Q/cm/Tm/rg/Do/Tj (and m/l/W paths) through the page's content: what is drawn, with its matrix in
// page space and, for text, the clip path in force.
async function drawnOn(page: PDFPage): Promise<Drawn[]> {
  const tokens = (await contentOf(page)).match(/<[0-9A-Fa-f]*>|\((?:\\.|[^\\)])*\)|\/[^\s/<>()[\]]+|[^\s/<>()[\]]+/g) ?? [];
  const drawn: Drawn[] = [];
  const stack: { ctm: Matrix; clip: Point[] | null }[] = [];
  let ctm: Matrix = [1, 0, 0, 1, 0, 0];
  let path: Point[] = [];
  let clipPath: Point[] | null = null;
  let clipping = false;
  let tm: Matrix = [1, 0, 0, 1, 0, 0];
  let fill = [0, 0, 0];
  let operands: string[] = [];
  const nums = () => operands.map(Number);
  for (const token of tokens) {
    if (/^[-+.\d]/.test(token) || token.startsWith("/") || token.startsWith("<") || token.startsWith("(")) {
      operands.push(token);
      continue;
    }
    if (token === "q") stack.push({ ctm, clip: clipPath });
    else if (token === "Q") ({ ctm, clip: clipPath } = stack.pop() ?? { ctm: [1, 0, 0, 1, 0, 0], clip: null });
    else if (token === "m" || token === "l") {
      const [x, y] = nums();
      if (token === "m") path = [];
      path.push([ctm[0] * x + ctm[2] * y + ctm[4], ctm[1] * x + ctm[3] * y + ctm[5]]);
    } else if (token === "W") clipping = true;
    else if (token === "n") {
      if (clipping) clipPath = path;
      clipping = false;
      path = [];
    }
    else if (token === "cm") ctm = multiply(nums() as Matrix, ctm);
    else if (token === "BT") tm = [1, 0, 0, 1, 0, 0];
    else if (token === "Tm") tm = nums() as Matrix;
    else if (token === "rg") fill = nums();
    else if (token === "Do") drawn.push({ kind: "image", ctm });
    else if (token === "Tj") {
      const hex = operands[0].startsWith("<") ? operands[0].slice(1, -1) : "";
      const text = hex ? String.fromCharCode(...(hex.match(/../g) ?? []).map((h) => parseInt(h, 16))) : operands[0].slice(1, -1);
      drawn.push({ kind: "text", tm: multiply(tm, ctm), fill, text, clip: clipPath });
    }
    operands = [];
  }
  return drawn;
}

// The page-space box that the unit square covers under a matrix.
function boxOf(m: Matrix) {
  const xs = [m[4], m[4] + m[0], m[4] + m[2], m[4] + m[0] + m[2]];
  const ys = [m[5], m[5] + m[1], m[5] + m[3], m[5] + m[1] + m[3]];
  return { left: Math.min(...xs), bottom: Math.min(...ys), right: Math.max(...xs), top: Math.max(...ys) };
}

async function burnAndRead(pages: PageSetup[], overlays: Overlay[]) {
  const out = await burnOverlays(await makePdf(pages), overlays);
  const doc = await PDFDocument.load(out);
  // The page's own text is drawn first (its "Original text"); the rest are the overlays.
  const drawnPages = await Promise.all(doc.getPages().map(drawnOn));
  return drawnPages.map((drawn) => drawn.filter((d) => d.kind === "image" || d.text !== "Original text"));
}

const close = (actual: number[], expected: number[]) =>
  actual.forEach((v, i) => expect(v, `component ${i} of [${actual.join(", ")}]`).toBeCloseTo(expected[i], 3));

describe("burnOverlays geometry", () => {
  it("puts text one font size below the box's top on an upright 612 x 792 page", async () => {
    const [drawn] = await burnAndRead([{}], [textOverlay({ x: 10, y: 10, width: 30, height: 5 }, { color: "ff0000" } as Partial<Overlay>)]);
    expect(drawn).toHaveLength(1);
    const text = drawn[0] as Extract<Drawn, { kind: "text" }>;
    expect(text.text).toBe("Hello");
    close(text.tm, [1, 0, 0, 1, 61.2, 698.8]);
    close(text.fill, [1, 0, 0]);
  });

  it.each([
    // A square image in a 200 x 100 point box: 100 x 100, 50 points in from each side.
    ["square image, upright page", {}, png(2, 2), at({ x: 10, y: 10, width: (200 / 612) * 100, height: (100 / 792) * 100 }), { left: 111.2, bottom: 612.8, right: 211.2, top: 712.8 }, [100, 0]],
    // A wide JPEG in a tall box: as wide as the box, centred vertically.
    ["wide JPEG, upright page", {}, JPEG_4x2, at({ x: 0, y: 50, width: 50, height: 50 }), { left: 0, bottom: 198 - 76.5, right: 306, top: 198 + 76.5 }, [306, 0]],
    // Quarter turn: the page is shown 792 wide and 612 high; the top-left of the view is the page's
    // bottom-left corner, and the image's x axis runs up the page so that it shows upright.
    ["square image, page turned 90", { rotate: 90 }, png(2, 2), at({ x: 0, y: 0, width: 10, height: 10 }), { left: 0, bottom: 9, right: 61.2, top: 70.2 }, [0, 61.2]],
    // Half a turn: the view's top-left is the page's bottom-right corner.
    ["square image, page turned 180", { rotate: 180 }, png(2, 2), at({ x: 0, y: 0, width: 10, height: 10 }), { left: 612 - 61.2, bottom: 9, right: 612, top: 70.2 }, [-61.2, 0]],
    ["square image, page turned 270", { rotate: 270 }, png(2, 2), at({ x: 0, y: 0, width: 10, height: 10 }), { left: 612 - 61.2, bottom: 792 - 70.2, right: 612, top: 792 - 9 }, [0, -61.2]],
    // Crop box 100..400 x 100..500 (300 x 400 shown): percentages are of the crop box, from its corner.
    ["square image, cropped page", { crop: [100, 100, 300, 400] }, png(2, 2), at({ x: 50, y: 50, width: 10, height: 10 }), { left: 250, bottom: 265, right: 280, top: 295 }, [30, 0]],
    // Both: crop box turned a quarter, shown 400 wide and 300 high.
    ["square image, cropped and turned", { crop: [100, 100, 300, 400], rotate: 90 }, png(2, 2), at({ x: 0, y: 0, width: 10, height: 10 }), { left: 100, bottom: 105, right: 130, top: 135 }, [0, 30]],
  ] as const)("%s", async (_name, setup, url, position, box, xAxis) => {
    const [drawn] = await burnAndRead([setup as PageSetup], [imageOverlay(position, await url)]);
    expect(drawn).toHaveLength(1);
    const { ctm } = drawn[0] as Extract<Drawn, { kind: "image" }>;
    const got = boxOf(ctm);
    close([got.left, got.bottom, got.right, got.top], [box.left, box.bottom, box.right, box.top]);
    close([ctm[0], ctm[1]], [...xAxis]);
  });

  it.each([
    ["upright", {}, [1, 0, 0, 1, 61.2, 792 - 79.2 - 14]],
    // Shown 792 x 612: the box's top-left (79.2, 61.2) less a font size is the page point (75.2, 79.2).
    ["turned 90", { rotate: 90 }, [0, 1, -1, 0, 75.2, 79.2]],
    ["cropped", { crop: [100, 100, 300, 400] }, [1, 0, 0, 1, 130, 500 - 40 - 14]],
  ] as const)("text on a page %s", async (_name, setup, tm) => {
    const [drawn] = await burnAndRead([setup as PageSetup], [textOverlay({ x: 10, y: 10 })]);
    close((drawn[0] as Extract<Drawn, { kind: "text" }>).tm, [...tm]);
  });

  it("clips text to its box, as the page view does", async () => {
    const content = "A line of text far longer than its box";
    const [drawn] = await burnAndRead([{}], [textOverlay({ x: 10, y: 10, width: 10, height: 5 }, { content } as Partial<Overlay>)]);
    const text = drawn[0] as Extract<Drawn, { kind: "text" }>;
    expect(text.text).toBe(content);
    // The box 61.2 .. 122.4 across and 673.2 .. 712.8 up.
    expect(text.clip).toHaveLength(4);
    text.clip!.forEach((p, i) => close(p, [[61.2, 712.8], [122.4, 712.8], [122.4, 673.2], [61.2, 673.2]][i]));
  });

  it.each([
    ["an overlay turned 30 degrees", {}, 30],
    ["a page turned 90", { rotate: 90 }, 0],
  ] as const)("turns the clip with the text on %s", async (_name, setup, rotation) => {
    const [drawn] = await burnAndRead([setup as PageSetup], [textOverlay({ x: 10, y: 10, width: 30, height: 5, rotation })]);
    const { tm, clip } = drawn[0] as Extract<Drawn, { kind: "text" }>;
    // The clip's top edge runs along the text's baseline direction, one font size above its start.
    const [a, b, , d] = clip!;
    const along = Math.hypot(b[0] - a[0], b[1] - a[1]);
    close([(b[0] - a[0]) / along, (b[1] - a[1]) / along], [tm[0], tm[1]]);
    const down = Math.hypot(d[0] - a[0], d[1] - a[1]);
    close([a[0] + ((d[0] - a[0]) / down) * 14, a[1] + ((d[1] - a[1]) / down) * 14], [tm[4], tm[5]]);
  });

  it("draws page by page in list order and skips pages past the end", async () => {
    const overlays = [
      textOverlay({ page: 2 }, { content: "second" } as Partial<Overlay>),
      textOverlay({ page: 1 }, { content: "first" } as Partial<Overlay>),
      textOverlay({ page: 2 }, { content: "third" } as Partial<Overlay>),
      textOverlay({ page: 3 }, { content: "gone" } as Partial<Overlay>),
      imageOverlay({ page: 1 }, await png(1, 1), "signature"),
    ];
    const pages = await burnAndRead([{}, {}], overlays);
    expect(pages.map((p) => p.map((d) => (d.kind === "text" ? d.text : "image")))).toEqual([
      ["first", "image"],
      ["second", "third"],
    ]);
  });

  it.each([
    ["a document that is not a PDF", new TextEncoder().encode("not a pdf"), []],
    ["a text the standard font cannot encode", null, [textOverlay({}, { content: "Жук" } as Partial<Overlay>)]],
    ["an image that is not the type its data URL names", null, [imageOverlay({}, JPEG_4x2.replace("image/jpeg", "image/png"))]],
    ["an image of an unknown type that is neither PNG nor JPEG", null, [imageOverlay({}, "data:image/gif;base64,R0lGODlhAQABAAAAACw=")]],
  ] as const)("fails for %s", async (_name, bytes, overlays) => {
    await expect(burnOverlays(bytes ?? (await makePdf([{}])), [...overlays])).rejects.toBeDefined();
  });

  it("embeds an image of an unknown type as JPEG when it is not PNG", async () => {
    const [drawn] = await burnAndRead([{}], [imageOverlay({}, JPEG_4x2.replace("image/jpeg", "application/octet-stream"))]);
    expect(drawn.map((d) => d.kind)).toEqual(["image"]);
  });
});

describe("parseColor", () => {
  it.each([
    ["#ff0000", [1, 0, 0]],
    ["ff0000", [1, 0, 0]],
    ["#00FF00", [0, 1, 0]],
    ["#fff", [0, 0, 0]],
    ["#12345g", [0, 0, 0]],
    ["", [0, 0, 0]],
  ])("%s", (color, rgb) => {
    const c = parseColor(color);
    expect([c.r, c.g, c.b]).toEqual(rgb);
  });
});

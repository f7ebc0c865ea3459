// Draws the overlays into the pages' content with pdf-lib and returns the new document's bytes.
//
// Overlay positions are percent of the page as the editor shows it: the crop box (within the media box),
// turned by the page's /Rotate. They are mapped back into unrotated page space here, so the saved file shows
// every overlay where the page view showed it, upright, also on rotated and cropped pages.
import fontkit from "@pdf-lib/fontkit";
import {
  PDFDocument, StandardFonts, clip, closePath, degrees, endPath, lineTo, moveTo, popGraphicsState, pushGraphicsState, rgb,
  type PDFFont, type PDFImage, type PDFPage,
} from "pdf-lib";

import { standardFontServes, textsOf } from "./textFont";
import type { Overlay } from "./types";

export interface BurnOptions {
  /**
   * A TrueType font for text that the standard font cannot encode: a document with any such text has all its
   * text drawn in it, embedded as a subset. Without it such text fails as the standard font's encoding does.
   */
  unicodeFont?: Uint8Array;
}

/** The shown part of a page in page space and the page's clockwise rotation (0, 90, 180 or 270). */
export interface PageFrame {
  left: number;
  bottom: number;
  right: number;
  top: number;
  rotation: number;
}

type Box = { left: number; bottom: number; right: number; top: number };

function boxOf(r: { x: number; y: number; width: number; height: number }): Box {
  const [left, right] = [r.x, r.x + r.width].sort((a, b) => a - b);
  const [bottom, top] = [r.y, r.y + r.height].sort((a, b) => a - b);
  return { left, bottom, right, top };
}

export function pageFrame(page: PDFPage): PageFrame {
  const media = boxOf(page.getMediaBox());
  const crop = boxOf(page.getCropBox());
  const shown: Box = {
    left: Math.max(media.left, crop.left),
    bottom: Math.max(media.bottom, crop.bottom),
    right: Math.min(media.right, crop.right),
    top: Math.min(media.top, crop.top),
  };
  // A crop box wholly outside the media box counts as absent.
  const box = shown.right > shown.left && shown.top > shown.bottom ? shown : media;
  return { ...box, rotation: rotationOf(page) };
}

function rotationOf(page: PDFPage): number {
  const r = ((page.getRotation().angle % 360) + 360) % 360;
  return r % 90 === 0 ? r : 0;
}

/** The page's size as shown: the crop box's, with width and height exchanged for a quarter turn. */
export function shownSize(frame: PageFrame): { width: number; height: number } {
  const w = frame.right - frame.left;
  const h = frame.top - frame.bottom;
  return frame.rotation % 180 === 0 ? { width: w, height: h } : { width: h, height: w };
}

/** A point of the shown page (points from its top-left corner, y downward) in page space. */
export function toPageSpace(frame: PageFrame, u: number, v: number): { x: number; y: number } {
  switch (frame.rotation) {
    case 90:
      return { x: frame.left + v, y: frame.bottom + u };
    case 180:
      return { x: frame.right - u, y: frame.bottom + v };
    case 270:
      return { x: frame.right - v, y: frame.top - u };
    default:
      return { x: frame.left + u, y: frame.top - v };
  }
}

/** A point turned `angle` degrees counter-clockwise about `centre` (page space, y upward). */
function turnAbout(p: { x: number; y: number }, centre: { x: number; y: number }, angle: number): { x: number; y: number } {
  const a = (angle * Math.PI) / 180;
  const dx = p.x - centre.x;
  const dy = p.y - centre.y;
  return { x: centre.x + dx * Math.cos(a) - dy * Math.sin(a), y: centre.y + dx * Math.sin(a) + dy * Math.cos(a) };
}

/** "#rrggbb" (the "#" optional, either letter case) as fractions; anything else is black. */
export function parseColor(color: string): { r: number; g: number; b: number } {
  const hex = color.replace("#", "");
  if (!/^[0-9a-fA-F]{6}$/.test(hex)) return { r: 0, g: 0, b: 0 };
  const part = (i: number) => parseInt(hex.slice(i, i + 2), 16) / 255;
  return { r: part(0), g: part(2), b: part(4) };
}

/** The bytes of the Base64 text after a data URL's first comma. */
export function decodeDataUrl(url: string): Uint8Array {
  const binary = atob(url.slice(url.indexOf(",") + 1));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function embedImage(doc: PDFDocument, url: string): Promise<PDFImage> {
  const bytes = decodeDataUrl(url);
  if (url.startsWith("data:image/png")) return doc.embedPng(bytes);
  if (url.startsWith("data:image/jpeg") || url.startsWith("data:image/jpg")) return doc.embedJpg(bytes);
  try {
    return await doc.embedPng(bytes);
  } catch {
    return doc.embedJpg(bytes);
  }
}

export async function burnOverlays(
  pdfBytes: Uint8Array | ArrayBuffer,
  overlays: Overlay[],
  options: BurnOptions = {},
): Promise<Uint8Array> {
  const doc = await PDFDocument.load(pdfBytes);
  const unicode = options.unicodeFont !== undefined && !standardFontServes(textsOf(overlays));
  if (unicode) doc.registerFontkit(fontkit);
  const pages = doc.getPages();

  const groups = new Map<number, Overlay[]>();
  for (const overlay of overlays) {
    const index = overlay.position.page - 1;
    const group = groups.get(index);
    if (group) group.push(overlay);
    else groups.set(index, [overlay]);
  }

  // One embedded copy per distinct image and one font for the whole document.
  const images = new Map<string, Promise<PDFImage>>();
  let font: PDFFont | null = null;

  for (const index of [...groups.keys()].sort((a, b) => a - b)) {
    if (index < 0 || index >= pages.length) continue;
    const page = pages[index];
    const frame = pageFrame(page);
    const { width: W, height: H } = shownSize(frame);
    for (const overlay of groups.get(index)!) {
      const { x, y, width, height, rotation } = overlay.position;
      const left = (x / 100) * W;
      const top = (y / 100) * H;
      const BW = (width / 100) * W;
      const BH = (height / 100) * H;
      const angle = degrees(frame.rotation + rotation);

      if (overlay.type === "text") {
        font ??= await (unicode ? doc.embedFont(options.unicodeFont!, { subset: true }) : doc.embedFont(StandardFonts.Helvetica));
        const start = toPageSpace(frame, left, top + overlay.fontSize);
        const { r, g, b } = parseColor(overlay.color);
        // The page view shows the text on one line cut off at its box: the saved text is cut off there too.
        const corners = [
          [left, top],
          [left + BW, top],
          [left + BW, top + BH],
          [left, top + BH],
        ].map(([u, v]) => turnAbout(toPageSpace(frame, u, v), start, rotation));
        page.pushOperators(
          pushGraphicsState(),
          moveTo(corners[0].x, corners[0].y),
          ...corners.slice(1).map((c) => lineTo(c.x, c.y)),
          closePath(),
          clip(),
          endPath(),
        );
        page.drawText(overlay.content, { x: start.x, y: start.y, size: overlay.fontSize, font, color: rgb(r, g, b), rotate: angle });
        page.pushOperators(popGraphicsState());
        continue;
      }

      const url = overlay.type === "stamp" ? overlay.imageUrl : overlay.dataUrl;
      let pending = images.get(url);
      if (!pending) {
        pending = embedImage(doc, url);
        images.set(url, pending);
      }
      const image = await pending;
      const s = Math.min(BW / image.width, BH / image.height);
      const dw = image.width * s;
      const dh = image.height * s;
      // The image's own lower-left corner is the shown box's bottom-left corner.
      const corner = toPageSpace(frame, left + (BW - dw) / 2, top + (BH - dh) / 2 + dh);
      page.drawImage(image, { x: corner.x, y: corner.y, width: dw, height: dh, rotate: angle });
    }
  }

  return doc.save();
}

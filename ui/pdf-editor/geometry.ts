// The page view's arithmetic: view scale and fitting, when to render and at what scale, where a click places
// an overlay, dragging and resizing limits, the zoom chooser's label and the default names. Pure.
import type { NewOverlay, OverlayPosition, SavedSignature, SavedStamp, Tool, ZoomMode } from "./types";

export const MIN_RENDER_SCALE = 1.5;
export const RERENDER_FACTOR = 1.3;
export const FIT_ROOM = 48;
export const FIT_TOLERANCE = 0.01;
export const MIN_OVERLAY_SIZE = 5;
/** The core renders no page image larger than this many pixels. */
export const VIEW_MAX_PIXELS = 50_000_000;

export interface Size {
  width: number;
  height: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** CSS pixels per point; `area` is the work area's client size, null before it is laid out. */
export function viewScale(mode: ZoomMode, zoom: number, area: Size | null, page: Size): number {
  if (!area || page.width === 0) return zoom;
  const w = area.width - FIT_ROOM;
  const h = area.height - FIT_ROOM;
  if (mode === "fit-width") return w / page.width;
  if (mode === "fit-page") return Math.min(w / page.width, h / page.height);
  return zoom;
}

/** The zoom a fit mode asks for, or null when nothing is to change. */
export function fitZoom(mode: ZoomMode, zoom: number, area: Size | null, page: Size): number | null {
  if (mode === "custom" || page.width === 0 || page.height === 0) return null;
  const scale = viewScale(mode, zoom, area, page);
  return Math.abs(scale - zoom) > FIT_TOLERANCE ? scale : null;
}

/**
 * The scale to render at, or null when the shown image serves: a new render is needed without an image,
 * or when the view scale exceeds 1.3 times the image's scale (then at the view scale, at least 1.5).
 */
export function renderScale(hasImage: boolean, imageScale: number, scale: number): number | null {
  const sharper = scale > RERENDER_FACTOR * imageScale;
  if (hasImage && !sharper && imageScale >= MIN_RENDER_SCALE) return null;
  return sharper ? Math.max(MIN_RENDER_SCALE, scale) : imageScale;
}

/** Pixels per point asked of the core: the render scale times the display's pixel ratio, within the budget. */
export function deviceScale(scale: number, pixelRatio: number, page: Size): number {
  const wanted = scale * (pixelRatio > 0 ? pixelRatio : 1);
  const area = page.width * page.height;
  if (area <= 0) return wanted;
  // A hair under the exact bound, so that the core's single-precision products stay within it.
  const budget = Math.sqrt(VIEW_MAX_PIXELS / area) * 0.999;
  return Math.min(wanted, budget);
}

/** The overlay a click at (px, py) percent places with the active tool, or null when there is nothing to place. */
export function placeWithTool(
  tool: Tool,
  px: number,
  py: number,
  page: number,
  stamps: SavedStamp[],
  signatures: SavedSignature[],
): NewOverlay | null {
  // Every box is kept on the page; a signature's top stays within 90 percent like a text box's.
  const box = (width: number, height: number, maxY: number): OverlayPosition => ({
    x: clamp(px, 0, 100 - width),
    y: clamp(py, 0, maxY),
    width,
    height,
    rotation: 0,
    page,
  });
  switch (tool) {
    case "text":
      return { type: "text", position: box(20, 10, 90), ...TEXT_DEFAULTS, content: "Text" };
    case "signature": {
      const first = signatures[0];
      return first ? { type: "signature", position: box(20, 5, 90), dataUrl: first.dataUrl, name: first.name } : null;
    }
    case "stamp": {
      const first = stamps[0];
      return first ? { type: "stamp", position: box(20, 20, 80), imageUrl: first.imageDataUrl, name: first.name } : null;
    }
    default:
      return null;
  }
}

export const TEXT_DEFAULTS = {
  fontSize: 14,
  fontFamily: "Helvetica",
  color: "#000000",
  bold: false,
  italic: false,
} as const;

/** Fixed placements of a library click and of "Add Text Box". */
export function stampAt(stamp: SavedStamp, page: number): NewOverlay {
  return { type: "stamp", position: { x: 40, y: 40, width: 20, height: 20, rotation: 0, page }, imageUrl: stamp.imageDataUrl, name: stamp.name };
}

export function signatureAt(signature: SavedSignature, page: number): NewOverlay {
  return { type: "signature", position: { x: 35, y: 70, width: 30, height: 10, rotation: 0, page }, dataUrl: signature.dataUrl, name: signature.name };
}

export function textBoxAt(page: number): NewOverlay {
  return { type: "text", position: { x: 10, y: 10, width: 30, height: 5, rotation: 0, page }, ...TEXT_DEFAULTS, content: "Double-click to edit" };
}

/** A drag by (dx, dy) percent from the position at the press, kept on the page. */
export function dragged(start: OverlayPosition, dx: number, dy: number): OverlayPosition {
  return {
    ...start,
    x: clamp(start.x + dx, 0, 100 - start.width),
    y: clamp(start.y + dy, 0, 100 - start.height),
  };
}

/** A resize by (dx, dy) percent from the size at the press: within the page, never under 5. */
export function resized(start: OverlayPosition, dx: number, dy: number): OverlayPosition {
  return {
    ...start,
    width: Math.max(MIN_OVERLAY_SIZE, Math.min(start.width + dx, 100 - start.x)),
    height: Math.max(MIN_OVERLAY_SIZE, Math.min(start.height + dy, 100 - start.y)),
  };
}

/** What the closed zoom chooser shows. */
export function zoomLabel(mode: ZoomMode, zoom: number): string {
  if (mode === "fit-width") return "Fit Width";
  if (mode === "fit-page") return "Fit Page";
  return `${Math.round(zoom * 100)}%`;
}

/** The name offered by the save dialog. */
export function defaultSaveName(fileName: string | null): string {
  return fileName ? fileName.replace(".pdf", "_edited.pdf") : "edited_document.pdf";
}

/** Whether a file name or path names a PDF (by its extension, in any case). */
export function isPdf(name: string): boolean {
  return name.toLowerCase().endsWith(".pdf");
}

/** The name shown for an opened path: the part after the last "/". */
export function fileNameOf(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1) || "document.pdf";
}

/**
 * The first PDF of a drop (by name, any letter case) and its path, taken from the drop's URI list since the
 * web view gives a dropped File no path; the path is null when the list has none for it.
 */
export function pickDroppedPdf(fileNames: string[], uriList: string): { name: string; path: string | null } | null {
  const pathOf = (uri: string) => {
    try {
      const url = new URL(uri);
      return url.protocol === "file:" ? decodeURIComponent(url.pathname) : null;
    } catch {
      return null;
    }
  };
  const paths = uriList
    .split(/\r?\n/)
    .filter((line) => line && !line.startsWith("#"))
    .map(pathOf)
    .filter((p): p is string => p !== null);
  if (fileNames.length === 0) {
    const path = paths.find(isPdf);
    return path ? { name: fileNameOf(path), path } : null;
  }
  const name = fileNames.find(isPdf);
  if (!name) return null;
  return { name, path: paths.find((p) => p.endsWith("/" + name)) ?? null };
}

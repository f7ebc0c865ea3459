// How the page view lays out a text box so that it shows what the saved file draws: the same font size in
// points at the page's scale, a font with the saved font's advance widths, no kerning, the ligatures the save
// applies, every blank kept, and the baseline one font size below the box's top edge.
import type { CSSProperties } from "react";

import { standardFontServes, textsOf } from "./textFont";
import type { Overlay } from "./types";

export interface PreviewFont {
  /** CSS font family (declared in the front end's style sheet). */
  family: string;
  /** Ascent and descent in em, as the browser lays out a line in the font. */
  ascent: number;
  descent: number;
  /** Whether the save substitutes the font's ligatures. */
  ligatures: boolean;
  /** Letter spacing in em that brings a character's advance to the saved font's. */
  advanceFix: ReadonlyMap<string, number>;
}

// Liberation Sans (2048 units per em) against the standard Helvetica's widths (per 1000), which viewers and
// text extractors use for a standard font.
const fix = (helvetica: number, liberation: number) => helvetica / 1000 - liberation / 2048;

export const PREVIEW_FONTS = {
  // Liberation Sans has Helvetica's advance widths for all of Windows-1252 except the four set right here.
  // A standard font draws each character by its code: no ligatures.
  standard: {
    family: '"PDF Standard Sans"',
    ascent: 1854 / 2048,
    descent: 434 / 2048,
    ligatures: false,
    advanceFix: new Map([
      ["\u00af", fix(333, 1131)],
      ["\u00b1", fix(584, 1124)],
      ["\u00b5", fix(556, 1180)],
      ["\u00f7", fix(584, 1124)],
    ]),
  },
  // The font the save embeds; its layout there substitutes the standard ligatures.
  unicode: {
    family: '"PDF Unicode Sans"',
    ascent: 1901 / 2048,
    descent: 483 / 2048,
    ligatures: true,
    advanceFix: new Map(),
  },
} satisfies Record<string, PreviewFont>;

/** The font the saved file draws these texts in, as `burnOverlays` chooses it for a document. */
export function previewFontFor(texts: readonly string[]): PreviewFont {
  return standardFontServes(texts) ? PREVIEW_FONTS.standard : PREVIEW_FONTS.unicode;
}

export function documentPreviewFont(overlays: readonly Overlay[]): PreviewFont {
  return previewFontFor(textsOf(overlays));
}

/**
 * Style of a text box's text at `scale` CSS pixels per point. `fontFamily`, `bold` and `italic` are shown as the
 * page view always showed them; the saved file draws them in its one font.
 */
export function textStyle(overlay: Extract<Overlay, { type: "text" }>, scale: number, font: PreviewFont): CSSProperties {
  return {
    fontFamily: font.family,
    fontSize: `${overlay.fontSize * scale}px`,
    color: overlay.color,
    fontWeight: overlay.bold ? "bold" : "normal",
    fontStyle: overlay.italic ? "italic" : "normal",
    fontKerning: "none",
    fontVariantLigatures: font.ligatures ? "normal" : "none",
    letterSpacing: 0,
    wordSpacing: 0,
    whiteSpace: "pre",
  };
}

/** Height in em of a one-line field that centres its text with the baseline one em below its top. */
export function fieldHeight(font: PreviewFont): number {
  // The field centres the line's content area (ascent over descent): the baseline sits at (h − a − d) / 2 + a.
  return 2 - (font.ascent - font.descent);
}

/** The text cut into runs: plain text, and single characters that need a letter spacing of their own. */
export function textRuns(content: string, font: PreviewFont): { text: string; spacing: number | null }[] {
  const runs: { text: string; spacing: number | null }[] = [];
  let plain = "";
  for (const ch of content) {
    const spacing = font.advanceFix.get(ch);
    if (spacing === undefined) {
      plain += ch;
      continue;
    }
    if (plain) runs.push({ text: plain, spacing: null });
    plain = "";
    runs.push({ text: ch, spacing });
  }
  if (plain) runs.push({ text: plain, spacing: null });
  return runs;
}

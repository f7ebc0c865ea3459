// Which font a document's text overlays are drawn in. Text the standard Helvetica font can encode
// (Windows-1252) is drawn in it; a document with any other text has all its text drawn in DejaVu Sans,
// embedded as a subset. A character DejaVu Sans has no glyph for refuses the save before anything is written.
import fontkit from "@pdf-lib/fontkit";
import { StandardFontEmbedder, StandardFonts } from "pdf-lib";

import type { Overlay } from "./types";

/** Where the page finds the Unicode font: a resource of the front end, copied from fonts-dejavu-core. */
export const UNICODE_FONT_URL = "/fonts/DejaVuSans.ttf";
export const UNICODE_FONT_NAME = "DejaVu Sans";

// Characters that draw nothing of their own (joiners, variation selectors); no glyph is needed for them.
const INVISIBLE = /[\u200b-\u200f\u2060-\u2064\ufe00-\ufe0f]/u;

export function textsOf(overlays: readonly Overlay[]): string[] {
  return overlays.flatMap((o) => (o.type === "text" ? [o.content] : []));
}

let helvetica: StandardFontEmbedder | null = null;
// The embedder names its fonts by the standard-font package's own enumeration, of the same texts.
type FontName = Parameters<typeof StandardFontEmbedder.for>[0];

/** Whether the standard font's single-byte encoding holds every character of the texts. */
export function standardFontServes(texts: readonly string[]): boolean {
  const font = (helvetica ??= StandardFontEmbedder.for(StandardFonts.Helvetica as string as FontName));
  return texts.every((t) => {
    try {
      font.encodeText(t);
      return true;
    } catch {
      return false;
    }
  });
}

/** The first character of the texts that the font has no glyph for, or null. */
export function missingGlyph(fontBytes: Uint8Array, texts: readonly string[]): string | null {
  const font = fontkit.create(fontBytes);
  for (const text of texts) {
    for (const ch of text) {
      if (INVISIBLE.test(ch) || ch === "\t") continue;
      if (!font.hasGlyphForCodePoint(ch.codePointAt(0)!)) return ch;
    }
  }
  return null;
}

/** "U+00E9"-style name of a character. */
export function codePointName(ch: string): string {
  return "U+" + ch.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0");
}

let unicodeFont: Promise<Uint8Array> | null = null;

/** The Unicode font's bytes, fetched once from the front end's own resources. */
export function loadUnicodeFont(): Promise<Uint8Array> {
  unicodeFont ??= fetch(UNICODE_FONT_URL)
    .then(async (r) => {
      if (!r.ok) throw new Error(`the font ${UNICODE_FONT_NAME} could not be read (status ${r.status})`);
      return new Uint8Array(await r.arrayBuffer());
    })
    .catch((e) => {
      unicodeFont = null;
      throw e;
    });
  return unicodeFont;
}

/**
 * The font bytes the save needs for these overlays: null when the standard font serves. Throws, naming the
 * character, when the Unicode font has no glyph for one.
 */
export async function fontForSave(overlays: readonly Overlay[], load: () => Promise<Uint8Array> = loadUnicodeFont): Promise<Uint8Array | null> {
  const texts = textsOf(overlays);
  if (standardFontServes(texts)) return null;
  const bytes = await load();
  const missing = missingGlyph(bytes, texts);
  if (missing !== null) {
    throw new Error(`the character "${missing}" (${codePointName(missing)}) has no glyph in the font ${UNICODE_FONT_NAME}`);
  }
  return bytes;
}

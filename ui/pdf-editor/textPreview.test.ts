// @vitest-environment node
// The page view's text fonts against what a save draws: the same font as burnOverlays picks, the saved
// font's advance widths, and the line metrics the layout relies on, read from the fonts as Debian installs them.
import fontkit from "@pdf-lib/fontkit";
import { PDFDict, PDFDocument, PDFName, StandardFontEmbedder, StandardFonts } from "pdf-lib";
import { describe, expect, it } from "vitest";

import { burnOverlays } from "./burn";
import { PREVIEW_FONTS, fieldHeight, previewFontFor, textRuns, type PreviewFont } from "./textPreview";
import type { Overlay } from "./types";

const fs = (await import("node:fs" as string)) as { readFileSync(path: string): Uint8Array };
const LIBERATION = new Uint8Array(fs.readFileSync("/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"));
const DEJAVU = new Uint8Array(fs.readFileSync("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));

const text = (content: string): Overlay => ({
  id: content,
  type: "text",
  position: { x: 10, y: 10, width: 30, height: 5, rotation: 0, page: 1 },
  createdAt: "2026-01-01T00:00:00.000Z",
  content,
  fontSize: 14,
  fontFamily: "Helvetica",
  color: "#000000",
  bold: false,
  italic: false,
});

// The base font of the saved page's one font.
async function savedFont(texts: string[]): Promise<string> {
  const blank = await PDFDocument.create();
  blank.addPage([612, 792]);
  const doc = await PDFDocument.load(await burnOverlays(await blank.save(), texts.map(text), { unicodeFont: DEJAVU }));
  const fonts = doc.getPages()[0].node.Resources()!.lookup(PDFName.of("Font"), PDFDict);
  const [ref] = fonts.values();
  return doc.context.lookup(ref, PDFDict).lookup(PDFName.of("BaseFont"), PDFName).decodeText();
}

describe("the preview font", () => {
  it.each([
    ["plain text", ["Hello"], PREVIEW_FONTS.standard, /^Helvetica$/],
    ["Windows-1252 signs", ["Geprüft ± 0,5 mm – 5 €"], PREVIEW_FONTS.standard, /^Helvetica$/],
    ["one text beyond Windows-1252 among others", ["plain", "Проверено"], PREVIEW_FONTS.unicode, /DejaVuSans/],
  ] as const)("is the saved one for %s", async (_name, texts, font, base) => {
    expect(previewFontFor(texts)).toBe(font);
    expect(await savedFont([...texts])).toMatch(base);
  });

  it("has, with its letter spacing, the standard Helvetica's advance for every Windows-1252 character", () => {
    const face = fontkit.create(LIBERATION);
    const helvetica = StandardFontEmbedder.for(StandardFonts.Helvetica as string as Parameters<typeof StandardFontEmbedder.for>[0]);
    const off: string[] = [];
    let checked = 0;
    for (let cp = 0x20; cp <= 0x2122; cp++) {
      let glyph;
      try {
        glyph = helvetica.encoding.encodeUnicodeCodePoint(cp);
      } catch {
        continue;
      }
      // Code 159 is Ydieresis in the encoding; the library's table names the small letter.
      const width = helvetica.font.getWidthOfGlyph(glyph.code === 159 ? "Ydieresis" : glyph.name)! / 1000;
      const ch = String.fromCodePoint(cp);
      const shown = face.glyphForCodePoint(cp).advanceWidth / face.unitsPerEm + (PREVIEW_FONTS.standard.advanceFix.get(ch) ?? 0);
      checked++;
      if (Math.abs(shown - width) > 0.0005) off.push(`${ch} ${shown} ${width}`);
    }
    expect(checked).toBe(218);
    expect(off).toEqual([]);
  });

  it.each([
    ["standard", PREVIEW_FONTS.standard, LIBERATION],
    ["unicode", PREVIEW_FONTS.unicode, DEJAVU],
  ] as const)("%s: its ascent and descent are the font file's", (_name, font: PreviewFont, bytes) => {
    const face = fontkit.create(bytes);
    expect(font.ascent).toBe(face.ascent / face.unitsPerEm);
    expect(font.descent).toBe(-face.descent / face.unitsPerEm);
    // A field of that height puts the baseline one em below its top.
    const h = fieldHeight(font);
    expect((h - font.ascent - font.descent) / 2 + font.ascent).toBeCloseTo(1, 12);
  });

  it("substitutes ligatures only where the save does", () => {
    // The save lays out Unicode text with the font's own features: "ffi" becomes one glyph.
    expect(fontkit.create(DEJAVU).layout("office").glyphs).toHaveLength(4);
    expect(PREVIEW_FONTS.unicode.ligatures).toBe(true);
    // A standard font draws one code per character.
    expect(PREVIEW_FONTS.standard.ligatures).toBe(false);
  });
});

describe("textRuns", () => {
  it.each([
    ["plain", "Hello world", [{ text: "Hello world", spacing: null }]],
    ["a sign inside", "5 ± 1", [{ text: "5 ", spacing: null }, { text: "±", spacing: 0.584 - 1124 / 2048 }, { text: " 1", spacing: null }]],
    ["signs side by side", "µ÷", [{ text: "µ", spacing: 0.556 - 1180 / 2048 }, { text: "÷", spacing: 0.584 - 1124 / 2048 }]],
    ["empty", "", []],
  ])("%s", (_name, content, runs) => {
    expect(textRuns(content, PREVIEW_FONTS.standard)).toEqual(runs);
    expect(textRuns(content, PREVIEW_FONTS.unicode).map((r) => r.text).join("")).toBe(content);
  });
});

// @vitest-environment node
// The font choice of a save and the Unicode font's embedding, with DejaVu Sans as Debian installs it.
import { PDFDocument, PDFName, PDFDict } from "pdf-lib";
import { describe, expect, it } from "vitest";

import { burnOverlays } from "./burn";
import { codePointName, fontForSave, missingGlyph, standardFontServes } from "./textFont";
import type { Overlay } from "./types";

// The front end has no Node types: the file module is loaded by name.
const fs = (await import("node:fs" as string)) as { readFileSync(path: string): Uint8Array };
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

async function blankPdf(): Promise<Uint8Array> {
  const doc = await PDFDocument.create();
  doc.addPage([612, 792]);
  return doc.save();
}

// The base font names of the fonts the saved page uses (each once).
async function fontsOf(bytes: Uint8Array): Promise<string[]> {
  const doc = await PDFDocument.load(bytes);
  const resources = doc.getPages()[0].node.Resources();
  const fonts = resources?.lookupMaybe(PDFName.of("Font"), PDFDict);
  if (!fonts) return [];
  const names = fonts.values().map((ref) => doc.context.lookup(ref, PDFDict).lookup(PDFName.of("BaseFont"), PDFName).decodeText());
  return [...new Set(names)];
}

describe("standardFontServes", () => {
  it.each([
    ["plain ASCII", ["Hello"], true],
    ["Windows-1252 letters and signs", ["Geprüft – 5 €"], true],
    ["a check mark", ["Geprüft ✓"], false],
    ["Polish and Cyrillic", ["Łukasz", "Жук"], false],
    ["no text at all", [], true],
  ])("%s", (_name, texts, expected) => {
    expect(standardFontServes(texts)).toBe(expected);
  });
});

describe("fontForSave", () => {
  const loadCounting = () => {
    const calls = { n: 0 };
    return { calls, load: async () => (calls.n++, DEJAVU) };
  };

  it("needs no font file for text the standard font holds", async () => {
    const { calls, load } = loadCounting();
    expect(await fontForSave([text("Hello"), text("Grüße")], load)).toBeNull();
    expect(calls.n).toBe(0);
  });

  it("answers the Unicode font for text beyond Windows-1252", async () => {
    expect(await fontForSave([text("Geprüft ✓ Łukasz")], loadCounting().load)).toBe(DEJAVU);
  });

  it("refuses a character the font has no glyph for, naming it", async () => {
    await expect(fontForSave([text("ok"), text("名 漢")], loadCounting().load)).rejects.toThrow(
      'the character "名" (U+540D) has no glyph in the font DejaVu Sans',
    );
  });

  it.each([
    ["a variation selector after a check mark", "✓\ufe0f", null],
    ["a CJK letter", "a漢", "漢"],
  ])("glyph test: %s", (_name, content, missing) => {
    expect(missingGlyph(DEJAVU, [content])).toBe(missing);
  });

  it.each([
    ["é", "U+00E9"],
    ["😀", "U+1F600"],
  ])("names %s as %s", (ch, name) => expect(codePointName(ch)).toBe(name));
});

describe("burnOverlays with the Unicode font", () => {
  it("keeps Helvetica when every text fits it", async () => {
    const out = await burnOverlays(await blankPdf(), [text("Hello")], { unicodeFont: DEJAVU });
    expect(await fontsOf(out)).toEqual(["Helvetica"]);
  });

  it.each([
    ["Latin beyond Windows-1252", "Geprüft ✓ Łukasz"],
    ["Cyrillic", "Проверено Иванов"],
    ["Greek", "Ελέγχθηκε"],
    ["Hebrew", "נבדק"],
    ["Arabic", "تم الفحص"],
  ])("embeds a DejaVu Sans subset for %s, and draws every text in it", async (_name, content) => {
    const full = await burnOverlays(await blankPdf(), [text(content), text("plain")], { unicodeFont: DEJAVU });
    const fonts = await fontsOf(full);
    expect(fonts, fonts.join()).toHaveLength(1);
    expect(fonts[0]).toMatch(/DejaVuSans/);
    // A subset: far smaller than the whole face.
    expect(full.length).toBeLessThan(DEJAVU.length / 4);
  });

  it("fails for such text without the font, as the standard encoding does", async () => {
    await expect(burnOverlays(await blankPdf(), [text("Жук")])).rejects.toBeDefined();
  });
});

// "Save": asks where to, reads the opened file again, burns the overlays in and writes the new file.
import { invoke } from "../api/bridge";
import { errorText } from "../api/errors";
import { burnOverlays } from "./burn";
import { defaultSaveName } from "./geometry";
import { fontForSave, loadUnicodeFont } from "./textFont";
import type { Overlay } from "./types";

export const PDF_FILTERS = [{ name: "PDF Files", extensions: ["pdf"] }];

export interface SaveServices {
  askPath: (defaultPath: string) => Promise<string | null>;
  readFile: (path: string) => Promise<Uint8Array>;
  writeFile: (path: string, bytes: Uint8Array) => Promise<void>;
  loadFont: () => Promise<Uint8Array>;
  alert: (message: string) => void;
}

export const frameworkSaveServices: SaveServices = {
  askPath: (defaultPath) => invoke<string | null>("plugin:dialog|save", { options: { defaultPath, filters: PDF_FILTERS } }),
  readFile: (path) => invoke<Uint8Array>("plugin:fs|read_file", { path }),
  writeFile: async (path, bytes) => {
    await invoke("plugin:fs|write_file", bytes, { args: { path } });
  },
  loadFont: loadUnicodeFont,
  alert: (message) => window.alert(message),
};

/** How a save ended: written to `path`, cancelled (nothing asked of the file system) or failed. */
export type SaveOutcome = { kind: "saved"; path: string } | { kind: "cancelled" } | { kind: "failed" };

/**
 * Runs the save flow for the open document. A text the font cannot draw is refused before the dialog; a
 * failure goes to the console and to an alert, and no file is written unless the writing itself failed.
 */
export async function savePdf(
  filePath: string | null,
  fileName: string | null,
  overlays: Overlay[],
  services: SaveServices = frameworkSaveServices,
): Promise<SaveOutcome> {
  if (!filePath) return { kind: "cancelled" };
  try {
    const unicodeFont = await fontForSave(overlays, services.loadFont);
    const target = await services.askPath(defaultSaveName(fileName));
    if (!target) return { kind: "cancelled" };
    const original = await services.readFile(filePath);
    const burned = await burnOverlays(original, overlays, unicodeFont ? { unicodeFont } : {});
    await services.writeFile(target, burned);
    return { kind: "saved", path: target };
  } catch (e) {
    console.error("Failed to save PDF:", e);
    services.alert(`Failed to save PDF: ${errorText(e, String(e))}`);
    return { kind: "failed" };
  }
}

// "Save": asks where to, reads the opened file again, burns the overlays in and writes the new file.
import { invoke } from "../api/bridge";
import { errorText } from "../api/errors";
import { burnOverlays } from "./burn";
import { defaultSaveName } from "./geometry";
import type { Overlay } from "./types";

export const PDF_FILTERS = [{ name: "PDF Files", extensions: ["pdf"] }];

export interface SaveServices {
  askPath: (defaultPath: string) => Promise<string | null>;
  readFile: (path: string) => Promise<Uint8Array>;
  writeFile: (path: string, bytes: Uint8Array) => Promise<void>;
  alert: (message: string) => void;
}

export const frameworkSaveServices: SaveServices = {
  askPath: (defaultPath) => invoke<string | null>("plugin:dialog|save", { options: { defaultPath, filters: PDF_FILTERS } }),
  readFile: (path) => invoke<Uint8Array>("plugin:fs|read_file", { path }),
  writeFile: async (path, bytes) => {
    await invoke("plugin:fs|write_file", bytes, { args: { path } });
  },
  alert: (message) => window.alert(message),
};

/**
 * Runs the save flow for the open document. Nothing changes in the editor either way; a failure goes to
 * the console and to an alert, and no file is written unless the writing itself failed.
 */
export async function savePdf(
  filePath: string | null,
  fileName: string | null,
  overlays: Overlay[],
  services: SaveServices = frameworkSaveServices,
): Promise<void> {
  if (!filePath) return;
  try {
    const target = await services.askPath(defaultSaveName(fileName));
    if (!target) return;
    const original = await services.readFile(filePath);
    const burned = await burnOverlays(original, overlays);
    await services.writeFile(target, burned);
  } catch (e) {
    console.error("Failed to save PDF:", e);
    services.alert(`Failed to save PDF: ${errorText(e, String(e))}`);
  }
}

// The question asked before unsaved overlays would be lost: leaving the editor, opening another document,
// closing the window.
import { ask } from "../api/services";

export const DISCARD_QUESTION = "Discard unsaved changes?";

/** Asks whether to drop the unsaved overlays; a failing question keeps them. */
export async function confirmDiscard(): Promise<boolean> {
  try {
    return await ask(DISCARD_QUESTION, { title: "Unsaved Changes", kind: "warning", okLabel: "Discard", cancelLabel: "Cancel" });
  } catch (e) {
    console.error("Failed to ask about unsaved changes:", e);
    return false;
  }
}

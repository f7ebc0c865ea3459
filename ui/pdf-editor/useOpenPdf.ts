import { useCallback } from "react";

import { errorText } from "../api/errors";
import { usePdfEditor } from "./PdfEditorContext";

/**
 * Opens a document after asking about unsaved overlays. A failure leaves the open document as it was, goes to
 * the console with `consoleText` and shows "Failed to open PDF: {error}" on the page.
 */
export function useOpenPdf() {
  const { mayDiscard, loadPdf, showNotice } = usePdfEditor();
  return useCallback(
    async (path: string, name: string, consoleText: string) => {
      if (!(await mayDiscard())) return;
      try {
        await loadPdf(path, name);
        showNotice(null);
      } catch (e) {
        console.error(consoleText, e);
        showNotice({ kind: "error", text: `Failed to open PDF: ${errorText(e, String(e))}` });
      }
    },
    [mayDiscard, loadPdf, showNotice],
  );
}

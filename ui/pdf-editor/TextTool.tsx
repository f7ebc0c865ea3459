import { Type } from "lucide-react";

import { Button } from "../components";
import { textBoxAt } from "./geometry";
import { usePdfEditor } from "./PdfEditorContext";
import { ToolButton } from "./ToolButton";

export function TextTool() {
  const { state, addOverlay } = usePdfEditor();
  const open = state.pdfFilePath !== null;
  return (
    <section className="flex flex-col gap-3">
      <div className="flex items-center justify-between">
        <h3 className="flex items-center gap-2 text-sm font-medium">
          <Type className="size-4" />
          Text
        </h3>
        <ToolButton tool="text" idleLabel="Click to Place" disabled={!open} />
      </div>
      <p className="text-xs text-muted-foreground">Click on the PDF to add text, or use the button below</p>
      <Button variant="outline" size="sm" className="w-full" disabled={!open} onClick={() => addOverlay(textBoxAt(state.currentPage))}>
        <Type />
        Add Text Box
      </Button>
      <p className="text-xs text-muted-foreground">Double-click placed text to edit. Drag to reposition.</p>
    </section>
  );
}

import { PdfCanvas } from "./PdfCanvas";
import { PdfEditorProvider } from "./PdfEditorContext";
import { PdfEditorSidebar } from "./PdfEditorSidebar";
import { PdfToolbar } from "./PdfToolbar";

/** The editor at "/pdf-editor": toolbar on top, the libraries on the left, the page view filling the rest. */
export function PdfEditorPage() {
  return (
    <PdfEditorProvider>
      <div className="flex h-full flex-col overflow-hidden">
        <PdfToolbar />
        <div className="flex min-h-0 flex-1">
          <PdfEditorSidebar />
          <PdfCanvas />
        </div>
      </div>
    </PdfEditorProvider>
  );
}

import { CircleCheck, CircleX, X } from "lucide-react";

import { cn } from "../components";
import { useUnsavedWork } from "../shell/leaveGuard";
import { confirmDiscard } from "./discard";
import { PdfCanvas } from "./PdfCanvas";
import { PdfEditorProvider, usePdfEditor } from "./PdfEditorContext";
import { PdfEditorSidebar } from "./PdfEditorSidebar";
import { PdfToolbar } from "./PdfToolbar";

/** Leaving the page, or closing the window, with unsaved overlays asks first. */
function UnsavedGuard() {
  const { state } = usePdfEditor();
  useUnsavedWork(state.isDirty && state.pdfFilePath !== null, confirmDiscard);
  return null;
}

/** The page's line under the toolbar: a failed opening (until closed or replaced), or where a save went. */
function Notice() {
  const { notice, showNotice } = usePdfEditor();
  if (notice === null) return null;
  const error = notice.kind === "error";
  const Icon = error ? CircleX : CircleCheck;
  return (
    <div
      role={error ? "alert" : "status"}
      className={cn(
        "flex shrink-0 items-center gap-2 border-b px-4 py-2 text-sm",
        error ? "bg-destructive/10 text-destructive-text" : "bg-success/10 text-success-text",
      )}
    >
      <Icon className="size-4 shrink-0" />
      <span className="min-w-0 flex-1 break-all">{notice.text}</span>
      <button type="button" aria-label="Close" className="rounded-sm p-0.5 hover:bg-accent" onClick={() => showNotice(null)}>
        <X className="size-4" />
      </button>
    </div>
  );
}

/** The editor at "/pdf-editor": toolbar on top, the libraries on the left, the page view filling the rest. */
export function PdfEditorPage() {
  return (
    <PdfEditorProvider>
      <UnsavedGuard />
      <div className="flex h-full flex-col overflow-hidden">
        <PdfToolbar />
        <Notice />
        <div className="flex min-h-0 flex-1">
          <PdfEditorSidebar />
          <PdfCanvas />
        </div>
      </div>
    </PdfEditorProvider>
  );
}

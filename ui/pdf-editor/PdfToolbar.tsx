import { useLayoutEffect, useRef, useState } from "react";
import { ChevronLeft, ChevronRight, FolderOpen, Loader2, Save, ZoomIn, ZoomOut } from "lucide-react";

import { invoke } from "../api/bridge";
import { errorText } from "../api/errors";
import { Button, Select, SelectContent, SelectItem, SelectTrigger, SelectValue, Separator } from "../components";
import { fileNameOf, zoomLabel } from "./geometry";
import { usePdfEditor } from "./PdfEditorContext";
import { PDF_FILTERS, savePdf } from "./save";
import { MAX_ZOOM, MIN_ZOOM } from "./state";
import { useOpenPdf } from "./useOpenPdf";

const ZOOM_ITEMS = [
  ["50", "50%"],
  ["75", "75%"],
  ["100", "100%"],
  ["125", "125%"],
  ["150", "150%"],
  ["200", "200%"],
  ["fit-width", "Fit Width"],
  ["fit-page", "Fit Page"],
] as const;

/**
 * Shows a separator only while the groups on both of its sides stand on its own row: where the toolbar wraps,
 * a separator would otherwise end one row or start the next. Hidden ones keep their room, so nothing moves.
 */
function showSeparatorsBetweenGroups(toolbar: HTMLElement) {
  const items = Array.from(toolbar.children) as HTMLElement[];
  items.forEach((item, i) => {
    if (!item.hasAttribute("data-toolbar-separator")) return;
    const before = items[i - 1];
    const after = items[i + 1];
    const row = (e: HTMLElement | undefined) => (e ? e.offsetTop + e.offsetHeight / 2 : NaN);
    const between = Math.abs(row(before) - row(item)) < 2 && Math.abs(row(after) - row(item)) < 2;
    item.style.visibility = between ? "" : "hidden";
  });
}

export function PdfToolbar() {
  const bar = useRef<HTMLDivElement>(null);
  // After each render (the items may have changed) and whenever the toolbar's size changes (one observer).
  useLayoutEffect(() => {
    if (bar.current) showSeparatorsBetweenGroups(bar.current);
  });
  useLayoutEffect(() => {
    const toolbar = bar.current;
    if (!toolbar || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => showSeparatorsBetweenGroups(toolbar));
    observer.observe(toolbar);
    return () => observer.disconnect();
  }, []);
  const editor = usePdfEditor();
  const { state } = editor;
  const open = state.pdfFilePath !== null;
  const [saving, setSaving] = useState(false);
  const openDocument = useOpenPdf();

  async function openPdf() {
    let path: string | null;
    try {
      path = await invoke<string | null>("plugin:dialog|open", { options: { multiple: false, filters: PDF_FILTERS } });
    } catch (e) {
      console.error("Failed to open PDF:", e);
      editor.showNotice({ kind: "error", text: `Failed to open PDF: ${errorText(e, String(e))}` });
      return;
    }
    if (typeof path !== "string") return;
    await openDocument(path, fileNameOf(path), "Failed to open PDF:");
  }

  async function save() {
    setSaving(true);
    // The overlays burned into the copy: those placed or changed while the save runs stay unsaved.
    const overlays = state.overlays;
    try {
      const outcome = await savePdf(state.pdfFilePath, state.pdfFileName, overlays);
      if (outcome.kind === "saved") {
        editor.documentSaved(outcome.path, fileNameOf(outcome.path), overlays);
        editor.showNotice({ kind: "success", text: `Saved to ${outcome.path}` });
      } else if (outcome.kind === "failed") {
        // An earlier save's "Saved to …" would read as this one's.
        editor.showNotice(null);
      }
    } finally {
      setSaving(false);
    }
  }

  function chooseZoom(value: string) {
    if (value === "fit-width" || value === "fit-page") editor.setZoomMode(value);
    else editor.setZoom(Number(value) / 100);
  }

  return (
    // One 48 px row; in a narrow window the groups wrap onto a second row rather than being cut off.
    <div ref={bar} className="flex min-h-12 shrink-0 flex-wrap items-center gap-x-4 gap-y-1 border-b bg-background px-4 py-1.5">
      <div className="flex items-center gap-2">
        <Button variant="outline" size="sm" onClick={openPdf}>
          <FolderOpen />
          Open PDF
        </Button>
        <Button size="sm" disabled={!open || !state.isDirty || saving} onClick={save}>
          {saving ? <Loader2 className="animate-spin" /> : <Save />}
          Save
        </Button>
      </div>
      <Separator data-toolbar-separator="" orientation="vertical" className="h-6" />
      <div className="flex items-center gap-1">
        <Button variant="ghost" size="icon" aria-label="Zoom out" disabled={!open || state.zoom <= MIN_ZOOM} onClick={editor.zoomOut}>
          <ZoomOut />
        </Button>
        <div className="w-28">
          <Select value={state.zoomMode === "custom" ? String(Math.round(state.zoom * 100)) : state.zoomMode} onValueChange={chooseZoom} disabled={!open}>
            <SelectTrigger className="h-8 w-28" aria-label="Zoom">
              <SelectValue>{zoomLabel(state.zoomMode, state.zoom)}</SelectValue>
            </SelectTrigger>
            <SelectContent>
              {ZOOM_ITEMS.map(([value, label]) => (
                <SelectItem key={value} value={value}>
                  {label}
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
        </div>
        <Button variant="ghost" size="icon" aria-label="Zoom in" disabled={!open || state.zoom >= MAX_ZOOM} onClick={editor.zoomIn}>
          <ZoomIn />
        </Button>
      </div>
      <Separator data-toolbar-separator="" orientation="vertical" className="h-6" />
      <div className="flex items-center gap-2">
        <Button variant="ghost" size="icon" aria-label="Previous page" disabled={!open || state.currentPage <= 1} onClick={editor.prevPage}>
          <ChevronLeft />
        </Button>
        <span className="min-w-[100px] text-center text-sm text-muted-foreground">
          {open ? `Page ${state.currentPage} of ${state.totalPages}` : "No document"}
        </span>
        <Button
          variant="ghost"
          size="icon"
          aria-label="Next page"
          disabled={!open || state.currentPage >= state.totalPages}
          onClick={editor.nextPage}
        >
          <ChevronRight />
        </Button>
      </div>
      {state.pdfFileName !== null && (
        <>
          <Separator data-toolbar-separator="" orientation="vertical" className="h-6" />
          <div className="flex min-w-0 items-center">
            <span className="max-w-[200px] truncate text-sm text-muted-foreground" title={state.pdfFileName}>
              {state.pdfFileName}
            </span>
            {state.isDirty && <span className="ml-1 text-warning-text">*</span>}
          </div>
        </>
      )}
    </div>
  );
}

import { useEffect, useLayoutEffect, useRef, useState, type DragEvent, type MouseEvent as ReactMouseEvent } from "react";
import { FileUp, Loader2 } from "lucide-react";

import { api } from "../api/api";
import { inDesktopWindow } from "../api/bridge";
import { errorText } from "../api/errors";
import { cn } from "../components";
import { useWindowDrop } from "../shell/useWindowDrop";
import {
  MIN_RENDER_SCALE, deviceScale, fileNameOf, fitZoom, isPdf, pickDroppedPdf, placeWithTool, renderScale, viewScale, type Size,
} from "./geometry";
import { OverlayItem } from "./OverlayItem";
import { usePdfEditor } from "./PdfEditorContext";
import { clampZoom } from "./state";
import { documentPreviewFont } from "./textPreview";
import { useOpenPdf } from "./useOpenPdf";

interface PageImage {
  key: string;
  url: string;
  scale: number;
}

const NO_SIZE: Size = { width: 0, height: 0 };

function clientSize(element: HTMLElement | null): Size | null {
  return element ? { width: element.clientWidth, height: element.clientHeight } : null;
}

/** Keys that remove the selected overlay, unless a text field has them. */
function deletesOverlay(e: KeyboardEvent): boolean {
  if (e.key !== "Delete" && e.key !== "Backspace") return false;
  const t = e.target;
  return !(t instanceof HTMLElement && (t.isContentEditable || t.closest("input, textarea, select") !== null));
}

function droppedPdf(e: DragEvent) {
  return pickDroppedPdf(
    Array.from(e.dataTransfer.files).map((f) => f.name),
    e.dataTransfer.getData("text/uri-list") || "",
  );
}

export function PdfCanvas() {
  const editor = usePdfEditor();
  const { state } = editor;
  const area = useRef<HTMLDivElement>(null);
  const empty = useRef<HTMLDivElement>(null);
  const openDocument = useOpenPdf();
  const pageBox = useRef<HTMLDivElement>(null);
  const [pageSize, setPageSize] = useState<Size>(NO_SIZE);
  const [image, setImage] = useState<PageImage | null>(null);
  const [rendering, setRendering] = useState(false);
  const [renderError, setRenderError] = useState<string | null>(null);
  const [dragOver, setDragOver] = useState(false);
  const [panning, setPanning] = useState(false);
  const lastPointer = useRef({ x: 0, y: 0 });
  const inFlight = useRef(new Set<string>());
  // Draws are numbered as they are asked. A draw that fails after a later one was asked is not reported: the
  // later one decides what is shown, and the core drops a draw that still waits when another of the same
  // document is asked. The page is looked at again then, in case the dropped draw was the one it needs.
  const lastDraw = useRef(0);
  const [dropped, setDropped] = useState(0);

  const path = state.pdfFilePath;
  const page = state.currentPage;
  // The document and page on view; an image or answer for another one is not used. A saved copy opened over
  // the same path is another document.
  const key = path === null ? null : `${state.documentId}:${page}:${path}`;
  const currentKey = useRef(key);
  currentKey.current = key;

  // The work area's size, followed as the window is resized.
  const [areaSize, setAreaSize] = useState<Size | null>(null);
  const hasArea = path !== null;
  useLayoutEffect(() => {
    const element = area.current;
    if (!hasArea || !element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setAreaSize(clientSize(element)));
    observer.observe(element);
    return () => observer.disconnect();
  }, [hasArea]);
  const size = areaSize ?? clientSize(area.current);

  const scale = viewScale(state.zoomMode, state.zoom, size, pageSize);
  const shown = image !== null && image.key === key ? image : null;
  const imageScale = shown ? shown.scale : MIN_RENDER_SCALE;

  // Each page has its own size; until it arrives the page box keeps the previous one.
  useEffect(() => {
    if (path === null) {
      setPageSize(NO_SIZE);
      setImage(null);
      return;
    }
    const asked = key;
    api
      .getPdfPageSize(path, page)
      .then((size) => {
        if (currentKey.current === asked) setPageSize({ width: size.width, height: size.height });
      })
      .catch((e) => console.error("Failed to get page size:", e));
  }, [path, page, key]);

  // A fit mode is applied once: the fitted scale becomes the zoom (and the mode "custom"). While the zoom is
  // still the one a fit set, a resize of the work area fits again; a zoom of the user's own ends that.
  const { zoomMode, zoom } = state;
  const { setZoom } = editor;
  const lastFit = useRef<{ mode: "fit-width" | "fit-page"; zoom: number } | null>(null);
  useEffect(() => {
    const fitted = fitZoom(zoomMode, zoom, size, pageSize);
    if (fitted !== null && zoomMode !== "custom") {
      lastFit.current = { mode: zoomMode, zoom: clampZoom(fitted) };
      setZoom(fitted);
    }
    // `size` is read, not followed: only a fit mode, a zoom or a page size starts a fit here.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [zoomMode, zoom, pageSize, setZoom]);
  useEffect(() => {
    const fit = lastFit.current;
    if (!fit || zoomMode !== "custom") return;
    if (fit.zoom !== zoom) {
      lastFit.current = null;
      return;
    }
    const fitted = fitZoom(fit.mode, zoom, areaSize, pageSize);
    if (fitted === null) return;
    lastFit.current = { mode: fit.mode, zoom: clampZoom(fitted) };
    setZoom(fitted);
    // Runs on a new size of the work area only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [areaSize]);

  // Delete or Backspace removes the selected overlay.
  const selected = state.selectedOverlayId;
  const { deleteOverlay } = editor;
  useEffect(() => {
    if (selected === null) return;
    const onKey = (e: KeyboardEvent) => {
      if (!deletesOverlay(e)) return;
      e.preventDefault();
      deleteOverlay(selected);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [selected, deleteOverlay]);

  useEffect(() => {
    if (path === null || key === null || pageSize.width === 0) return;
    const s = renderScale(shown !== null, imageScale, scale);
    if (s === null) return;
    const request = `${key}@${s}`;
    if (inFlight.current.has(request)) return;
    inFlight.current.add(request);
    const draw = ++lastDraw.current;
    setRendering(true);
    setRenderError(null);
    let superseded = false;
    api
      .renderPdfPage(path, page, deviceScale(s, window.devicePixelRatio, pageSize))
      .then((url) => {
        if (currentKey.current === key) setImage({ key, url, scale: s });
      })
      .catch((e) => {
        if (draw !== lastDraw.current) {
          superseded = true;
          return;
        }
        console.error("Failed to render page:", e);
        if (currentKey.current !== key) return;
        setImage(null);
        setRenderError(errorText(e, "Failed to render page"));
      })
      .finally(() => {
        inFlight.current.delete(request);
        setRendering(inFlight.current.size > 0);
        if (superseded) setDropped((n) => n + 1);
      });
    // `shown` and `imageScale` follow from `image` and `key`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path, page, key, pageSize, scale, image, dropped]);

  function onDragOver(e: DragEvent) {
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
    setDragOver(true);
  }

  // In the desktop window the window's own drop handler hands over the dropped paths (below); a browser gives
  // none, so only a path found in the drop's URI list opens.
  function onDrop(e: DragEvent) {
    e.preventDefault();
    setDragOver(false);
    if (inDesktopWindow()) return;
    const pdf = droppedPdf(e);
    if (!pdf) return;
    if (!pdf.path) {
      console.warn("Could not get file path from drop event");
      return;
    }
    void openDocument(pdf.path, pdf.name, "Failed to load PDF:");
  }

  useWindowDrop(path === null ? empty : area, (paths) => {
    const pdf = paths.find(isPdf);
    if (pdf !== undefined) void openDocument(pdf, fileNameOf(pdf), "Failed to load PDF:");
  });

  const dropHandlers = { onDragOver, onDragEnter: onDragOver, onDragLeave: () => setDragOver(false), onDrop };

  if (path === null) {
    return (
      <div
        ref={empty}
        className={cn(
          "flex flex-1 flex-col items-center justify-center gap-2 bg-muted/30",
          dragOver && "border-2 border-dashed border-primary bg-primary/10",
        )}
        {...dropHandlers}
      >
        <FileUp className="size-16 opacity-50" />
        <p className="text-lg font-medium">No PDF loaded</p>
        <p className="text-sm">Open a PDF or drag and drop here</p>
      </div>
    );
  }

  function startPan(e: ReactMouseEvent) {
    if (e.button !== 0 || state.activeTool !== null) return;
    e.preventDefault();
    // The press does not move the focus; a text being edited still ends as on any click elsewhere.
    if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
    lastPointer.current = { x: e.clientX, y: e.clientY };
    setPanning(true);
  }

  function pan(e: ReactMouseEvent) {
    if (!panning || !area.current) return;
    area.current.scrollLeft -= e.clientX - lastPointer.current.x;
    area.current.scrollTop -= e.clientY - lastPointer.current.y;
    lastPointer.current = { x: e.clientX, y: e.clientY };
  }

  function place(e: ReactMouseEvent) {
    e.stopPropagation();
    const box = pageBox.current?.getBoundingClientRect();
    if (!box || pageSize.width === 0) return;
    const px = ((e.clientX - box.left) / (pageSize.width * scale)) * 100;
    const py = ((e.clientY - box.top) / (pageSize.height * scale)) * 100;
    const overlay = placeWithTool(state.activeTool, px, py, page, state.savedStamps, state.savedSignatures);
    if (overlay) editor.addOverlay(overlay);
  }

  const textFont = documentPreviewFont(state.overlays);
  const boxWidth = pageSize.width * scale;
  const boxHeight = pageSize.height * scale;
  const known = pageSize.width > 0;

  return (
    <div
      ref={area}
      data-testid="pdf-work-area"
      className={cn(
        "flex-1 overflow-auto bg-muted/30 p-6",
        dragOver && "bg-primary/10",
        panning ? "cursor-grabbing" : state.activeTool === null ? "cursor-grab" : "cursor-default",
      )}
      onMouseDown={startPan}
      onMouseMove={pan}
      onMouseUp={() => setPanning(false)}
      onMouseLeave={() => setPanning(false)}
      onClick={() => state.selectedOverlayId !== null && editor.selectOverlay(null)}
      {...dropHandlers}
    >
      <div
        ref={pageBox}
        data-testid="pdf-page"
        className="relative mx-auto bg-white shadow-lg"
        style={known ? { width: boxWidth, height: boxHeight } : undefined}
      >
        {shown && (
          <img src={shown.url} alt={`Page ${page}`} draggable={false} className="absolute inset-0 h-full w-full select-none" />
        )}
        {rendering && !shown && (
          <div className="absolute inset-0 flex items-center justify-center bg-white">
            <Loader2 className="size-8 animate-spin text-muted-foreground" />
          </div>
        )}
        {renderError !== null && !shown && (
          <div className="absolute inset-0 flex flex-col items-center justify-center bg-white text-center text-red-600">
            <p className="font-medium">Failed to render PDF</p>
            <p className="text-sm">{renderError}</p>
          </div>
        )}
        <div className="absolute inset-0">
          {state.overlays
            .filter((o) => o.position.page === page)
            .map((o) => (
              <OverlayItem
                key={o.id}
                overlay={o}
                canvasWidth={boxWidth}
                canvasHeight={boxHeight}
                isSelected={o.id === state.selectedOverlayId}
                scale={scale}
                textFont={textFont}
              />
            ))}
        </div>
        {state.activeTool !== null && (
          <div data-testid="tool-layer" className="absolute inset-0 cursor-crosshair" onClick={place} onMouseDown={(e) => e.stopPropagation()} />
        )}
      </div>
    </div>
  );
}

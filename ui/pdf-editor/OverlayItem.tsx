import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { Trash2 } from "lucide-react";

import { Button, Input, cn } from "../components";
import { dragged, resized } from "./geometry";
import { usePdfEditor } from "./PdfEditorContext";
import { PREVIEW_FONTS, fieldHeight, previewFontFor, textRuns, textStyle, type PreviewFont } from "./textPreview";
import type { Overlay, OverlayPosition } from "./types";

export interface OverlayItemProps {
  overlay: Overlay;
  canvasWidth: number;
  canvasHeight: number;
  isSelected: boolean;
  /** CSS pixels per PDF point: a text's font size is in points. */
  scale: number;
  /** The font the document's texts are saved in. */
  textFont: PreviewFont;
}

type Gesture = { kind: "drag" | "resize"; x: number; y: number; start: OverlayPosition };

/** One overlay on the page box: select by click, drag to move, the corner handle to resize, double-click to edit text. */
export function OverlayItem({ overlay, canvasWidth, canvasHeight, isSelected, scale, textFont }: OverlayItemProps) {
  const { selectOverlay, updateOverlay, deleteOverlay } = usePdfEditor();
  const [gesture, setGesture] = useState<Gesture | null>(null);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(overlay.type === "text" ? overlay.content : "");
  // Set while the field is open; Enter, Escape and blur each end it once.
  const open = useRef(false);

  const { x, y, width, height, rotation } = overlay.position;
  const id = overlay.id;

  // Move and release listeners exist only while a drag or resize runs.
  useEffect(() => {
    if (!gesture) return;
    const move = (e: MouseEvent) => {
      const dx = ((e.clientX - gesture.x) / canvasWidth) * 100;
      const dy = ((e.clientY - gesture.y) / canvasHeight) * 100;
      const position = gesture.kind === "drag" ? dragged(gesture.start, dx, dy) : resized(gesture.start, dx, dy);
      updateOverlay(id, { position });
    };
    const up = () => setGesture(null);
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
    return () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
  }, [gesture, canvasWidth, canvasHeight, id, updateOverlay]);

  function press(kind: Gesture["kind"], e: ReactMouseEvent) {
    e.stopPropagation();
    if (e.button !== 0 || editing) return;
    setGesture({ kind, x: e.clientX, y: e.clientY, start: overlay.position });
  }

  function startEditing() {
    if (overlay.type !== "text") return;
    setDraft(overlay.content);
    open.current = true;
    setEditing(true);
  }

  function finish(commit: boolean) {
    if (!open.current) return;
    open.current = false;
    setEditing(false);
    if (commit) updateOverlay(id, { content: draft });
  }

  // A draft the standard font cannot encode turns the whole document to the Unicode font once committed.
  const fieldFont = textFont === PREVIEW_FONTS.standard ? previewFontFor([draft]) : textFont;

  return (
    <div
      data-overlay-id={id}
      className={cn("absolute cursor-move select-none", isSelected && "ring-2 ring-primary ring-offset-1", gesture?.kind === "drag" && "opacity-75")}
      style={{
        left: (x / 100) * canvasWidth,
        top: (y / 100) * canvasHeight,
        width: (width / 100) * canvasWidth,
        height: (height / 100) * canvasHeight,
        transform: rotation ? `rotate(${rotation}deg)` : undefined,
      }}
      onMouseDown={(e) => press("drag", e)}
      onClick={(e) => {
        e.stopPropagation();
        selectOverlay(id);
      }}
      onDoubleClick={(e) => {
        e.stopPropagation();
        startEditing();
      }}
    >
      <div className="h-full w-full overflow-hidden">
        {overlay.type === "text" ? (
          editing ? (
            <Input
              autoFocus
              value={draft}
              onChange={(e) => setDraft(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") finish(true);
                else if (e.key === "Escape") finish(false);
              }}
              onBlur={() => finish(true)}
              onMouseDown={(e) => e.stopPropagation()}
              className="w-full rounded-none border-0 bg-transparent p-0 shadow-none focus:ring-0 md:text-[length:inherit]"
              style={{ ...textStyle(overlay, scale, fieldFont), height: `${fieldHeight(fieldFont)}em`, lineHeight: "normal" }}
            />
          ) : (
            // The empty inline block is one em high and stands on the baseline: with no line height of its own
            // the line is that high, so the baseline lies one font size below the box's top, as when saved.
            <div style={{ ...textStyle(overlay, scale, textFont), lineHeight: 0 }}>
              <span className="inline-block h-[1em]" />
              {textRuns(overlay.content, textFont).map((run, i) =>
                run.spacing === null ? run.text : <span key={i} style={{ letterSpacing: `${run.spacing}em` }}>{run.text}</span>,
              )}
            </div>
          )
        ) : (
          <img
            src={overlay.type === "stamp" ? overlay.imageUrl : overlay.dataUrl}
            alt={overlay.name}
            draggable={false}
            className="pointer-events-none h-full w-full object-contain"
          />
        )}
      </div>
      {isSelected && (
        <>
          <div
            data-resize-handle=""
            className="absolute -bottom-1.5 -right-1.5 h-3 w-3 cursor-se-resize rounded-full bg-primary"
            onMouseDown={(e) => press("resize", e)}
          />
          <Button
            variant="destructive"
            size="icon"
            aria-label="Delete overlay"
            className="absolute -right-3 -top-3 h-6 w-6 [&_svg]:size-3"
            onMouseDown={(e) => e.stopPropagation()}
            onClick={(e) => {
              e.stopPropagation();
              deleteOverlay(id);
            }}
          >
            <Trash2 />
          </Button>
        </>
      )}
    </div>
  );
}

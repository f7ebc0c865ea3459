import { Button } from "../components";
import { usePdfEditor } from "./PdfEditorContext";
import type { OverlayType } from "./types";

/** A section's tool switch: "Active" while its kind is the tool; a click turns it on, or off again. */
export function ToolButton({ tool, idleLabel, disabled }: { tool: OverlayType; idleLabel: string; disabled: boolean }) {
  const { state, setActiveTool } = usePdfEditor();
  const active = state.activeTool === tool;
  return (
    <Button variant={active ? "default" : "outline"} size="sm" disabled={disabled} onClick={() => setActiveTool(active ? null : tool)}>
      {active ? "Active" : idleLabel}
    </Button>
  );
}

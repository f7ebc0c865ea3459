import { ImagePlus, Stamp, Trash2 } from "lucide-react";

import { Button } from "../components";
import { CropImageDialog } from "./CropImageDialog";
import { stampAt } from "./geometry";
import { IMAGE_TYPES, useImageUpload } from "./ImageUpload";
import { usePdfEditor } from "./PdfEditorContext";
import { ToolButton } from "./ToolButton";

export function StampLibrary() {
  const { state, addOverlay, addSavedStamp, deleteSavedStamp } = usePdfEditor();
  const upload = useImageUpload(addSavedStamp);
  const open = state.pdfFilePath !== null;

  return (
    <section className="flex flex-col gap-3">
      <div className="flex items-center justify-between">
        <h3 className="flex items-center gap-2 text-sm font-medium">
          <Stamp className="size-4" />
          Stamps &amp; Logos
        </h3>
        <ToolButton tool="stamp" idleLabel="Place" disabled={!open || state.savedStamps.length === 0} />
      </div>
      <p className="text-xs text-muted-foreground">Upload logos or stamps to place on PDFs</p>
      <Button variant="outline" size="sm" className="w-full" onClick={upload.choose}>
        <ImagePlus />
        Add Stamp
      </Button>
      <input ref={upload.input} type="file" accept={IMAGE_TYPES} className="hidden" data-testid="stamp-file" onChange={upload.onPick} />
      {state.savedStamps.length === 0 ? (
        <p className="py-4 text-center text-xs text-muted-foreground">No stamps saved yet</p>
      ) : (
        <div className="grid grid-cols-2 gap-2">
          {state.savedStamps.map((stamp) => (
            <div key={stamp.id} className="group relative rounded-md border hover:border-primary focus-within:border-primary">
              <button
                type="button"
                className="block w-full cursor-pointer rounded-md p-2 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
                onClick={() => open && addOverlay(stampAt(stamp, state.currentPage))}
              >
                <img src={stamp.imageDataUrl} alt={stamp.name} className="h-16 w-full object-contain" draggable={false} />
                <span aria-hidden="true" title={stamp.name} className="mt-1 block truncate text-center text-xs text-muted-foreground">
                  {stamp.name}
                </span>
              </button>
              <Button
                variant="destructive"
                size="icon"
                aria-label={`Delete ${stamp.name}`}
                className="absolute -right-2 -top-2 h-5 w-5 opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100 [&_svg]:size-3"
                onClick={() => deleteSavedStamp(stamp.id).catch((err) => console.error("Failed to delete from library:", err))}
              >
                <Trash2 />
              </Button>
            </div>
          ))}
        </div>
      )}
      {upload.pending !== null && (
        <CropImageDialog isOpen imageUrl={upload.pending} defaultName="Stamp" onClose={upload.onClose} onSave={upload.onSave} />
      )}
    </section>
  );
}

import { PenLine, Trash2, Upload } from "lucide-react";

import { Button } from "../components";
import { CropImageDialog } from "./CropImageDialog";
import { signatureAt } from "./geometry";
import { IMAGE_TYPES, useImageUpload } from "./ImageUpload";
import { usePdfEditor } from "./PdfEditorContext";
import { ToolButton } from "./ToolButton";

export function SignatureLibrary() {
  const { state, addOverlay, addSavedSignature, deleteSavedSignature } = usePdfEditor();
  const upload = useImageUpload(addSavedSignature);
  const open = state.pdfFilePath !== null;

  return (
    <section className="flex flex-col gap-3">
      <div className="flex items-center justify-between">
        <h3 className="flex items-center gap-2 text-sm font-medium">
          <PenLine className="size-4" />
          Signatures
        </h3>
        <ToolButton tool="signature" idleLabel="Place" disabled={!open || state.savedSignatures.length === 0} />
      </div>
      <p className="text-xs text-muted-foreground">Upload a signature image, then crop to extract</p>
      <Button variant="outline" size="sm" className="w-full" onClick={upload.choose}>
        <Upload />
        Upload Signature
      </Button>
      <input ref={upload.input} type="file" accept={IMAGE_TYPES} className="hidden" data-testid="signature-file" onChange={upload.onPick} />
      {state.savedSignatures.length === 0 ? (
        <p className="py-4 text-center text-xs text-muted-foreground">No signatures saved yet</p>
      ) : (
        <div className="flex flex-col gap-2">
          {state.savedSignatures.map((signature) => (
            <div
              key={signature.id}
              className="group flex cursor-pointer items-center gap-2 rounded-md border p-2 hover:border-primary"
              onClick={() => open && addOverlay(signatureAt(signature, state.currentPage))}
            >
              <div className="flex h-10 w-24 shrink-0 items-center justify-center rounded bg-white">
                <img src={signature.dataUrl} alt={signature.name} className="max-h-full max-w-full object-contain" draggable={false} />
              </div>
              <span className="min-w-0 flex-1 truncate text-sm">{signature.name}</span>
              <Button
                variant="ghost"
                size="icon"
                aria-label={`Delete ${signature.name}`}
                className="h-6 w-6 text-destructive opacity-0 transition-opacity group-hover:opacity-100 [&_svg]:size-3"
                onClick={(e) => {
                  e.stopPropagation();
                  deleteSavedSignature(signature.id).catch((err) => console.error("Failed to delete from library:", err));
                }}
              >
                <Trash2 />
              </Button>
            </div>
          ))}
        </div>
      )}
      {upload.pending !== null && (
        <CropImageDialog isOpen imageUrl={upload.pending} defaultName="Signature" onClose={upload.onClose} onSave={upload.onSave} />
      )}
    </section>
  );
}

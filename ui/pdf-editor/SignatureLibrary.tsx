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
            <div key={signature.id} className="group flex items-center gap-1 rounded-md border pr-2 hover:border-primary focus-within:border-primary">
              {/* The whole entry places the signature; its name wraps to a second line before it is cut. */}
              <button
                type="button"
                className="flex min-w-0 flex-1 cursor-pointer items-center gap-2 rounded-md p-2 text-left focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
                onClick={() => open && addOverlay(signatureAt(signature, state.currentPage))}
              >
                <span className="flex h-10 w-24 shrink-0 items-center justify-center rounded bg-white">
                  <img src={signature.dataUrl} alt={signature.name} className="max-h-full max-w-full object-contain" draggable={false} />
                </span>
                <span aria-hidden="true" title={signature.name} className="line-clamp-2 min-w-0 flex-1 text-sm break-words">
                  {signature.name}
                </span>
              </button>
              <Button
                variant="ghost"
                size="icon"
                aria-label={`Delete ${signature.name}`}
                className="h-6 w-6 shrink-0 text-destructive-text opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100 [&_svg]:size-3"
                onClick={() => deleteSavedSignature(signature.id).catch((err) => console.error("Failed to delete from library:", err))}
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

import { useRef, useState } from "react";
import ReactCrop, { type Crop, type PixelCrop } from "react-image-crop";
import "react-image-crop/dist/ReactCrop.css";

import { Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, Input, Label } from "../components";

export interface CropImageDialogProps {
  isOpen: boolean;
  onClose: () => void;
  imageUrl: string;
  onSave: (dataUrl: string, name: string) => void;
  defaultName: string;
}

/** A selection that covers at least one whole pixel each way; a bare click leaves none. */
export function usableSelection(selection: PixelCrop | undefined): selection is PixelCrop {
  return selection !== undefined && Math.floor(selection.width) > 0 && Math.floor(selection.height) > 0;
}

/**
 * The selected part of the shown image as a PNG of the selection's on-screen size in whole pixels, or
 * null when the image is not shown or no drawing context can be had.
 */
export function cropImage(image: HTMLImageElement | null, selection: PixelCrop): string | null {
  if (!image || image.width === 0 || image.height === 0 || image.naturalWidth === 0) return null;
  const sx = image.naturalWidth / image.width;
  const sy = image.naturalHeight / image.height;
  const canvas = document.createElement("canvas");
  canvas.width = Math.floor(selection.width);
  canvas.height = Math.floor(selection.height);
  const context = canvas.getContext("2d");
  if (!context) return null;
  context.drawImage(
    image,
    selection.x * sx,
    selection.y * sy,
    selection.width * sx,
    selection.height * sy,
    0,
    0,
    canvas.width,
    canvas.height,
  );
  return canvas.toDataURL("image/png");
}

export function CropImageDialog({ isOpen, onClose, imageUrl, onSave, defaultName }: CropImageDialogProps) {
  const [crop, setCrop] = useState<Crop>();
  const [completed, setCompleted] = useState<PixelCrop>();
  const [name, setName] = useState(defaultName);
  const image = useRef<HTMLImageElement>(null);
  const chosenName = name === "" ? defaultName : name;
  const selected = usableSelection(completed);

  function saveCropped() {
    const cropped = selected ? cropImage(image.current, completed) : null;
    onSave(cropped ?? imageUrl, chosenName);
  }

  return (
    <Dialog open={isOpen} onOpenChange={(open) => !open && onClose()}>
      <DialogContent className="max-w-[672px]">
        <DialogHeader>
          <DialogTitle>Crop Image</DialogTitle>
          <DialogDescription>Select the area you want to use, or use the full image</DialogDescription>
        </DialogHeader>
        <div className="flex flex-col gap-4">
          <div className="flex flex-col gap-2">
            <Label htmlFor="name">Name</Label>
            <Input id="name" value={name} placeholder={defaultName} onChange={(e) => setName(e.target.value)} />
          </div>
          <div className="flex max-h-[400px] justify-center overflow-auto rounded-lg bg-muted/50 p-4">
            <ReactCrop crop={crop} onChange={(c) => setCrop(c)} onComplete={(c) => setCompleted(c)}>
              <img ref={image} src={imageUrl} alt="Crop preview" className="max-h-[350px] max-w-full" />
            </ReactCrop>
          </div>
          <p className="text-center text-xs text-muted-foreground">
            Click and drag to select a crop region, or leave empty to use the full image
          </p>
        </div>
        <DialogFooter className="gap-2">
          <Button variant="outline" onClick={onClose}>
            Cancel
          </Button>
          <Button variant="secondary" onClick={() => onSave(imageUrl, chosenName)}>
            Use Full Image
          </Button>
          <Button disabled={!selected} onClick={saveCropped}>
            {selected ? "Save Cropped" : "Select Area to Crop"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

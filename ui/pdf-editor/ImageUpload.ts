import { useRef, useState, type ChangeEvent } from "react";

export const IMAGE_TYPES = "image/png,image/jpeg,image/jpg";

/**
 * A library's upload: the hidden file input, the image waiting for the crop dialog, and the dialog's two
 * ends. The input is cleared after each pick so that the same file can be chosen again.
 */
export function useImageUpload(save: (name: string, dataUrl: string) => Promise<void>) {
  const input = useRef<HTMLInputElement>(null);
  const [pending, setPending] = useState<string | null>(null);

  function onPick(e: ChangeEvent<HTMLInputElement>) {
    const file = e.target.files?.[0];
    e.target.value = "";
    if (!file) return;
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result === "string") setPending(reader.result);
    };
    reader.readAsDataURL(file);
  }

  async function onSave(dataUrl: string, name: string) {
    // A rejected write leaves the dialog open with its image; the library already shows the new item.
    await save(name, dataUrl);
    setPending(null);
  }

  return {
    input,
    pending,
    choose: () => input.current?.click(),
    onPick,
    onSave: (dataUrl: string, name: string) => {
      onSave(dataUrl, name).catch((e) => console.error("Failed to save to library:", e));
    },
    onClose: () => setPending(null),
  };
}

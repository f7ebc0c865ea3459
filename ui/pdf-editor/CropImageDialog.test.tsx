import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { CropImageDialog, cropImage, usableSelection } from "./CropImageDialog";

const IMAGE = "data:image/jpeg;base64,/9j/AAAA";

function dialog(defaultName = "Stamp") {
  const onSave = vi.fn();
  const onClose = vi.fn();
  render(<CropImageDialog isOpen imageUrl={IMAGE} defaultName={defaultName} onSave={onSave} onClose={onClose} />);
  return { onSave, onClose };
}

afterEach(() => vi.restoreAllMocks());

describe("CropImageDialog", () => {
  it("shows its texts, and the crop button waits for a selection", () => {
    dialog();
    expect(screen.getByText("Crop Image")).toBeTruthy();
    expect(screen.getByText("Select the area you want to use, or use the full image")).toBeTruthy();
    expect(screen.getByText("Click and drag to select a crop region, or leave empty to use the full image")).toBeTruthy();
    expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("Stamp");
    expect((screen.getByRole("button", { name: "Select Area to Crop" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ["an untouched name", null, "Stamp"],
    ["an emptied name takes the default", "", "Stamp"],
    ["blanks are kept as typed", "   ", "   "],
    ["a typed name", "Company logo", "Company logo"],
  ])("Use Full Image delivers the image unchanged with %s", (_name, typed, delivered) => {
    const { onSave } = dialog();
    if (typed !== null) fireEvent.change(screen.getByLabelText("Name"), { target: { value: typed } });
    fireEvent.click(screen.getByRole("button", { name: "Use Full Image" }));
    expect(onSave).toHaveBeenCalledWith(IMAGE, delivered);
  });

  it("closes on Cancel without delivering", () => {
    const { onSave, onClose } = dialog("Signature");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onClose).toHaveBeenCalled();
    expect(onSave).not.toHaveBeenCalled();
  });
});

describe("cropping", () => {
  it.each([
    [undefined, false],
    [{ unit: "px", x: 5, y: 5, width: 0, height: 30 }, false],
    [{ unit: "px", x: 5, y: 5, width: 30, height: 0.6 }, false],
    [{ unit: "px", x: 5, y: 5, width: 1, height: 1 }, true],
  ] as const)("selection %j usable: %s", (selection, usable) => {
    expect(usableSelection(selection as never)).toBe(usable);
  });

  it("draws the selected natural pixels into a PNG of the selection's shown size", () => {
    const drawImage = vi.fn();
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue({ drawImage } as never);
    const toDataURL = vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockReturnValue("data:image/png;base64,CROP");
    // Shown at 200 x 100, natural 800 x 300: 4 natural pixels per shown pixel across, 3 down.
    const image = { width: 200, height: 100, naturalWidth: 800, naturalHeight: 300 } as HTMLImageElement;
    const out = cropImage(image, { unit: "px", x: 10, y: 5, width: 120.6, height: 80.4 });
    expect(out).toBe("data:image/png;base64,CROP");
    expect(toDataURL).toHaveBeenCalledWith("image/png");
    const canvas = toDataURL.mock.contexts[0] as HTMLCanvasElement;
    expect([canvas.width, canvas.height]).toEqual([120, 80]);
    const [source, ...rest] = drawImage.mock.calls[0];
    expect(source).toBe(image);
    expect(rest[0]).toBeCloseTo(40);
    expect(rest[1]).toBeCloseTo(15);
    expect(rest[2]).toBeCloseTo(482.4);
    expect(rest[3]).toBeCloseTo(241.2);
    expect(rest.slice(4)).toEqual([0, 0, 120, 80]);
  });

  it.each([
    ["no drawing context", { width: 200, height: 100, naturalWidth: 800, naturalHeight: 300 }, true],
    ["an image not shown", { width: 0, height: 0, naturalWidth: 800, naturalHeight: 300 }, false],
  ])("gives nothing with %s", (_name, image, contextless) => {
    if (contextless) vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    expect(cropImage(image as HTMLImageElement, { unit: "px", x: 0, y: 0, width: 10, height: 10 })).toBeNull();
  });
});

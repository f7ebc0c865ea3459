import { act, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";

// Each draw asked stays open until the test answers it.
interface Draw {
  page: number;
  resolve: (url: string) => void;
  reject: (reason: string) => void;
}
const draws: Draw[] = [];

vi.mock("../api/api", () => ({
  api: {
    getSetting: vi.fn(async () => null),
    saveSetting: vi.fn(async () => null),
    getPdfPageCount: vi.fn(async () => 3),
    getPdfPageSize: vi.fn(async () => ({ width: 612, height: 792 })),
    renderPdfPage: vi.fn(
      (_path: string, page: number) =>
        new Promise<string>((resolve, reject) => draws.push({ page, resolve, reject })),
    ),
  },
}));
vi.mock("../api/bridge", () => ({
  inDesktopWindow: () => false,
  listenInEffect: () => () => {},
}));

import { PdfCanvas } from "./PdfCanvas";
import { PdfEditorProvider, usePdfEditor, type PdfEditorValue } from "./PdfEditorContext";

const DROPPED = "Failed to render page: another view of the document was asked since";
const picture = (page: number) => `data:image/png;base64,${page}`;

let editor: PdfEditorValue;
function Editor() {
  editor = usePdfEditor();
  return <PdfCanvas />;
}

let errors: MockInstance<typeof console.error>;
beforeEach(() => {
  draws.length = 0;
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => errors.mockRestore());

async function opened() {
  render(
    <PdfEditorProvider>
      <Editor />
    </PdfEditorProvider>,
  );
  await act(() => editor.loadPdf("/d.pdf", "d.pdf"));
  await waitFor(() => expect(draws.map((d) => d.page)).toEqual([1]));
}

describe("PdfCanvas draws", () => {
  it("a draw dropped for a later one is not reported, and the page it was for is asked again", async () => {
    await opened();
    // Page 2, then back to page 1 while the first draw of page 1 still waits.
    act(() => editor.goToPage(2));
    await waitFor(() => expect(draws.map((d) => d.page)).toEqual([1, 2]));
    act(() => editor.goToPage(1));
    // The core dropped the first draw of page 1 when page 2 was asked.
    await act(async () => draws[0].reject(DROPPED));
    await act(async () => draws[1].resolve(picture(2)));
    await waitFor(() => expect(draws.map((d) => d.page)).toEqual([1, 2, 1]));
    expect(screen.queryByText("Failed to render PDF")).toBeNull();
    await act(async () => draws[2].resolve(picture(1)));
    expect((await screen.findByAltText("Page 1")).getAttribute("src")).toBe(picture(1));
    expect(errors).not.toHaveBeenCalled();
  });

  it("the last draw's failure is shown", async () => {
    await opened();
    await act(async () => draws[0].reject("Failed to load PDF: the document needs more memory or time than allowed"));
    await screen.findByText("Failed to render PDF");
    screen.getByText("Failed to load PDF: the document needs more memory or time than allowed");
    expect(errors).toHaveBeenCalledWith(
      "Failed to render page:",
      "Failed to load PDF: the document needs more memory or time than allowed",
    );
    expect(draws).toHaveLength(1);
  });
});

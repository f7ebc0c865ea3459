import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";

const settings = new Map<string, string>();
const calls = { saved: [] as [string, string][] };

vi.mock("../api/api", () => ({
  api: {
    getSetting: vi.fn(async (key: string) => {
      const value = settings.get(key);
      if (value === "REJECT") throw "Database error: locked";
      return value ?? null;
    }),
    saveSetting: vi.fn(async (key: string, value: string) => {
      if (settings.get("failWrites")) throw "Database error: read-only";
      calls.saved.push([key, value]);
      settings.set(key, value);
      return null;
    }),
    getPdfPageCount: vi.fn(async (path: string) => {
      if (path.endsWith("bad.pdf")) throw "Failed to load PDF: FormatError";
      return 20;
    }),
  },
}));

import { PdfEditorProvider, usePdfEditor } from "./PdfEditorContext";
import { SIGNATURES_KEY, STAMPS_KEY } from "./state";

const wrapper = ({ children }: { children?: ReactNode }) => <PdfEditorProvider>{children}</PdfEditorProvider>;
const stamp = { id: "1-a", name: "Logo", imageDataUrl: "data:image/png;base64,AA==", createdAt: "2026-01-01T00:00:00.000Z" };
const signature = { id: "2-b", name: "Me", dataUrl: "data:image/png;base64,BB==", createdAt: "2026-01-01T00:00:00.000Z" };

let errors: MockInstance<typeof console.error>;
beforeEach(() => {
  settings.clear();
  calls.saved = [];
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => errors.mockRestore());

async function mounted() {
  const hook = renderHook(() => usePdfEditor(), { wrapper });
  await waitFor(() => expect(hook.result.current).toBeDefined());
  // Let the library reads settle.
  await act(async () => {});
  return hook;
}

describe("PdfEditorProvider libraries", () => {
  it.each([
    ["both values valid", JSON.stringify([stamp]), JSON.stringify([signature]), [stamp], [signature], false],
    ["both absent", undefined, undefined, [], [], false],
    ["an empty stamps value", "", JSON.stringify([signature]), [], [signature], false],
    ["stamps not JSON: neither is read", "{nope", JSON.stringify([signature]), [], [], true],
    ["signatures not JSON: the stamps stay", JSON.stringify([stamp]), "[oops", [stamp], [], true],
    ["a rejected read", "REJECT", JSON.stringify([signature]), [], [], true],
    ["stamps JSON that is no list: empty, the signatures still read", JSON.stringify({ id: "x" }), JSON.stringify([signature]), [], [signature], false],
    ["signatures JSON that is no list: empty", JSON.stringify([stamp]), "42", [stamp], [], false],
    ["items that are no library entries are left out", JSON.stringify([stamp, 7, null, { id: 1 }]), "null", [stamp], [], false],
  ])("%s", async (_name, stamps, signatures, expectedStamps, expectedSignatures, logged) => {
    if (stamps !== undefined) settings.set(STAMPS_KEY, stamps);
    if (signatures !== undefined) settings.set(SIGNATURES_KEY, signatures);
    const { result } = await mounted();
    expect(result.current.state.savedStamps).toEqual(expectedStamps);
    expect(result.current.state.savedSignatures).toEqual(expectedSignatures);
    expect(errors.mock.calls.some((c) => c[0] === "Failed to load PDF editor libraries:")).toBe(logged);
  });

  it("writes the whole list on add and an empty array after deleting the last one", async () => {
    settings.set(STAMPS_KEY, JSON.stringify([stamp]));
    const { result } = await mounted();
    await act(() => result.current.addSavedStamp("Second", "data:image/jpeg;base64,CC=="));
    const written = JSON.parse(calls.saved.at(-1)![1]);
    expect(calls.saved.at(-1)![0]).toBe(STAMPS_KEY);
    expect(written.map((s: { name: string }) => s.name)).toEqual(["Logo", "Second"]);
    expect(Object.keys(written[1])).toEqual(["id", "name", "imageDataUrl", "createdAt"]);
    expect(written[1].createdAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

    for (const s of [...result.current.state.savedStamps]) await act(() => result.current.deleteSavedStamp(s.id));
    expect(calls.saved.at(-1)).toEqual([STAMPS_KEY, "[]"]);
    expect(result.current.state.savedStamps).toEqual([]);
  });

  it("keeps a new signature in memory when its write is rejected, and passes the error on", async () => {
    const { result } = await mounted();
    settings.set("failWrites", "yes");
    await act(async () => {
      await expect(result.current.addSavedSignature("Sig", "data:image/png;base64,AA==")).rejects.toBe("Database error: read-only");
    });
    expect(result.current.state.savedSignatures.map((s) => Object.keys(s))).toEqual([["id", "name", "dataUrl", "createdAt"]]);
    expect(result.current.state.isDirty).toBe(false);
  });
});

describe("PdfEditorProvider documents", () => {
  it("opens a document, and a failed open keeps the previous one and rejects", async () => {
    const { result } = await mounted();
    await act(() => result.current.loadPdf("/tmp/report.pdf", "report.pdf"));
    act(() => result.current.goToPage(4));
    act(() => result.current.setZoom(5));
    expect(result.current.state).toMatchObject({ pdfFileName: "report.pdf", totalPages: 20, currentPage: 4, zoom: 3, zoomMode: "custom" });

    await act(async () => {
      await expect(result.current.loadPdf("/tmp/bad.pdf", "bad.pdf")).rejects.toBe("Failed to load PDF: FormatError");
    });
    expect(result.current.state).toMatchObject({ pdfFilePath: "/tmp/report.pdf", currentPage: 4, zoom: 3, isLoading: false });
    expect(errors).toHaveBeenCalledWith("Failed to load PDF:", "Failed to load PDF: FormatError");
  });

  it("zooms in steps within the limits", async () => {
    const { result } = await mounted();
    const steps: [() => void, number][] = [
      [() => result.current.setZoom(2.9), 2.9],
      [() => result.current.zoomIn(), 3],
      [() => result.current.zoomIn(), 3],
      [() => result.current.setZoom(0.1), 0.25],
      [() => result.current.zoomOut(), 0.25],
      [() => result.current.zoomIn(), 0.5],
    ];
    for (const [step, zoom] of steps) {
      act(step);
      expect(result.current.state.zoom).toBeCloseTo(zoom, 9);
      expect(result.current.state.zoomMode).toBe("custom");
    }
  });

  it("gives added overlays an id and a creation time, and selects them", async () => {
    const { result } = await mounted();
    await act(() => result.current.loadPdf("/tmp/report.pdf", "report.pdf"));
    act(() => result.current.setActiveTool("text"));
    act(() =>
      result.current.addOverlay({
        type: "text",
        position: { x: 1, y: 2, width: 20, height: 10, rotation: 0, page: 1 },
        content: "Text",
        fontSize: 14,
        fontFamily: "Helvetica",
        color: "#000000",
        bold: false,
        italic: false,
      }),
    );
    const [added] = result.current.state.overlays;
    expect(added.id).toMatch(/^\d+-[0-9a-z]{0,9}$/);
    expect(result.current.state).toMatchObject({ selectedOverlayId: added.id, activeTool: "text", isDirty: true });
  });

  it("refuses use outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => usePdfEditor())).toThrow("usePdfEditor must be used within a PdfEditorProvider");
  });
});

// @vitest-environment node
import { describe, expect, it } from "vitest";

import { clampZoom, initialPdfEditorState, makeId, pdfEditorReducer, type PdfEditorAction } from "./state";
import type { Overlay, PdfEditorState } from "./types";

const text = (id: string, page = 1): Overlay => ({
  id,
  type: "text",
  position: { x: 10, y: 10, width: 30, height: 5, rotation: 0, page },
  createdAt: "2026-01-01T00:00:00.000Z",
  content: "Text",
  fontSize: 14,
  fontFamily: "Helvetica",
  color: "#000000",
  bold: false,
  italic: false,
});

const stamp = { id: "s1", name: "Logo", imageDataUrl: "data:image/png;base64,AA==", createdAt: "2026-01-01T00:00:00.000Z" };
const signature = { id: "g1", name: "Me", dataUrl: "data:image/png;base64,AA==", createdAt: "2026-01-01T00:00:00.000Z" };

// A document of 5 pages on page 3 with two overlays, the second selected.
const open: PdfEditorState = {
  ...initialPdfEditorState,
  pdfFilePath: "/tmp/a.pdf",
  pdfFileName: "a.pdf",
  totalPages: 5,
  currentPage: 3,
  zoom: 1.5,
  zoomMode: "custom",
  overlays: [text("o1"), text("o2", 2)],
  selectedOverlayId: "o2",
  savedStamps: [stamp],
  savedSignatures: [signature],
};

type Row = [string, PdfEditorState, PdfEditorAction, Partial<PdfEditorState>];

const rows: Row[] = [
  ["SET_PAGE 0 gives page 1", open, { type: "SET_PAGE", payload: 0 }, { currentPage: 1, selectedOverlayId: null }],
  ["SET_PAGE negative gives page 1", open, { type: "SET_PAGE", payload: -4 }, { currentPage: 1, selectedOverlayId: null }],
  ["SET_PAGE past the end gives the last page", open, { type: "SET_PAGE", payload: 99 }, { currentPage: 5, selectedOverlayId: null }],
  ["SET_PAGE with no document gives page 1", initialPdfEditorState, { type: "SET_PAGE", payload: 7 }, { currentPage: 1 }],
  ["SET_PAGE to the same page still clears the selection", open, { type: "SET_PAGE", payload: 3 }, { currentPage: 3, selectedOverlayId: null }],
  ["SET_ZOOM switches to custom", { ...open, zoomMode: "fit-page" }, { type: "SET_ZOOM", payload: 2 }, { zoom: 2, zoomMode: "custom" }],
  ["SET_ZOOM_MODE keeps the zoom", open, { type: "SET_ZOOM_MODE", payload: "fit-width" }, { zoom: 1.5, zoomMode: "fit-width" }],
  [
    "ADD_OVERLAY appends, selects, marks dirty and keeps the tool",
    { ...open, activeTool: "text", selectedOverlayId: null },
    { type: "ADD_OVERLAY", payload: text("o3") },
    { overlays: [...open.overlays, text("o3")], selectedOverlayId: "o3", isDirty: true, activeTool: "text" },
  ],
  [
    "UPDATE_OVERLAY of an unknown id still marks dirty",
    open,
    { type: "UPDATE_OVERLAY", payload: { id: "nope", updates: { content: "x" } } },
    { overlays: open.overlays, isDirty: true },
  ],
  ["DELETE_OVERLAY of the selected one clears the selection", open, { type: "DELETE_OVERLAY", payload: "o2" }, { overlays: [open.overlays[0]], selectedOverlayId: null, isDirty: true }],
  ["DELETE_OVERLAY of another keeps the selection", open, { type: "DELETE_OVERLAY", payload: "o1" }, { overlays: [open.overlays[1]], selectedOverlayId: "o2", isDirty: true }],
  ["SELECT_OVERLAY with an id clears the tool", { ...open, activeTool: "stamp" }, { type: "SELECT_OVERLAY", payload: "o1" }, { selectedOverlayId: "o1", activeTool: null }],
  ["SELECT_OVERLAY null keeps the tool", { ...open, activeTool: "text" }, { type: "SELECT_OVERLAY", payload: null }, { selectedOverlayId: null, activeTool: "text" }],
  ["SET_ACTIVE_TOOL clears the selection", open, { type: "SET_ACTIVE_TOOL", payload: "signature" }, { activeTool: "signature", selectedOverlayId: null }],
  ["SET_ACTIVE_TOOL null clears the selection too", open, { type: "SET_ACTIVE_TOOL", payload: null }, { activeTool: null, selectedOverlayId: null }],
  [
    "LOAD_PDF resets the document but keeps zoom, mode, tool and libraries",
    { ...open, activeTool: "text", isDirty: true, isLoading: true },
    { type: "LOAD_PDF", payload: { filePath: "/tmp/b.pdf", fileName: "b.pdf", totalPages: 20 } },
    {
      pdfFilePath: "/tmp/b.pdf",
      pdfFileName: "b.pdf",
      totalPages: 20,
      currentPage: 1,
      overlays: [],
      selectedOverlayId: null,
      isDirty: false,
      isLoading: false,
      zoom: 1.5,
      zoomMode: "custom",
      activeTool: "text",
      savedStamps: [stamp],
      savedSignatures: [signature],
      documentId: 1,
    },
  ],
  [
    "DOCUMENT_SAVED makes the saved copy the document: its overlays leave the list, the page stays",
    { ...open, isDirty: true },
    { type: "DOCUMENT_SAVED", payload: { filePath: "/tmp/a_edited.pdf", fileName: "a_edited.pdf", saved: open.overlays } },
    { pdfFilePath: "/tmp/a_edited.pdf", pdfFileName: "a_edited.pdf", overlays: [], selectedOverlayId: null, isDirty: false, currentPage: 3, documentId: 1 },
  ],
  [
    "DOCUMENT_SAVED keeps an overlay placed while the save ran, unsaved",
    { ...open, isDirty: true },
    { type: "DOCUMENT_SAVED", payload: { filePath: "/tmp/a.pdf", fileName: "a.pdf", saved: [open.overlays[0]] } },
    { overlays: [open.overlays[1]], selectedOverlayId: "o2", isDirty: true, documentId: 1 },
  ],
  [
    "CLOSE_PDF drops the document and keeps the rest",
    { ...open, isDirty: true, activeTool: "text" },
    { type: "CLOSE_PDF" },
    { pdfFilePath: null, pdfFileName: null, totalPages: 0, currentPage: 1, overlays: [], selectedOverlayId: null, isDirty: false, zoom: 1.5, activeTool: "text" },
  ],
  ["ADD_SAVED_STAMP appends without touching dirty", open, { type: "ADD_SAVED_STAMP", payload: { ...stamp, id: "s2" } }, { savedStamps: [stamp, { ...stamp, id: "s2" }], isDirty: false }],
  ["DELETE_SAVED_STAMP removes it", open, { type: "DELETE_SAVED_STAMP", payload: "s1" }, { savedStamps: [], overlays: open.overlays }],
  ["SET_SAVED_STAMPS replaces the list", open, { type: "SET_SAVED_STAMPS", payload: [] }, { savedStamps: [] }],
  ["ADD_SAVED_SIGNATURE appends", open, { type: "ADD_SAVED_SIGNATURE", payload: { ...signature, id: "g2" } }, { savedSignatures: [signature, { ...signature, id: "g2" }] }],
  ["DELETE_SAVED_SIGNATURE removes it", open, { type: "DELETE_SAVED_SIGNATURE", payload: "g1" }, { savedSignatures: [], isDirty: false }],
  ["SET_SAVED_SIGNATURES replaces the list", open, { type: "SET_SAVED_SIGNATURES", payload: [] }, { savedSignatures: [] }],
  ["SET_LOADING", open, { type: "SET_LOADING", payload: true }, { isLoading: true }],
  ["SET_DIRTY", open, { type: "SET_DIRTY", payload: true }, { isDirty: true }],
];

describe("pdfEditorReducer", () => {
  it.each(rows)("%s", (_name, before, action, expected) => {
    const after = pdfEditorReducer(before, action);
    expect(after).toEqual({ ...before, ...expected });
  });

  it("lays updates over the overlay, a position replacing the whole position", () => {
    const position = { x: 50, y: 60, width: 10, height: 10, rotation: 0, page: 1 };
    const after = pdfEditorReducer(open, { type: "UPDATE_OVERLAY", payload: { id: "o1", updates: { position, content: "new" } } });
    expect(after.overlays[0]).toEqual({ ...open.overlays[0], position, content: "new" });
    expect(after.overlays[1]).toBe(open.overlays[1]);
  });

  it("leaves the state alone for an unknown action", () => {
    expect(pdfEditorReducer(open, { type: "NOPE" } as unknown as PdfEditorAction)).toBe(open);
  });
});

describe("clampZoom", () => {
  it.each([
    [5, 3],
    [0.1, 0.25],
    [1.3, 1.3],
    [Math.min(3, 2.9 + 0.25), 3],
  ])("%s gives %s", (zoom, expected) => expect(clampZoom(zoom)).toBe(expected));
});

describe("makeId", () => {
  it.each([
    [1700000000000, 0.123456789012, /^1700000000000-[0-9a-z]{1,9}$/],
    [5, 0.5, /^5-i$/],
    [5, 0, /^5-$/],
  ])("time %s and random %s", (now, random, pattern) => expect(makeId(now, random)).toMatch(pattern));
});

// The editor's reducer, its initial state, the id scheme and the zoom limits. Pure: no React, no IPC.
import type { Overlay, OverlayUpdates, PdfEditorState, SavedSignature, SavedStamp, Tool, ZoomMode } from "./types";

export const STAMPS_KEY = "pdfEditor_stamps";
export const SIGNATURES_KEY = "pdfEditor_signatures";

export const MIN_ZOOM = 0.25;
export const MAX_ZOOM = 3;
export const ZOOM_STEP = 0.25;

export const initialPdfEditorState: PdfEditorState = {
  pdfFilePath: null,
  pdfFileName: null,
  totalPages: 0,
  currentPage: 1,
  zoom: 1,
  zoomMode: "fit-page",
  overlays: [],
  selectedOverlayId: null,
  activeTool: null,
  savedStamps: [],
  savedSignatures: [],
  isDirty: false,
  isLoading: false,
  documentId: 0,
};

export type PdfEditorAction =
  | { type: "LOAD_PDF"; payload: { filePath: string; fileName: string; totalPages: number } }
  | { type: "DOCUMENT_SAVED"; payload: { filePath: string; fileName: string; saved: Overlay[] } }
  | { type: "CLOSE_PDF" }
  | { type: "SET_PAGE"; payload: number }
  | { type: "SET_ZOOM"; payload: number }
  | { type: "SET_ZOOM_MODE"; payload: ZoomMode }
  | { type: "ADD_OVERLAY"; payload: Overlay }
  | { type: "UPDATE_OVERLAY"; payload: { id: string; updates: OverlayUpdates } }
  | { type: "DELETE_OVERLAY"; payload: string }
  | { type: "SELECT_OVERLAY"; payload: string | null }
  | { type: "SET_ACTIVE_TOOL"; payload: Tool }
  | { type: "SET_SAVED_STAMPS"; payload: SavedStamp[] }
  | { type: "ADD_SAVED_STAMP"; payload: SavedStamp }
  | { type: "DELETE_SAVED_STAMP"; payload: string }
  | { type: "SET_SAVED_SIGNATURES"; payload: SavedSignature[] }
  | { type: "ADD_SAVED_SIGNATURE"; payload: SavedSignature }
  | { type: "DELETE_SAVED_SIGNATURE"; payload: string }
  | { type: "SET_LOADING"; payload: boolean }
  | { type: "SET_DIRTY"; payload: boolean };

export function pdfEditorReducer(state: PdfEditorState, action: PdfEditorAction): PdfEditorState {
  switch (action.type) {
    case "LOAD_PDF":
      return {
        ...state,
        pdfFilePath: action.payload.filePath,
        pdfFileName: action.payload.fileName,
        totalPages: action.payload.totalPages,
        currentPage: 1,
        overlays: [],
        selectedOverlayId: null,
        isDirty: false,
        isLoading: false,
        documentId: state.documentId + 1,
      };
    case "DOCUMENT_SAVED": {
      // The saved copy becomes the open document: the overlays burned into it leave the list, the page stays.
      // Overlays added or changed while the save ran are not in the copy and stay unsaved.
      const saved = new Set(action.payload.saved);
      const left = state.overlays.filter((o) => !saved.has(o));
      return {
        ...state,
        pdfFilePath: action.payload.filePath,
        pdfFileName: action.payload.fileName,
        overlays: left,
        selectedOverlayId: left.some((o) => o.id === state.selectedOverlayId) ? state.selectedOverlayId : null,
        isDirty: left.length > 0,
        documentId: state.documentId + 1,
      };
    }
    case "CLOSE_PDF":
      return {
        ...state,
        pdfFilePath: null,
        pdfFileName: null,
        totalPages: 0,
        currentPage: 1,
        overlays: [],
        selectedOverlayId: null,
        isDirty: false,
      };
    case "SET_PAGE":
      return { ...state, currentPage: Math.max(1, Math.min(action.payload, state.totalPages)), selectedOverlayId: null };
    case "SET_ZOOM":
      return { ...state, zoom: action.payload, zoomMode: "custom" };
    case "SET_ZOOM_MODE":
      return { ...state, zoomMode: action.payload };
    case "ADD_OVERLAY":
      return { ...state, overlays: [...state.overlays, action.payload], selectedOverlayId: action.payload.id, isDirty: true };
    case "UPDATE_OVERLAY": {
      const { id, updates } = action.payload;
      return {
        ...state,
        overlays: state.overlays.map((o) => (o.id === id ? ({ ...o, ...updates } as Overlay) : o)),
        isDirty: true,
      };
    }
    case "DELETE_OVERLAY":
      return {
        ...state,
        overlays: state.overlays.filter((o) => o.id !== action.payload),
        selectedOverlayId: state.selectedOverlayId === action.payload ? null : state.selectedOverlayId,
        isDirty: true,
      };
    case "SELECT_OVERLAY":
      return {
        ...state,
        selectedOverlayId: action.payload,
        activeTool: action.payload === null ? state.activeTool : null,
      };
    case "SET_ACTIVE_TOOL":
      return { ...state, activeTool: action.payload, selectedOverlayId: null };
    case "SET_SAVED_STAMPS":
      return { ...state, savedStamps: action.payload };
    case "ADD_SAVED_STAMP":
      return { ...state, savedStamps: [...state.savedStamps, action.payload] };
    case "DELETE_SAVED_STAMP":
      return { ...state, savedStamps: state.savedStamps.filter((s) => s.id !== action.payload) };
    case "SET_SAVED_SIGNATURES":
      return { ...state, savedSignatures: action.payload };
    case "ADD_SAVED_SIGNATURE":
      return { ...state, savedSignatures: [...state.savedSignatures, action.payload] };
    case "DELETE_SAVED_SIGNATURE":
      return { ...state, savedSignatures: state.savedSignatures.filter((s) => s.id !== action.payload) };
    case "SET_LOADING":
      return { ...state, isLoading: action.payload };
    case "SET_DIRTY":
      return { ...state, isDirty: action.payload };
    default:
      return state;
  }
}

export function clampZoom(zoom: number): number {
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom));
}

/** Milliseconds since the epoch, a hyphen, and up to nine base-36 digits of a fresh random fraction. */
export function makeId(now: number = Date.now(), random: number = Math.random()): string {
  const digits = random.toString(36);
  const point = digits.indexOf(".");
  return `${now}-${point < 0 ? "" : digits.slice(point + 1, point + 10)}`;
}

/** UTC time in ISO 8601 form with milliseconds. */
export function nowIso(now: Date = new Date()): string {
  return now.toISOString();
}

/**
 * A stored library value as a list: a value that is no JSON list counts as empty, and items without a text id,
 * name and image are left out. Text that is no JSON at all throws, as JSON.parse does.
 */
export function parseLibrary<T extends SavedStamp | SavedSignature>(value: string, image: "imageDataUrl" | "dataUrl"): T[] {
  const parsed: unknown = JSON.parse(value);
  if (!Array.isArray(parsed)) return [];
  return parsed.filter((item): item is T => {
    if (typeof item !== "object" || item === null) return false;
    const fields = item as Record<string, unknown>;
    return typeof fields.id === "string" && typeof fields.name === "string" && typeof fields[image] === "string";
  });
}

export function makeSavedStamp(name: string, imageDataUrl: string): SavedStamp {
  return { id: makeId(), name, imageDataUrl, createdAt: nowIso() };
}

export function makeSavedSignature(name: string, dataUrl: string): SavedSignature {
  return { id: makeId(), name, dataUrl, createdAt: nowIso() };
}

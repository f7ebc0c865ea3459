// The editor's state for one visit of its page, and the operations every editor component calls.
import { createContext, useCallback, useContext, useEffect, useMemo, useReducer, useRef, useState, type ReactNode } from "react";

import { api } from "../api/api";
import { confirmDiscard } from "./discard";
import {
  SIGNATURES_KEY,
  STAMPS_KEY,
  clampZoom,
  initialPdfEditorState,
  makeId,
  makeSavedSignature,
  makeSavedStamp,
  nowIso,
  parseLibrary,
  pdfEditorReducer,
  MAX_ZOOM,
  MIN_ZOOM,
  ZOOM_STEP,
} from "./state";
import type { NewOverlay, Overlay, OverlayUpdates, PdfEditorState, SavedSignature, SavedStamp, Tool, ZoomMode } from "./types";

/** A line shown on the editor page: an error stays until dismissed or replaced, a success goes by itself. */
export interface EditorNotice {
  kind: "error" | "success";
  text: string;
}

export const NOTICE_MS = 5000;

export interface PdfEditorValue {
  state: PdfEditorState;
  notice: EditorNotice | null;
  showNotice: (notice: EditorNotice | null) => void;
  loadPdf: (filePath: string, fileName: string) => Promise<void>;
  /** The saved copy at `filePath` becomes the open document; `saved` are the overlays burned into it. */
  documentSaved: (filePath: string, fileName: string, saved: Overlay[]) => void;
  /** True when nothing unsaved would be lost, or the user agreed to discard it. */
  mayDiscard: () => Promise<boolean>;
  closePdf: () => void;
  goToPage: (page: number) => void;
  nextPage: () => void;
  prevPage: () => void;
  setZoom: (zoom: number) => void;
  setZoomMode: (mode: ZoomMode) => void;
  zoomIn: () => void;
  zoomOut: () => void;
  addOverlay: (overlay: NewOverlay) => void;
  updateOverlay: (id: string, updates: OverlayUpdates) => void;
  deleteOverlay: (id: string) => void;
  selectOverlay: (id: string | null) => void;
  setActiveTool: (tool: Tool) => void;
  addSavedStamp: (name: string, imageDataUrl: string) => Promise<void>;
  deleteSavedStamp: (id: string) => Promise<void>;
  addSavedSignature: (name: string, dataUrl: string) => Promise<void>;
  deleteSavedSignature: (id: string) => Promise<void>;
}

const PdfEditorContext = createContext<PdfEditorValue | null>(null);

export function usePdfEditor(): PdfEditorValue {
  const value = useContext(PdfEditorContext);
  if (!value) throw new Error("usePdfEditor must be used within a PdfEditorProvider");
  return value;
}

export function PdfEditorProvider({ children }: { children?: ReactNode }) {
  const [state, dispatch] = useReducer(pdfEditorReducer, initialPdfEditorState);
  // The operations read the state as it stands when they are called, not as it stood at the last render.
  const current = useRef(state);
  current.current = state;

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const stamps = await api.getSetting(STAMPS_KEY);
        if (stamps && live) dispatch({ type: "SET_SAVED_STAMPS", payload: parseLibrary<SavedStamp>(stamps, "imageDataUrl") });
        const signatures = await api.getSetting(SIGNATURES_KEY);
        if (signatures && live) {
          dispatch({ type: "SET_SAVED_SIGNATURES", payload: parseLibrary<SavedSignature>(signatures, "dataUrl") });
        }
      } catch (e) {
        console.error("Failed to load PDF editor libraries:", e);
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  const loadPdf = useCallback(async (filePath: string, fileName: string) => {
    dispatch({ type: "SET_LOADING", payload: true });
    try {
      const totalPages = await api.getPdfPageCount(filePath);
      dispatch({ type: "LOAD_PDF", payload: { filePath, fileName, totalPages } });
    } catch (e) {
      console.error("Failed to load PDF:", e);
      dispatch({ type: "SET_LOADING", payload: false });
      throw e;
    }
  }, []);

  const [notice, setNotice] = useState<EditorNotice | null>(null);
  useEffect(() => {
    if (notice?.kind !== "success") return;
    const timer = setTimeout(() => setNotice(null), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice]);

  const mayDiscard = useCallback(async () => {
    const { isDirty, pdfFilePath } = current.current;
    if (!isDirty || pdfFilePath === null) return true;
    return confirmDiscard();
  }, []);

  const addSavedStamp = useCallback(async (name: string, imageDataUrl: string) => {
    const stamp = makeSavedStamp(name, imageDataUrl);
    const before = current.current.savedStamps;
    dispatch({ type: "ADD_SAVED_STAMP", payload: stamp });
    await api.saveSetting(STAMPS_KEY, JSON.stringify([...before, stamp]));
  }, []);

  const deleteSavedStamp = useCallback(async (id: string) => {
    const rest = current.current.savedStamps.filter((s) => s.id !== id);
    dispatch({ type: "DELETE_SAVED_STAMP", payload: id });
    await api.saveSetting(STAMPS_KEY, JSON.stringify(rest));
  }, []);

  const addSavedSignature = useCallback(async (name: string, dataUrl: string) => {
    const signature = makeSavedSignature(name, dataUrl);
    const before = current.current.savedSignatures;
    dispatch({ type: "ADD_SAVED_SIGNATURE", payload: signature });
    await api.saveSetting(SIGNATURES_KEY, JSON.stringify([...before, signature]));
  }, []);

  const deleteSavedSignature = useCallback(async (id: string) => {
    const rest = current.current.savedSignatures.filter((s) => s.id !== id);
    dispatch({ type: "DELETE_SAVED_SIGNATURE", payload: id });
    await api.saveSetting(SIGNATURES_KEY, JSON.stringify(rest));
  }, []);

  const operations = useMemo(
    () => ({
      loadPdf,
      documentSaved: (filePath: string, fileName: string, saved: Overlay[]) =>
        dispatch({ type: "DOCUMENT_SAVED", payload: { filePath, fileName, saved } }),
      mayDiscard,
      showNotice: setNotice,
      closePdf: () => dispatch({ type: "CLOSE_PDF" }),
      goToPage: (page: number) => dispatch({ type: "SET_PAGE", payload: page }),
      nextPage: () => dispatch({ type: "SET_PAGE", payload: current.current.currentPage + 1 }),
      prevPage: () => dispatch({ type: "SET_PAGE", payload: current.current.currentPage - 1 }),
      setZoom: (zoom: number) => dispatch({ type: "SET_ZOOM", payload: clampZoom(zoom) }),
      setZoomMode: (mode: ZoomMode) => dispatch({ type: "SET_ZOOM_MODE", payload: mode }),
      zoomIn: () => dispatch({ type: "SET_ZOOM", payload: Math.min(MAX_ZOOM, current.current.zoom + ZOOM_STEP) }),
      zoomOut: () => dispatch({ type: "SET_ZOOM", payload: Math.max(MIN_ZOOM, current.current.zoom - ZOOM_STEP) }),
      addOverlay: (overlay: NewOverlay) =>
        dispatch({ type: "ADD_OVERLAY", payload: { ...overlay, id: makeId(), createdAt: nowIso() } as Overlay }),
      updateOverlay: (id: string, updates: OverlayUpdates) => dispatch({ type: "UPDATE_OVERLAY", payload: { id, updates } }),
      deleteOverlay: (id: string) => dispatch({ type: "DELETE_OVERLAY", payload: id }),
      selectOverlay: (id: string | null) => dispatch({ type: "SELECT_OVERLAY", payload: id }),
      setActiveTool: (tool: Tool) => dispatch({ type: "SET_ACTIVE_TOOL", payload: tool }),
      addSavedStamp,
      deleteSavedStamp,
      addSavedSignature,
      deleteSavedSignature,
    }),
    [loadPdf, mayDiscard, addSavedStamp, deleteSavedStamp, addSavedSignature, deleteSavedSignature],
  );

  const value = useMemo(() => ({ state, notice, ...operations }), [state, notice, operations]);
  return <PdfEditorContext.Provider value={value}>{children}</PdfEditorContext.Provider>;
}

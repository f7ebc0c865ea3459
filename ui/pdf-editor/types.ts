// The PDF editor's data: overlays placed on pages, the two image libraries and the editor's working state.

export type OverlayType = "stamp" | "signature" | "text";
export type Tool = OverlayType | null;
export type ZoomMode = "fit-page" | "fit-width" | "custom";

/** Percent of the page (x and width of its width, y and height of its height), top-left origin; page from 1. */
export interface OverlayPosition {
  x: number;
  y: number;
  width: number;
  height: number;
  rotation: number;
  page: number;
}

interface OverlayBase {
  id: string;
  position: OverlayPosition;
  createdAt: string;
}

export interface StampOverlay extends OverlayBase {
  type: "stamp";
  imageUrl: string;
  name: string;
}

export interface SignatureOverlay extends OverlayBase {
  type: "signature";
  dataUrl: string;
  name: string;
}

export interface TextOverlay extends OverlayBase {
  type: "text";
  content: string;
  fontSize: number;
  fontFamily: string;
  color: string;
  bold: boolean;
  italic: boolean;
}

export type Overlay = StampOverlay | SignatureOverlay | TextOverlay;

type WithoutIdentity<T> = T extends Overlay ? Omit<T, "id" | "createdAt"> : never;
/** An overlay as a control hands it to `addOverlay`: the id and the creation time are added there. */
export type NewOverlay = WithoutIdentity<Overlay>;

/** Fields an update may lay over an overlay (a position replaces the whole position). */
export type OverlayUpdates = Partial<Omit<StampOverlay, "type" | "id">> &
  Partial<Omit<SignatureOverlay, "type" | "id">> &
  Partial<Omit<TextOverlay, "type" | "id">>;

export interface SavedStamp {
  id: string;
  name: string;
  imageDataUrl: string;
  createdAt: string;
}

export interface SavedSignature {
  id: string;
  name: string;
  dataUrl: string;
  createdAt: string;
}

export interface PdfEditorState {
  pdfFilePath: string | null;
  pdfFileName: string | null;
  totalPages: number;
  currentPage: number;
  zoom: number;
  zoomMode: ZoomMode;
  overlays: Overlay[];
  selectedOverlayId: string | null;
  activeTool: Tool;
  savedStamps: SavedStamp[];
  savedSignatures: SavedSignature[];
  isDirty: boolean;
  isLoading: boolean;
  /** Counts the documents opened in this visit (a saved copy included); page images are kept per document. */
  documentId: number;
}

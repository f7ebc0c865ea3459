import { useContext } from "react";

import { PdfQueueContext, type PdfQueueValue } from "../../providers/PdfQueueProvider";

/** The PDF tab's state and actions, held by PdfQueueProvider so that a run and its log outlive the page. */
export function usePdfQueue(): PdfQueueValue {
  const value = useContext(PdfQueueContext);
  if (!value) throw new Error("usePdfQueue must be used within a PdfQueueProvider");
  return value;
}

export type PdfQueue = PdfQueueValue;

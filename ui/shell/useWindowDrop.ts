// Files dropped on the desktop window. The web view gives a dropped File no path, so the window's own drop
// handler reads the dropped file URIs, lets the page read those files (as a dialog pick does) and sends the
// event "file-drop" {paths, x, y}: the paths and the drop point in the page's CSS pixels.
import { useLayoutEffect, useRef, type RefObject } from "react";

import { inDesktopWindow, listenInEffect } from "../api/bridge";

export const FILE_DROP_EVENT = "file-drop";

/** Set on a drop target while its listener is in place, so a drop that the page sees as possible is heard. */
export const DROP_READY_ATTRIBUTE = "data-drop-ready";

export interface WindowDrop {
  paths: string[];
  x: number;
  y: number;
}

/** Whether a drop at (x, y) landed on `element` or inside it. */
export function droppedOn(element: Element | null, x: number, y: number): boolean {
  if (element === null) return false;
  const hit = document.elementFromPoint(x, y);
  return hit !== null && element.contains(hit);
}

/**
 * Calls `onDrop` with the paths of files dropped on the element of `target` in the desktop window. The listener
 * is registered before the target is painted and the element then carries DROP_READY_ATTRIBUTE.
 */
export function useWindowDrop(target: RefObject<Element | null>, onDrop: (paths: string[]) => void): void {
  const latest = useRef(onDrop);
  latest.current = onDrop;
  useLayoutEffect(() => {
    if (!inDesktopWindow()) return;
    // In the desktop window the listener is in place once listenInEffect returns.
    const stop = listenInEffect<WindowDrop>(FILE_DROP_EVENT, (drop) => {
      if (!drop || !Array.isArray(drop.paths)) return;
      if (droppedOn(target.current, drop.x, drop.y)) latest.current(drop.paths.filter((p) => typeof p === "string"));
    });
    const element = target.current;
    element?.setAttribute(DROP_READY_ATTRIBUTE, "");
    return () => {
      element?.removeAttribute(DROP_READY_ATTRIBUTE);
      stop();
    };
  }, [target]);
}

// A list of fixed-height rows that renders only the rows in view, for lists of any length: past the height a
// browser lays out reliably the scroll range is mapped onto the rows in proportion (rowWindow).
import { forwardRef, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type ReactNode } from "react";

import { ScrollArea } from "../../components";
import { rowWindow, scrollTopFor } from "./records";

export interface VirtualListHandle {
  /** Scrolls so that row `index` stands at the top. */
  scrollToIndex(index: number): void;
  /** Scrolls as little as needed to show row `index` whole. */
  revealIndex(index: number): void;
  /** The scrolling element. */
  element(): HTMLElement | null;
}

interface Props {
  count: number;
  rowHeight: number;
  overscan?: number;
  /** Called with the rows in view (inclusive) whenever they change. */
  onView?(first: number, last: number): void;
  /** Renders row `index` at `top` pixels from the top of the content. */
  renderRow(index: number, top: number): ReactNode;
  className?: string;
  /** Viewport height assumed before the list is measured. */
  initialHeight?: number;
  "data-testid"?: string;
  role?: string;
  tabIndex?: number;
  as?: "div" | "ul";
}

export const VirtualList = forwardRef<VirtualListHandle, Props>(function VirtualList(p, ref) {
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(p.initialHeight ?? 600);
  const overscan = p.overscan ?? 8;
  const w = rowWindow(p.count, p.rowHeight, scrollTop, viewport, overscan);
  // The rows truly in view, without the overscan, for fetching.
  const seen = rowWindow(p.count, p.rowHeight, scrollTop, viewport, 0);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    setViewport(el.clientHeight || viewport);
    const observer = new ResizeObserver(() => setViewport(el.clientHeight));
    observer.observe(el);
    return () => observer.disconnect();
    // Measured once; the observer follows later changes.
  }, []);

  const onView = p.onView;
  useEffect(() => {
    if (seen.last >= seen.first) onView?.(seen.first, seen.last);
  }, [seen.first, seen.last, onView]);

  // A list that shrank below the scroll position: the browser moves it; follow.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && el.scrollTop !== scrollTop) setScrollTop(el.scrollTop);
  }, [w.height, scrollTop]);

  const onScroll = useCallback(() => setScrollTop(scroller.current?.scrollTop ?? 0), []);

  useImperativeHandle(
    ref,
    () => ({
      scrollToIndex(index: number) {
        const el = scroller.current;
        if (!el) return;
        el.scrollTop = scrollTopFor(index, p.count, p.rowHeight, el.clientHeight);
        setScrollTop(el.scrollTop);
      },
      revealIndex(index: number) {
        const el = scroller.current;
        if (!el) return;
        const view = el.clientHeight;
        const shown = rowWindow(p.count, p.rowHeight, el.scrollTop, view, 0);
        // The first and last rows of the window may be cut: those are scrolled to as well.
        if (index <= shown.first) el.scrollTop = scrollTopFor(index, p.count, p.rowHeight, view);
        else if (index >= shown.last) el.scrollTop = scrollTopFor(index + 1 - view / p.rowHeight, p.count, p.rowHeight, view);
        else return;
        setScrollTop(el.scrollTop);
      },
      element: () => scroller.current,
    }),
    [p.count, p.rowHeight],
  );

  const rows: ReactNode[] = [];
  for (let i = w.first; i <= w.last; i++) rows.push(p.renderRow(i, w.offset + i * p.rowHeight));
  const Inner = p.as ?? "div";
  return (
    <ScrollArea ref={scroller} data-testid={p["data-testid"]} role={p.role} tabIndex={p.tabIndex} className={p.className} onScroll={onScroll}>
      <Inner className="relative" style={{ height: w.height }}>
        {rows}
      </Inner>
    </ScrollArea>
  );
});

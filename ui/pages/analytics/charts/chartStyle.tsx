// What the nine charts share: their box, the empty text, grid, axis and tooltip styles.
import type { ReactElement } from "react";
import { ResponsiveContainer } from "recharts";

export const CHART_HEIGHT = 250;
export const TALL_CHART_HEIGHT = 300;

const BORDER = "var(--color-border)";
const MUTED_TEXT = "var(--color-muted-foreground)";
const POPOVER_TEXT = "var(--color-popover-foreground)";

export const margins = (left: number, bottom: number) => ({ top: 10, right: 30, left, bottom });

/** Series drawn in their final form at once: no entry animation holding the main thread after the data arrives. */
export const seriesProps = { isAnimationActive: false } as const;

export const gridProps = { strokeDasharray: "3 3", stroke: BORDER };

/** Axis line in the border colour, tick labels in the muted text colour. */
export const axisProps = (fontSize = 12) => ({ stroke: BORDER, tick: { fontSize, fill: MUTED_TEXT } });

export const tooltipProps = {
  contentStyle: {
    backgroundColor: "var(--color-popover)",
    border: `1px solid ${BORDER}`,
    borderRadius: 8,
  },
  labelStyle: { color: POPOVER_TEXT },
  itemStyle: { color: POPOVER_TEXT },
  // One line per series in the order drawn (the library sorts by name unless told otherwise).
  itemSorter: () => 0,
};

interface TickProps {
  x?: number | string;
  y?: number | string;
  payload?: { value?: unknown };
}

/**
 * Category labels down the left of a horizontal bar chart, on one line: the library's own tick text wraps
 * at the axis width, which splits labels that were already shortened to fit.
 */
export function CategoryTick({ x, y, payload }: TickProps) {
  return (
    <text x={x} y={y} dx={-4} textAnchor="end" dominantBaseline="central" fontSize={11} fill={MUTED_TEXT}>
      {String(payload?.value ?? "")}
    </text>
  );
}

interface ChartFrameProps {
  empty: boolean;
  emptyText?: string;
  height?: number;
  /** Lets marks drawn above the plot (a reference line's label) show in the top margin. */
  overflowVisible?: boolean;
  children: ReactElement;
}

/** Full width, fixed height; a centred muted text in place of the chart when its list is empty. */
export function ChartFrame({
  empty,
  emptyText = "No data available",
  height = CHART_HEIGHT,
  overflowVisible = false,
  children,
}: ChartFrameProps) {
  if (empty) {
    return (
      <div className="flex items-center justify-center text-muted-foreground" style={{ height }}>
        {emptyText}
      </div>
    );
  }
  return (
    <ResponsiveContainer
      width="100%"
      height={height}
      className={overflowVisible ? "[&_.recharts-surface]:overflow-visible" : undefined}
    >
      {children}
    </ResponsiveContainer>
  );
}

/** The whole name of a bar's point, for the tooltip's label. */
export function fullNameLabel(_label: unknown, payload: readonly { payload?: { fullName?: string } }[] | undefined): string {
  return payload?.[0]?.payload?.fullName ?? "";
}

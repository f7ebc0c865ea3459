// Exercise pass rates and the failure breakdown.
import { useMemo } from "react";
import { Bar, BarChart, CartesianGrid, Cell, Legend, Tooltip, XAxis, YAxis } from "recharts";

import type { ExerciseStats, FailureBreakdown } from "../../../api/types";
import { exercisePoints, failureColor, failureOutline, failurePoints, tokenColor } from "../chartPoints";
import { CategoryTick, ChartFrame, TALL_CHART_HEIGHT, axisProps, fullNameLabel, gridProps, margins, tooltipProps, seriesProps } from "./chartStyle";

const legendText = (value: string) => <span style={{ color: "var(--color-foreground)" }}>{value}</span>;

export function ExercisePassRatesChart({ data }: { data: ExerciseStats[] }) {
  const points = useMemo(() => exercisePoints(data), [data]);
  return (
    <ChartFrame empty={points.length === 0} height={TALL_CHART_HEIGHT}>
      <BarChart data={points} layout="vertical" margin={margins(120, 0)}>
        <CartesianGrid {...gridProps} horizontal={false} />
        <XAxis type="number" allowDecimals={false} {...axisProps()} />
        <YAxis type="category" dataKey="name" width={115} stroke={axisProps().stroke} tick={CategoryTick} interval={0} />
        <Tooltip
          {...tooltipProps}
          labelFormatter={(label, payload) => `${label} (${payload?.[0]?.payload?.rate ?? 0}% pass rate)`}
        />
        <Legend formatter={legendText} itemSorter={null} />
        <Bar {...seriesProps} dataKey="passed" name="Passed" stackId="exercise" fill={tokenColor("success")} />
        <Bar {...seriesProps} dataKey="failed" name="Failed" stackId="exercise" fill={tokenColor("destructive-text")} radius={[0, 4, 4, 0]} />
      </BarChart>
    </ChartFrame>
  );
}

export function FailureAnalysisChart({ data }: { data: FailureBreakdown[] }) {
  const points = useMemo(() => failurePoints(data), [data]);
  return (
    <ChartFrame empty={points.length === 0} emptyText="No failed tests to analyze">
      <BarChart data={points} layout="vertical" margin={margins(100, 0)}>
        <CartesianGrid {...gridProps} horizontal={false} />
        <XAxis type="number" allowDecimals={false} {...axisProps()} />
        <YAxis type="category" dataKey="name" width={95} stroke={axisProps().stroke} tick={CategoryTick} interval={0} />
        <Tooltip
          {...tooltipProps}
          labelFormatter={fullNameLabel}
          formatter={(value, _name, item) => [`${value} (${item?.payload?.percentage ?? 0}%)`, "Failures"]}
        />
        <Bar {...seriesProps} dataKey="failures" radius={[0, 4, 4, 0]}>
          {points.map((p, i) => (
            <Cell key={`${i}-${p.fullName}`} fill={failureColor(i, points.length)} stroke={failureOutline} />
          ))}
        </Bar>
      </BarChart>
    </ChartFrame>
  );
}

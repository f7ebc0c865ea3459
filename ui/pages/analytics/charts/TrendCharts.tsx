// The two monthly charts, shared by the Analytics page and the Dashboard.
import { useId, useMemo } from "react";
import { Area, AreaChart, CartesianGrid, Line, LineChart, Tooltip, XAxis, YAxis } from "recharts";

import type { MonthlyPassRate, MonthlyStats } from "../../../api/types";
import { passRateTrendPoints, testsOverTimePoints, tokenColor } from "../chartPoints";
import { ChartFrame, axisProps, gridProps, margins, tooltipProps, seriesProps } from "./chartStyle";

const percentTick = (value: number) => `${value}%`;

export function TestsOverTimeChart({ data }: { data: MonthlyStats[] }) {
  const points = useMemo(() => testsOverTimePoints(data), [data]);
  const primary = tokenColor("primary");
  return (
    <ChartFrame empty={points.length === 0}>
      <LineChart data={points} margin={margins(0, 0)}>
        <CartesianGrid {...gridProps} />
        <XAxis dataKey="month" {...axisProps()} />
        <YAxis allowDecimals={false} {...axisProps()} />
        <Tooltip {...tooltipProps} />
        <Line
          {...seriesProps}
          type="monotone"
          dataKey="tests"
          stroke={primary}
          strokeWidth={2}
          dot={{ fill: primary, strokeWidth: 2 }}
          activeDot={{ r: 6 }}
        />
      </LineChart>
    </ChartFrame>
  );
}

export function PassRateTrendChart({ data }: { data: MonthlyPassRate[] }) {
  const points = useMemo(() => passRateTrendPoints(data), [data]);
  const gradientId = `pass-rate-fill-${useId().replace(/:/g, "")}`;
  const success = tokenColor("success");
  return (
    <ChartFrame empty={points.length === 0}>
      <AreaChart data={points} margin={margins(0, 0)}>
        <defs>
          <linearGradient id={gradientId} x1="0" y1="0" x2="0" y2="1">
            <stop offset="5%" stopColor={success} stopOpacity={0.3} />
            <stop offset="95%" stopColor={success} stopOpacity={0} />
          </linearGradient>
        </defs>
        <CartesianGrid {...gridProps} />
        <XAxis dataKey="month" {...axisProps()} />
        <YAxis domain={[0, 100]} tickFormatter={percentTick} {...axisProps()} />
        <Tooltip {...tooltipProps} formatter={(value) => [`${value}%`, "Pass Rate"]} />
        <Area {...seriesProps} type="monotone" dataKey="rate" stroke={success} strokeWidth={2} fill={`url(#${gradientId})`} />
      </AreaChart>
    </ChartFrame>
  );
}

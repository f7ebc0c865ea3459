// Respirator usage (a ring) and respirator performance (bars in pass-rate bands).
import { useMemo } from "react";
import { Bar, BarChart, CartesianGrid, Cell, Legend, Pie, PieChart, Tooltip, XAxis, YAxis } from "recharts";
import type { PieLabelRenderProps } from "recharts";

import type { NameCount, RespiratorPerformance } from "../../../api/types";
import {
  bandColor,
  passRateBand,
  respiratorColor,
  respiratorPerformancePoints,
  respiratorUsagePoints,
  ringLabel,
} from "../chartPoints";
import { CategoryTick, ChartFrame, axisProps, fullNameLabel, gridProps, margins, tooltipProps, seriesProps } from "./chartStyle";

function SliceLabel(props: PieLabelRenderProps) {
  const text = ringLabel(Number(props.percent ?? 0));
  if (text === null) return <g />;
  return (
    // In the foreground colour: several of the fixed slice colours are too light to read as text on a light card.
    <text x={props.x} y={props.y} textAnchor={props.textAnchor} dominantBaseline="central" fill="var(--color-foreground)">
      {text}
    </text>
  );
}

const legendText = (value: string) => (
  <span style={{ color: "var(--color-foreground)", fontSize: 11, marginLeft: 10 }}>{value}</span>
);

export function RespiratorUsageChart({ data }: { data: NameCount[] }) {
  const points = useMemo(() => respiratorUsagePoints(data), [data]);
  return (
    <ChartFrame empty={points.length === 0}>
      <PieChart>
        <Pie
          {...seriesProps}
          data={points}
          dataKey="value"
          nameKey="name"
          cx="50%"
          cy="50%"
          innerRadius={50}
          outerRadius={80}
          paddingAngle={2}
          label={SliceLabel}
          labelLine={false}
        >
          {points.map((p, i) => (
            <Cell key={`${i}-${p.fullName}`} fill={respiratorColor(i)} />
          ))}
        </Pie>
        <Tooltip
          {...tooltipProps}
          labelStyle={undefined}
          formatter={(value, _name, item) => [value, item?.payload?.fullName ?? ""]}
        />
        <Legend layout="vertical" align="right" verticalAlign="middle" formatter={legendText} itemSorter={null} />
      </PieChart>
    </ChartFrame>
  );
}

export function RespiratorPerformanceChart({ data }: { data: RespiratorPerformance[] }) {
  const points = useMemo(() => respiratorPerformancePoints(data), [data]);
  return (
    <ChartFrame empty={points.length === 0}>
      <BarChart data={points} layout="vertical" margin={margins(100, 0)}>
        <CartesianGrid {...gridProps} horizontal={false} />
        <XAxis type="number" domain={[0, 100]} tickFormatter={(v: number) => `${v}%`} {...axisProps()} />
        <YAxis type="category" dataKey="name" width={95} stroke={axisProps().stroke} tick={CategoryTick} interval={0} />
        <Tooltip
          {...tooltipProps}
          labelFormatter={fullNameLabel}
          formatter={(value, _name, item) => {
            const p = item?.payload;
            return [`${value}% (${p?.passed ?? 0}/${p?.total ?? 0})`, "Pass Rate"];
          }}
        />
        <Bar {...seriesProps} dataKey="passRate" radius={[0, 4, 4, 0]}>
          {points.map((p, i) => (
            <Cell key={`${i}-${p.fullName}`} fill={bandColor(passRateBand(p.passRate))} />
          ))}
        </Bar>
      </BarChart>
    </ChartFrame>
  );
}

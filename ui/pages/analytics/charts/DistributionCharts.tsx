// Fit factor distribution, top companies and top operators.
import { useMemo } from "react";
import { Bar, BarChart, CartesianGrid, Cell, ReferenceLine, Tooltip, XAxis, YAxis } from "recharts";

import type { FitFactorBucket, NameCount, OperatorStats } from "../../../api/types";
import {
  PASS_MARK_BUCKET,
  type NamedCountPoint,
  fitFactorColor,
  fitFactorPoints,
  rankingColor,
  tokenColor,
  topCompanyPoints,
  topOperatorPoints,
} from "../chartPoints";
import { CategoryTick, ChartFrame, axisProps, fullNameLabel, gridProps, margins, tooltipProps, seriesProps } from "./chartStyle";

export function FitFactorDistributionChart({ data }: { data: FitFactorBucket[] }) {
  const points = useMemo(() => fitFactorPoints(data), [data]);
  const warning = tokenColor("warning");
  const warningText = tokenColor("warning-text");
  return (
    <ChartFrame empty={points.length === 0} overflowVisible>
      <BarChart data={points} margin={margins(10, 20)}>
        <CartesianGrid {...gridProps} vertical={false} />
        <XAxis dataKey="range" angle={-45} textAnchor="end" height={50} interval={0} {...axisProps(11)} />
        <YAxis allowDecimals={false} {...axisProps()} />
        <Tooltip {...tooltipProps} labelFormatter={(label) => `Fit Factor: ${label}`} formatter={(value) => [value, "Tests"]} />
        <Bar {...seriesProps} dataKey="count" radius={[4, 4, 0, 0]}>
          {points.map((p) => (
            <Cell key={p.range} fill={fitFactorColor(p.range)} />
          ))}
        </Bar>
        {points.some((p) => p.range === PASS_MARK_BUCKET) && (
          <ReferenceLine
            x={PASS_MARK_BUCKET}
            stroke={warning}
            strokeDasharray="5 5"
            label={{ value: "Pass: 100", position: "top", fill: warningText, fontSize: 10 }}
          />
        )}
      </BarChart>
    </ChartFrame>
  );
}

function RankingChart({ points }: { points: NamedCountPoint[] }) {
  return (
    <ChartFrame empty={points.length === 0}>
      <BarChart data={points} layout="vertical" margin={margins(100, 0)}>
        <CartesianGrid {...gridProps} horizontal={false} />
        <XAxis type="number" allowDecimals={false} {...axisProps()} />
        <YAxis type="category" dataKey="name" width={95} stroke={axisProps().stroke} tick={CategoryTick} interval={0} />
        <Tooltip {...tooltipProps} labelFormatter={fullNameLabel} formatter={(value) => [value, "Tests"]} />
        <Bar {...seriesProps} dataKey="tests" radius={[0, 4, 4, 0]}>
          {points.map((p, i) => (
            <Cell key={`${i}-${p.fullName}`} fill={rankingColor(i)} />
          ))}
        </Bar>
      </BarChart>
    </ChartFrame>
  );
}

export function TopCompaniesChart({ data }: { data: NameCount[] }) {
  const points = useMemo(() => topCompanyPoints(data), [data]);
  return <RankingChart points={points} />;
}

export function TopOperatorsChart({ data }: { data: OperatorStats[] }) {
  const points = useMemo(() => topOperatorPoints(data), [data]);
  return <RankingChart points={points} />;
}

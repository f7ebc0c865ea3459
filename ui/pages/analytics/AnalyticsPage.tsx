// The analytics page: one get_analytics per chosen time range, laid out as five sections of chart cards.
import { type ReactNode, useCallback, useEffect, useRef, useState } from "react";
import {
  Activity, Award, Calendar, ChartColumn, ChartPie, CircleCheck, CircleX, Gauge, LoaderCircle, TrendingUp, Users,
  type LucideIcon,
} from "lucide-react";

import { api } from "../../api/api";
import type { AnalyticsData, DueDateEntry, DueDateRecord, DueDateSummary } from "../../api/types";
import { Button, Card, CardContent, CardHeader, CardTitle } from "../../components";
import { DueDateOverview } from "./DueDateOverview";
import { FitFactorDistributionChart, TopCompaniesChart, TopOperatorsChart } from "./charts/DistributionCharts";
import { RespiratorPerformanceChart, RespiratorUsageChart } from "./charts/EquipmentCharts";
import { ExercisePassRatesChart, FailureAnalysisChart } from "./charts/PerformanceCharts";
import { PassRateTrendChart, TestsOverTimeChart } from "./charts/TrendCharts";

/** A time window in days; null is "All". */
export type TimeRange = number | null;

const RANGES: { label: string; days: TimeRange }[] = [
  { label: "7d", days: 7 },
  { label: "30d", days: 30 },
  { label: "90d", days: 90 },
  { label: "12mo", days: 365 },
  { label: "All", days: null },
];

export function TimeRangeSelector({ value, onChange }: { value: TimeRange; onChange: (days: TimeRange) => void }) {
  return (
    <div className="flex items-center gap-2">
      <span className="mr-2 text-sm whitespace-nowrap text-muted-foreground">Time Range:</span>
      <div className="flex gap-1">
        {RANGES.map((r) => (
          <Button
            key={r.label}
            size="sm"
            className="px-3"
            variant={r.days === value ? "default" : "outline"}
            aria-pressed={r.days === value}
            onClick={() => onChange(r.days)}
          >
            {r.label}
          </Button>
        ))}
      </div>
    </div>
  );
}

export function SectionHeader({ title }: { title: string }) {
  return (
    <div className="rounded-md bg-muted/50 px-4 py-2">
      <h2 className="text-sm font-medium text-muted-foreground">{title}</h2>
    </div>
  );
}

export function ChartCard({ title, icon: Icon, children }: { title: string; icon: LucideIcon; children: ReactNode }) {
  return (
    <Card>
      <CardHeader className="pb-2">
        <CardTitle className="flex items-center gap-2 text-base">
          <Icon className="size-4 text-muted-foreground" />
          {title}
        </CardTitle>
      </CardHeader>
      <CardContent>{children}</CardContent>
    </Card>
  );
}

const Grid = ({ children }: { children: ReactNode }) => <div className="grid grid-cols-1 gap-6 lg:grid-cols-2">{children}</div>;

/** The due-date overview's lists: they cover the whole store, whatever the time range. */
interface Overview {
  dueDates: DueDateEntry[];
  dueDateRecords: DueDateRecord[];
  summary?: DueDateSummary;
}

/** The local date of `now` as YYYY-MM-DD. */
export function localDate(now: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${String(now.getFullYear()).padStart(4, "0")}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

function Sections({ data, overview }: { data: AnalyticsData; overview: Overview }) {
  return (
    <div className="flex flex-col gap-6">
      <SectionHeader title="Trends" />
      <Grid>
        <ChartCard title="Tests Over Time" icon={TrendingUp}>
          <TestsOverTimeChart data={data.tests_by_month} />
        </ChartCard>
        <ChartCard title="Pass Rate Trend" icon={Activity}>
          <PassRateTrendChart data={data.pass_rate_by_month} />
        </ChartCard>
      </Grid>
      <SectionHeader title="Performance" />
      <Grid>
        <ChartCard title="Exercise Pass Rates" icon={CircleCheck}>
          <ExercisePassRatesChart data={data.exercise_stats} />
        </ChartCard>
        <ChartCard title="Failure Analysis" icon={CircleX}>
          <FailureAnalysisChart data={data.failure_breakdown} />
        </ChartCard>
      </Grid>
      <Grid>
        <ChartCard title="Fit Factor Distribution" icon={Gauge}>
          <FitFactorDistributionChart data={data.fit_factor_distribution} />
        </ChartCard>
      </Grid>
      <SectionHeader title="Distribution" />
      <Grid>
        <ChartCard title="Top Companies" icon={ChartColumn}>
          <TopCompaniesChart data={data.top_companies} />
        </ChartCard>
        <ChartCard title="Top Operators" icon={Users}>
          <TopOperatorsChart data={data.operator_stats} />
        </ChartCard>
      </Grid>
      <SectionHeader title="Equipment" />
      <Grid>
        <ChartCard title="Respirator Usage" icon={ChartPie}>
          <RespiratorUsageChart data={data.top_respirators} />
        </ChartCard>
        <ChartCard title="Respirator Performance" icon={Award}>
          <RespiratorPerformanceChart data={data.respirator_performance} />
        </ChartCard>
      </Grid>
      <SectionHeader title="Scheduling" />
      <ChartCard title="Due Date Overview" icon={Calendar}>
        <DueDateOverview dueDates={overview.dueDates} dueDateRecords={overview.dueDateRecords} summary={overview.summary} />
      </ChartCard>
    </div>
  );
}

export function AnalyticsPage() {
  const [range, setRange] = useState<TimeRange>(null);
  const [analysis, setAnalysis] = useState<AnalyticsData | null>(null);
  const [overview, setOverview] = useState<Overview | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  // Loads are not cancelled; only the answer of the latest choice is applied.
  const latest = useRef(0);
  const overviewRef = useRef(overview);
  overviewRef.current = overview;

  useEffect(() => {
    const ticket = ++latest.current;
    setLoading(true);
    // The due-date overview does not depend on the range: it comes with the first answer that holds it, and
    // later range changes ask only for the figures of the range.
    const withOverview = overviewRef.current === null;
    api
      .getAnalytics(range, withOverview ? { dueDates: "overview", today: localDate(new Date()) } : { dueDates: "none" })
      .then(
        (data) => {
          if (withOverview) setOverview({ dueDates: data.due_dates, dueDateRecords: data.due_date_records, summary: data.due_date_summary });
          if (ticket !== latest.current) return;
          setAnalysis(data);
          setError(null);
        },
        (e: unknown) => {
          if (ticket !== latest.current) return;
          console.error("Failed to fetch analytics:", e);
          setError("Failed to load analytics data");
          setAnalysis(null);
        },
      )
      .finally(() => {
        if (ticket === latest.current) setLoading(false);
      });
  }, [range]);

  const choose = useCallback((days: TimeRange) => setRange((current) => (current === days ? current : days)), []);

  return (
    <div className="flex flex-col gap-6 p-6">
      {/* In a narrow window the range selector goes under the title rather than into it. */}
      <div className="flex flex-wrap items-center justify-between gap-x-6 gap-y-3">
        <div>
          <h1 className="text-2xl font-bold text-foreground">Analytics</h1>
          <p className="text-muted-foreground">Detailed insights into your testing data</p>
        </div>
        <TimeRangeSelector value={range} onChange={choose} />
      </div>
      {error && <div className="rounded-lg bg-destructive/10 p-4 text-destructive-text">{error}</div>}
      {loading ? (
        <div className="flex justify-center py-12">
          <LoaderCircle className="size-8 animate-spin text-muted-foreground" />
        </div>
      ) : analysis && overview ? (
        <Sections data={analysis} overview={overview} />
      ) : (
        !error && (
          <div className="py-12 text-center text-muted-foreground">
            <ChartColumn className="mx-auto mb-4 size-12 opacity-50" />
            <p>No analytics data available</p>
            <p className="text-sm">Import some records to see analytics</p>
          </div>
        )
      )}
    </div>
  );
}

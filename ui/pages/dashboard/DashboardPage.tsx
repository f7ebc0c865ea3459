// The start screen: six figures from get_statistics, quick actions, and the two monthly charts (or a short
// guide while the store is empty). The charts are loaded on demand so the entry bundle stays small.
import { type ReactNode, useCallback, useEffect, useRef, useState } from "react";
import { Link } from "react-router";
import {
  Activity, Building2, ChartColumn, CircleCheck, CircleX, Database, FileText, LoaderCircle, Shield, TrendingUp, Upload,
  Users, type LucideIcon,
} from "lucide-react";

import { api } from "../../api/api";
import { type UiStatistics, mapStatistics } from "../../api/mapping";
import type { AnalyticsData } from "../../api/types";
import { Card, CardContent, CardHeader, CardTitle, buttonClasses } from "../../components";
import { inDesktopWindow } from "../../api/bridge";
import { useRecordsChanged } from "../../shell/recordsChanged";
import { ZERO_STATISTICS, grouped, percent } from "./figures";

// The chart code is fetched while the core is still counting. It is held in state rather than behind a
// suspending lazy component, whose first reveal the renderer holds back for a fixed while.
type TrendCharts = typeof import("../analytics/charts/TrendCharts");
let trendCharts: TrendCharts | null = null;
const loadTrendCharts = async () => (trendCharts ??= await import("../analytics/charts/TrendCharts"));

function Spinner() {
  return <LoaderCircle className="size-6 animate-spin text-muted-foreground" />;
}

function ChartBox({ children }: { children: ReactNode }) {
  return <div className="flex h-[200px] items-center justify-center">{children}</div>;
}

function Figure({ title, value, icon: Icon, colour }: { title: string; value: string; icon: LucideIcon; colour: string }) {
  return (
    <Card>
      <CardContent className="p-4">
        <div className="flex items-center gap-2">
          <Icon className={`size-4 ${colour}`} />
          <span className="text-xs text-muted-foreground">{title}</span>
        </div>
        <div className="mt-1 text-lg font-bold" data-figure={title}>
          {value}
        </div>
      </CardContent>
    </Card>
  );
}

function Figures({ s }: { s: UiStatistics }) {
  return (
    <>
      <Figure title="Total Records" value={grouped(s.totalRecords)} icon={FileText} colour="text-blue-500" />
      <Figure title="Pass Rate" value={percent(s.passRate)} icon={Users} colour="text-success-text" />
      <Figure title="Passed Tests" value={grouped(s.passedTests)} icon={CircleCheck} colour="text-success-text" />
      <Figure title="Failed Tests" value={grouped(s.failedTests)} icon={CircleX} colour="text-destructive-text" />
      <Figure title="Companies" value={String(s.uniqueCompanies)} icon={Building2} colour="text-purple-500" />
      <Figure title="Respirators" value={String(s.uniqueRespirators)} icon={Shield} colour="text-warning-text" />
    </>
  );
}

function TrendCard({ title, icon: Icon, children }: { title: string; icon: LucideIcon; children: ReactNode }) {
  return (
    <Card>
      <CardHeader>
        <CardTitle className="flex items-center gap-2 text-lg">
          <Icon className="size-4 text-muted-foreground" />
          {title}
        </CardTitle>
      </CardHeader>
      <CardContent>{children}</CardContent>
    </Card>
  );
}

function chartContent(
  loading: boolean,
  analytics: AnalyticsData | null,
  charts: TrendCharts | "failed" | null,
  chart: (a: AnalyticsData, c: TrendCharts) => ReactNode,
) {
  if (loading || (analytics && !charts)) return <ChartBox><Spinner /></ChartBox>;
  if (!analytics || !charts || charts === "failed") return <ChartBox><span className="text-muted-foreground">Failed to load data</span></ChartBox>;
  return chart(analytics, charts);
}

function GettingStarted() {
  const steps: [string, string][] = [
    // Only the desktop window hands dropped files to the page with their paths.
    inDesktopWindow()
      ? ["Import PDFs:", " Go to the Import page and drag-drop your fit test PDF files"]
      : ["Import PDFs:", " Go to the Import page and use Browse Files to pick your fit test PDF files"],
    ["View Records:", " Check the Database page to see all imported records"],
    ["Search & Filter:", " Use the search bar to find specific tests"],
  ];
  return (
    <Card className="lg:col-span-2">
      <CardHeader>
        <CardTitle className="text-lg">Getting Started</CardTitle>
      </CardHeader>
      <CardContent className="text-sm text-muted-foreground">
        <p>Welcome to Velnor! Here's how to get started:</p>
        <ol className="mt-2 list-inside list-decimal space-y-1">
          {steps.map(([lead, text]) => (
            <li key={lead}>
              <strong className="text-foreground">{lead}</strong>
              {text}
            </li>
          ))}
        </ol>
        <div className="mt-4 rounded-lg bg-muted p-4">
          <p className="font-medium text-foreground">No records yet!</p>
          <p>Import your first PDF to get started.</p>
        </div>
      </CardContent>
    </Card>
  );
}

export function DashboardPage() {
  const [statistics, setStatistics] = useState<UiStatistics | null>(null);
  const [analytics, setAnalytics] = useState<AnalyticsData | null>(null);
  const [statisticsLoading, setStatisticsLoading] = useState(true);
  const [analyticsLoading, setAnalyticsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [charts, setCharts] = useState<TrendCharts | "failed" | null>(trendCharts);

  // On mount, and again (without the spinners) when records were saved elsewhere while the page is shown.
  const live = useRef(true);
  const load = useCallback(() => {
    api
      .getStatistics()
      .then(
        (s) => {
          if (!live.current) return;
          setStatistics(mapStatistics(s));
          setError(null);
        },
        (e: unknown) => {
          console.error("Failed to fetch statistics:", e);
          if (!live.current) return;
          setError("Failed to load statistics");
          setStatistics(ZERO_STATISTICS);
        },
      )
      .finally(() => live.current && setStatisticsLoading(false));
    loadTrendCharts().then(
      (m) => live.current && setCharts(() => m),
      (e: unknown) => {
        console.error("Failed to load the charts:", e);
        if (live.current) setCharts("failed");
      },
    );
    // Only the monthly series are drawn here: the due-date lists are not asked for.
    api
      .getAnalytics(null, { dueDates: "none" })
      .then(
        (a) => live.current && setAnalytics(a),
        (e: unknown) => {
          console.error("Failed to fetch analytics:", e);
          if (live.current) setAnalytics(null);
        },
      )
      .finally(() => live.current && setAnalyticsLoading(false));
  }, []);

  useEffect(() => {
    live.current = true;
    load();
    return () => {
      live.current = false;
    };
  }, [load]);
  useRecordsChanged(load);

  const hasRecords = statistics !== null && statistics.totalRecords > 0;

  return (
    <div className="space-y-6 p-6">
      <div>
        <h1 className="text-2xl font-bold">Dashboard</h1>
        <p className="text-muted-foreground">Overview of your face fit testing records</p>
      </div>

      {error && <div className="rounded-lg bg-destructive/10 p-4 text-destructive-text">{error}</div>}

      <div className="grid grid-cols-2 gap-4 md:grid-cols-3 lg:grid-cols-6">
        {statisticsLoading || !statistics ? (
          <div className="col-span-full flex justify-center py-6">
            <Spinner />
          </div>
        ) : (
          <Figures s={statistics} />
        )}
      </div>

      <div className="grid grid-cols-1 gap-6 lg:grid-cols-3">
        <Card>
          <CardHeader>
            <CardTitle className="text-lg">Quick Actions</CardTitle>
          </CardHeader>
          <CardContent className="space-y-2">
            <Link to="/import" className={buttonClasses("default", "default", "w-full justify-start")}>
              <Upload />
              Import PDFs
            </Link>
            <Link to="/database" className={buttonClasses("secondary", "default", "w-full justify-start")}>
              <Database />
              View Database
            </Link>
            <Link to="/analytics" className={buttonClasses("outline", "default", "w-full justify-start")}>
              <ChartColumn />
              View Analytics
            </Link>
          </CardContent>
        </Card>
        {hasRecords ? (
          <>
            <TrendCard title="Tests Over Time" icon={TrendingUp}>
              {chartContent(analyticsLoading, analytics, charts, (a, c) => <c.TestsOverTimeChart data={a.tests_by_month} />)}
            </TrendCard>
            <TrendCard title="Pass Rate Trend" icon={Activity}>
              {chartContent(analyticsLoading, analytics, charts, (a, c) => <c.PassRateTrendChart data={a.pass_rate_by_month} />)}
            </TrendCard>
          </>
        ) : (
          <GettingStarted />
        )}
      </div>
    </div>
  );
}

// Chart points and colour rules of the analytics charts. Pure: every chart component maps its list through
// one of these builders and takes its colours from the rules below.
import type {
  ExerciseStats,
  FailureBreakdown,
  FitFactorBucket,
  MonthlyPassRate,
  MonthlyStats,
  NameCount,
  OperatorStats,
  RespiratorPerformance,
} from "../../api/types";

/** Longer than `max` characters: the first max − 3 and "...", so the label is exactly `max` long. */
export function shorten(text: string, max: number): string {
  return text.length > max ? text.slice(0, max - 3) + "..." : text;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const CALENDAR_MONTH = /^(\d{4})-(0[1-9]|1[0-2])$/;

/** A YYYY-MM key of a real month; the core also sends others (two-digit years, day-first slash dates). */
export function isCalendarMonth(month: string): boolean {
  return CALENDAR_MONTH.test(month);
}

/** "2025-03" reads "Mar 25"; a key that names no calendar month is shown as sent. */
export function formatMonthLabel(month: string): string {
  const m = CALENDAR_MONTH.exec(month);
  if (!m) return month;
  return `${MONTHS[Number(m[2]) - 1]} ${m[1].slice(2)}`;
}

/** The calendar months in the order received, then the other keys in the order received. */
function calendarMonthsFirst<T extends { month: string }>(items: readonly T[]): T[] {
  const real: T[] = [];
  const other: T[] = [];
  for (const item of items) (isCalendarMonth(item.month) ? real : other).push(item);
  return real.concat(other);
}

export interface TestsPoint {
  month: string;
  tests: number;
}
export function testsOverTimePoints(data: readonly MonthlyStats[]): TestsPoint[] {
  return calendarMonthsFirst(data).map((d) => ({ month: formatMonthLabel(d.month), tests: d.count }));
}

export interface RatePoint {
  month: string;
  rate: number;
}
export function passRateTrendPoints(data: readonly MonthlyPassRate[]): RatePoint[] {
  return calendarMonthsFirst(data).map((d) => ({ month: formatMonthLabel(d.month), rate: d.rate }));
}

export interface ExercisePoint {
  name: string;
  passed: number;
  failed: number;
  rate: number;
  total: number;
}
export function exercisePoints(data: readonly ExerciseStats[]): ExercisePoint[] {
  return data.map((d) => ({ name: d.exercise, passed: d.passed, failed: d.total - d.passed, rate: d.rate, total: d.total }));
}

export interface FailurePoint {
  name: string;
  fullName: string;
  failures: number;
  percentage: number;
}
export function failurePoints(data: readonly FailureBreakdown[]): FailurePoint[] {
  return data.map((d) => ({
    name: shorten(d.exercise, 15),
    fullName: d.exercise,
    failures: d.failure_count,
    percentage: d.percentage ?? 0,
  }));
}

export interface NamedCountPoint {
  name: string;
  fullName: string;
  tests: number;
}
export function topCompanyPoints(data: readonly NameCount[]): NamedCountPoint[] {
  return data.map(([name, count]) => ({ name: shorten(name ?? "", 20), fullName: name ?? "", tests: count }));
}
export function topOperatorPoints(data: readonly OperatorStats[]): NamedCountPoint[] {
  return data.map((d) => ({ name: shorten(d.operator ?? "", 20), fullName: d.operator ?? "", tests: d.test_count }));
}

export interface SlicePoint {
  name: string;
  fullName: string;
  value: number;
}
export function respiratorUsagePoints(data: readonly NameCount[]): SlicePoint[] {
  return data.map(([name, count]) => ({ name: shorten(name ?? "", 25), fullName: name ?? "", value: count }));
}

export interface PerformancePoint {
  name: string;
  fullName: string;
  passRate: number;
  total: number;
  passed: number;
}
export function respiratorPerformancePoints(data: readonly RespiratorPerformance[]): PerformancePoint[] {
  return data.map((d) => ({
    name: shorten(d.respirator ?? "", 20),
    fullName: d.respirator ?? "",
    passRate: d.pass_rate,
    total: d.total,
    passed: d.passed,
  }));
}

export function fitFactorPoints(data: readonly FitFactorBucket[]): FitFactorBucket[] {
  return data.map((d) => ({ range: d.range, count: d.count }));
}

// Colours: theme tokens, so both palettes apply without a redraw.
export const tokenColor = (token: string) => `var(--color-${token})`;
/** A token mixed with transparency so that `percent` % of it shows. */
export const tokenAt = (token: string, percent: number) => `color-mix(in srgb, var(--color-${token}) ${percent}%, transparent)`;

const RANKING = [1, 2, 3, 4, 5, 6, 1, 2, 3, 4].map((n) => tokenColor(`chart-${n}`));
export const rankingColor = (i: number) => RANKING[i % RANKING.length];

export const RESPIRATOR_PALETTE = [
  "#3b82f6", "#10b981", "#f59e0b", "#ef4444", "#8b5cf6", "#ec4899", "#06b6d4", "#84cc16", "#f97316", "#6366f1",
];
export const respiratorColor = (i: number) => RESPIRATOR_PALETTE[i % RESPIRATOR_PALETTE.length];

/** Strength of failure bar i of n: 100 − 60·i/n, halves rounded up (exact: 60·i/n is a plain quotient). */
export function failureRampPercent(i: number, n: number): number {
  return Math.floor(100 - (60 * i) / n + 0.5);
}
export type PassRateBand = "success" | "warning" | "destructive";

// Marks in the destructive colour use its text shade, which keeps 3:1 against the card in both palettes.
const DESTRUCTIVE_MARK = "destructive-text";
export const failureColor = (i: number, n: number) => tokenAt(DESTRUCTIVE_MARK, failureRampPercent(i, n));
/** The outline of every failure bar, at full strength, so that the faint end of the ramp still stands out. */
export const failureOutline = tokenColor(DESTRUCTIVE_MARK);

export function passRateBand(rate: number): PassRateBand {
  if (rate >= 90) return "success";
  if (rate >= 70) return "warning";
  return "destructive";
}

export const PASS_MARK_BUCKET = "100-199";
export const fitFactorColor = (range: string) => tokenColor(range === "0-99" ? DESTRUCTIVE_MARK : "chart-1");
/** The fill of a bar in a pass-rate band. */
export const bandColor = (band: PassRateBand) => tokenColor(band === "destructive" ? DESTRUCTIVE_MARK : band);

/** Label of a ring slice with this share of the total (0 … 1): whole percent above 5 %, else none. */
export function ringLabel(share: number): string | null {
  return share > 0.05 ? `${Math.round(share * 100)}%` : null;
}

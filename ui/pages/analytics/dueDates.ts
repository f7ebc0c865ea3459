// Due dates: reading, counting days, status, display text, the heatmap's months and the list's rows. Pure;
// `now` is passed in so that the clock is the caller's.
import type { DueDateEntry, DueDateRecord } from "../../api/types";

export type DueStatus = "overdue" | "due-soon" | "upcoming";

export interface DueDateRow extends DueDateRecord {
  /** Days from today to the due date, negative when past; null when the text reads as no date. */
  daysUntil: number | null;
  status: DueStatus | null;
}

const ISO_DAY = /^(\d{4})-(\d{2})-(\d{2})$/;
const DAY_MS = 86_400_000;

interface CalendarDay {
  year: number;
  month: number; // 1 … 12
  day: number;
}

/** A YYYY-MM-DD text naming a real calendar day; any other text reads as no date. */
export function readDueDay(text: string): CalendarDay | null {
  const m = ISO_DAY.exec(text);
  if (!m) return null;
  const year = Number(m[1]);
  const month = Number(m[2]);
  const day = Number(m[3]);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  return { year, month, day };
}

function daysInMonth(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

// Whole days since the epoch of a calendar day. Counting calendar days, not milliseconds between local
// midnights, keeps a day that is 23 or 25 hours long (a clock change) from shifting the count.
function dayNumber(year: number, month: number, day: number): number {
  return Math.round(utcDate(year, month, day).getTime() / DAY_MS);
}

const todayNumber = (now: Date) => dayNumber(now.getFullYear(), now.getMonth() + 1, now.getDate());

/** Days from today (the local date of `now`) to the due day; null when the text reads as no date. */
export function daysUntilDue(dueDate: string, now: Date = new Date()): number | null {
  const d = readDueDay(dueDate);
  return d ? dayNumber(d.year, d.month, d.day) - todayNumber(now) : null;
}

export function dueDateStatus(days: number): DueStatus {
  if (days < 0) return "overdue";
  if (days <= 7) return "due-soon";
  return "upcoming";
}

// Calendar days are written from their UTC midnight by UTC formatters, so the local zone (even one that
// changes while the page is open) never moves a date to its neighbour.
const dayFormat = new Intl.DateTimeFormat("en-GB", { day: "numeric", month: "short", year: "numeric", timeZone: "UTC" });
const monthFormat = new Intl.DateTimeFormat("en-GB", { month: "short", timeZone: "UTC" });

function utcDate(year: number, month: number, day: number): Date {
  const t = new Date(0);
  t.setUTCFullYear(year, month - 1, day);
  return t;
}

/** "5 Mar 2025" for 2025-03-05; a text that reads as no date is shown as stored. */
export function formatDueDate(text: string): string {
  const d = readDueDay(text);
  return d ? dayFormat.format(utcDate(d.year, d.month, d.day)) : text;
}

export interface HeatmapCell {
  date: string;
  count: number;
}
export interface HeatmapMonth {
  name: string;
  year: number;
  cells: HeatmapCell[];
}

const pad2 = (n: number) => String(n).padStart(2, "0");

/** The month of `now` and the five after it, one cell per day with the count due on exactly that date text. */
export function heatmapMonths(dueDates: readonly DueDateEntry[], now: Date = new Date()): HeatmapMonth[] {
  const counts = new Map<string, number>();
  for (const e of dueDates) counts.set(e.date, e.count);
  const months: HeatmapMonth[] = [];
  for (let k = 0; k < 6; k++) {
    const first = new Date(now.getFullYear(), now.getMonth() + k, 1);
    const year = first.getFullYear();
    const month = first.getMonth() + 1;
    const cells: HeatmapCell[] = [];
    for (let day = 1; day <= daysInMonth(year, month); day++) {
      const date = `${String(year).padStart(4, "0")}-${pad2(month)}-${pad2(day)}`;
      cells.push({ date, count: counts.get(date) ?? 0 });
    }
    months.push({ name: monthFormat.format(utcDate(year, month, 1)), year, cells });
  }
  return months;
}

/** Cell shades from none due to six or more. */
export const HEATMAP_SHADES = [
  "var(--color-muted)",
  "color-mix(in srgb, var(--color-warning) 30%, transparent)",
  "color-mix(in srgb, var(--color-warning) 60%, transparent)",
  "var(--color-warning)",
];
export function heatmapColor(count: number): string {
  if (count <= 0) return HEATMAP_SHADES[0];
  if (count <= 2) return HEATMAP_SHADES[1];
  if (count <= 5) return HEATMAP_SHADES[2];
  return HEATMAP_SHADES[3];
}

export const LIST_LIMIT = 50;

export interface DueDateRows {
  rows: DueDateRow[];
  total: number;
}

/**
 * The list's first rows, most overdue first; equal days keep the order received, and dates that read as
 * none come last. Sorts indices by precomputed keys, so only the rows shown are built.
 */
export function dueDateRows(records: readonly DueDateRecord[], now: Date = new Date(), limit = LIST_LIMIT): DueDateRows {
  const today = todayNumber(now);
  const byText = new Map<string, number | null>();
  const keys = new Float64Array(records.length);
  for (let i = 0; i < records.length; i++) {
    const text = records[i].due_date;
    let days = byText.get(text);
    if (days === undefined) {
      const d = readDueDay(text);
      days = d ? dayNumber(d.year, d.month, d.day) - today : null;
      byText.set(text, days);
    }
    keys[i] = days ?? Infinity;
  }
  const order = Array.from(records.keys());
  order.sort((a, b) => keys[a] - keys[b] || a - b);
  const rows = order.slice(0, limit).map((i) => {
    const daysUntil = Number.isFinite(keys[i]) ? keys[i] : null;
    return { ...records[i], daysUntil, status: daysUntil === null ? null : dueDateStatus(daysUntil) };
  });
  return { rows, total: records.length };
}

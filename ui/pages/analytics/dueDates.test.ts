import { afterEach, describe, expect, it } from "vitest";

import {
  daysUntilDue,
  dueDateRows,
  dueDateStatus,
  formatDueDate,
  heatmapColor,
  heatmapMonths,
  readDueDay,
} from "./dueDates";
import type { DueDateRecord } from "../../api/types";

declare const process: { env: Record<string, string | undefined> };

// Node applies a new TZ at once; each case sets its zone and restores the original afterwards.
const originalTz = process.env.TZ;
afterEach(() => {
  process.env.TZ = originalTz;
});

function inZone<T>(tz: string, run: () => T): T {
  process.env.TZ = tz;
  return run();
}

const record = (id: number, due_date: string, company = "Acme"): DueDateRecord => ({
  id,
  first_name: "Ann",
  last_name: `Lee${id}`,
  company,
  due_date,
});

describe("daysUntilDue and the statuses", () => {
  it.each([
    // zone, local clock, due date, days, status
    ["Europe/London", "2025-03-10T09:00", "2025-03-10", 0, "due-soon"],
    ["Europe/London", "2025-03-10T23:59", "2025-03-17", 7, "due-soon"],
    ["Europe/London", "2025-03-10T00:00", "2025-03-18", 8, "upcoming"],
    ["Europe/London", "2025-03-10T12:00", "2025-03-09", -1, "overdue"],
    ["Europe/London", "2025-01-01T08:00", "2024-12-31", -1, "overdue"],
    ["Europe/London", "2024-02-28T08:00", "2024-03-01", 2, "due-soon"],
    // West of Greenwich, in the evening: local today is still 10 March although UTC is the 11th.
    ["America/Los_Angeles", "2025-03-10T22:00", "2025-03-10", 0, "due-soon"],
    ["America/Los_Angeles", "2025-03-10T22:00", "2025-03-11", 1, "due-soon"],
    // Across the clock changes (23- and 25-hour days).
    ["Europe/London", "2025-03-29T12:00", "2025-03-31", 2, "due-soon"],
    ["Europe/London", "2025-10-25T12:00", "2025-10-27", 2, "due-soon"],
    ["America/New_York", "2025-11-01T00:30", "2025-11-09", 8, "upcoming"],
    ["America/New_York", "2025-11-01T00:30", "2025-11-08", 7, "due-soon"],
  ])("%s at %s: %s is %i days, %s", (tz, clock, due, days, status) => {
    inZone(tz, () => {
      const now = new Date(clock); // a date-time without offset is local time
      expect(daysUntilDue(due, now)).toBe(days);
      expect(dueDateStatus(days)).toBe(status);
    });
  });

  it.each(["", "N/A", "2025-02-30", "2025-13-01", "10/03/2025", "2025-3-10", " 2025-03-10"])(
    "%j reads as no date",
    (text) => {
      expect(readDueDay(text)).toBeNull();
      expect(daysUntilDue(text, new Date(2025, 2, 10))).toBeNull();
    },
  );
});

describe("formatDueDate", () => {
  it.each([
    ["UTC", "2025-03-05", "5 Mar 2025"],
    ["America/Los_Angeles", "2025-03-10", "10 Mar 2025"],
    ["Pacific/Kiritimati", "2025-12-31", "31 Dec 2025"],
    ["Europe/London", "2025-03-30", "30 Mar 2025"],
    ["UTC", "not a date", "not a date"],
    ["UTC", "2025-02-29", "2025-02-29"],
  ])("in %s, %s reads %s", (tz, text, shown) => {
    inZone(tz, () => expect(formatDueDate(text)).toBe(shown));
  });
});

describe("heatmap", () => {
  it.each([
    [0, "var(--color-muted)"],
    [1, "color-mix(in srgb, var(--color-warning) 30%, transparent)"],
    [2, "color-mix(in srgb, var(--color-warning) 30%, transparent)"],
    [3, "color-mix(in srgb, var(--color-warning) 60%, transparent)"],
    [5, "color-mix(in srgb, var(--color-warning) 60%, transparent)"],
    [6, "var(--color-warning)"],
    [40, "var(--color-warning)"],
  ])("a day with %i due is %s", (count, colour) => {
    expect(heatmapColor(count)).toBe(colour);
  });

  it("shows the current month and the five after it across the year end, a cell for every day", () => {
    const months = inZone("Europe/London", () => heatmapMonths([], new Date(2023, 11, 20)));
    expect(months.map((m) => `${m.name} ${m.year}:${m.cells.length}`)).toEqual([
      "Dec 2023:31",
      "Jan 2024:31",
      "Feb 2024:29",
      "Mar 2024:31",
      "Apr 2024:30",
      "May 2024:31",
    ]);
    expect(months[2].cells[0].date).toBe("2024-02-01");
    expect(months[2].cells.at(-1)!.date).toBe("2024-02-29");
    expect(inZone("UTC", () => heatmapMonths([], new Date(2025, 1, 3)))[0].cells.length).toBe(28);
  });

  it("lights only exact date texts inside the six months, earlier days of the current month included", () => {
    const months = inZone("America/Los_Angeles", () =>
      heatmapMonths(
        [
          { date: "2025-03-01", count: 2 }, // earlier this month
          { date: "2025-03-10", count: 1 },
          { date: "2025-08-31", count: 6 }, // fifth month after
          { date: "2025-09-01", count: 9 }, // sixth month after: outside
          { date: "2025-02-28", count: 9 }, // before the current month: outside
          { date: "2025-3-12", count: 9 }, // not the exact text of a day
        ],
        new Date("2025-03-10T22:00"),
      ),
    );
    const lit = months.flatMap((m) => m.cells).filter((c) => c.count > 0);
    expect(lit).toEqual([
      { date: "2025-03-01", count: 2 },
      { date: "2025-03-10", count: 1 },
      { date: "2025-08-31", count: 6 },
    ]);
  });
});

describe("the due-date list", () => {
  const now = new Date(2025, 2, 10, 12);

  it("sorts most overdue first, keeps the order received for equal days and puts unreadable dates last", () => {
    const { rows, total } = inZone("UTC", () =>
      dueDateRows(
        [
          record(1, "2025-03-20"),
          record(2, "unknown"),
          record(3, "2025-03-09"),
          record(4, "2025-03-20"),
          record(5, "2025-03-10"),
          record(6, ""),
          record(7, "2024-01-01"),
        ],
        now,
      ),
    );
    expect(total).toBe(7);
    expect(rows.map((r) => [r.id, r.daysUntil, r.status])).toEqual([
      [7, -434, "overdue"],
      [3, -1, "overdue"],
      [5, 0, "due-soon"],
      [1, 10, "upcoming"],
      [4, 10, "upcoming"],
      [2, null, null],
      [6, null, null],
    ]);
  });

  it.each([
    [51, 50],
    [50, 50],
    [3, 3],
  ])("%i records give %i rows", (n, shown) => {
    const records = Array.from({ length: n }, (_, i) => record(i + 1, "2025-04-01"));
    const { rows, total } = dueDateRows(records, now);
    expect(rows.length).toBe(shown);
    expect(total).toBe(n);
  });

  it("with more than 50 overdue records shows only the 50 earliest", () => {
    const records = Array.from({ length: 80 }, (_, i) => record(i + 1, `2024-${String((i % 12) + 1).padStart(2, "0")}-01`));
    records.push(record(999, "2025-03-11"));
    const { rows } = dueDateRows(records, now);
    expect(rows.every((r) => r.status === "overdue")).toBe(true);
    expect(rows.map((r) => r.due_date).slice(0, 7)).toEqual(Array(7).fill("2024-01-01"));
    expect(rows.some((r) => r.id === 999)).toBe(false);
  });
});

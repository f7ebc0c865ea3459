// The "Due Date Overview" card's content: a six-month heatmap over the list of records by due date.
import { useMemo } from "react";

import type { DueDateEntry, DueDateRecord, DueDateSummary } from "../../api/types";
import { Badge, type BadgeVariant, Separator, cn } from "../../components";
import { shorten } from "./chartPoints";
import { type DueStatus, HEATMAP_SHADES, LIST_LIMIT, dueDateRows, formatDueDate, heatmapColor, heatmapMonths } from "./dueDates";

function NoDueDates() {
  return <div className="flex h-[300px] items-center justify-center text-muted-foreground">No due dates available</div>;
}

/** `dueDates` may hold only the six months shown; `anyDue` then tells whether any record has a due date. */
export function DueDateHeatmap({ dueDates, anyDue }: { dueDates: DueDateEntry[]; anyDue?: boolean }) {
  // The months are those of the day the list arrived.
  const months = useMemo(() => heatmapMonths(dueDates, new Date()), [dueDates]);
  if (!(anyDue ?? dueDates.length > 0)) return <NoDueDates />;
  return (
    <div>
      {/* Focusable and named: a narrow window scrolls the months sideways, from the keyboard too. */}
      <div
        role="region"
        aria-label="Due dates by day"
        tabIndex={0}
        className="flex gap-4 overflow-x-auto rounded-sm pb-2 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
      >
        {/* A day with records due is outlined in the full warning colour, so the faint shades still stand out. */}
        {months.map((m) => (
          <div key={`${m.year}-${m.name}`} className="shrink-0" data-month={`${m.name} ${m.year}`}>
            <div className="mb-1 text-xs font-medium text-muted-foreground">
              {m.name} {m.year}
            </div>
            <div className="grid grid-cols-7 gap-0.5">
              {m.cells.map((c) => (
                <div
                  key={c.date}
                  data-date={c.date}
                  className={cn("size-3 rounded-sm", c.count > 0 && "ring-1 ring-warning ring-inset")}
                  style={{ backgroundColor: heatmapColor(c.count) }}
                  title={`${formatDueDate(c.date)}: ${c.count} due`}
                />
              ))}
            </div>
          </div>
        ))}
      </div>
      <div className="mt-3 flex items-center gap-2 text-xs text-muted-foreground">
        <span>Less</span>
        <div className="flex gap-0.5">
          {HEATMAP_SHADES.map((shade, i) => (
            <div key={shade} className={cn("size-3 rounded-sm", i > 0 && "ring-1 ring-warning ring-inset")} style={{ backgroundColor: shade }} />
          ))}
        </div>
        <span>More</span>
      </div>
    </div>
  );
}

const BADGES: Record<DueStatus, { text: string; variant: BadgeVariant }> = {
  overdue: { text: "Overdue", variant: "destructive" },
  "due-soon": { text: "Due Soon", variant: "warning" },
  upcoming: { text: "Upcoming", variant: "secondary" },
};

/**
 * The records by due date, most overdue first. `total` is the number of records with a due date when the
 * core sent only the first rows (with its summary), else the list's own length.
 */
export function DueDateList({ records, summary }: { records: DueDateRecord[]; summary?: DueDateSummary }) {
  const { rows, total } = useMemo(() => {
    const sorted = dueDateRows(records, new Date());
    return { rows: sorted.rows, total: summary?.total ?? sorted.total };
  }, [records, summary]);
  if (total === 0) return <NoDueDates />;
  return (
    <div>
      {summary && (
        <div data-testid="due-summary" className="mb-2 flex flex-wrap gap-2 text-xs">
          <Badge variant="destructive">Overdue: {summary.overdue}</Badge>
          <Badge variant="warning">Due Soon: {summary.due_soon}</Badge>
          <Badge variant="secondary">Upcoming: {summary.upcoming}</Badge>
        </div>
      )}
      <div tabIndex={0} className="max-h-[300px] overflow-y-auto rounded-md focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring">
        <table className="w-full text-sm">
          <thead className="sticky top-0 border-b bg-card">
            <tr className="text-left font-medium text-muted-foreground">
              <th className="p-2 font-medium">Name</th>
              <th className="p-2 font-medium">Company</th>
              <th className="p-2 font-medium">Due Date</th>
              <th className="p-2 font-medium">Status</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r, i) => (
              <tr
                key={`${r.id}-${i}`}
                data-status={r.status ?? "none"}
                className={r.status === "overdue" ? "border-b border-border/50 bg-destructive/10" : "border-b border-border/50"}
              >
                <td className="p-2">
                  {r.first_name} {r.last_name}
                </td>
                <td className="p-2 text-muted-foreground">{shorten(r.company, 25)}</td>
                <td className="p-2">{formatDueDate(r.due_date)}</td>
                <td className="p-2">
                  {r.status && (
                    <Badge variant={BADGES[r.status].variant} className="text-xs">
                      {BADGES[r.status].text}
                    </Badge>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {total > LIST_LIMIT && (
        <div className="my-2 text-center text-xs text-muted-foreground">
          Showing {LIST_LIMIT} of {total} records
        </div>
      )}
    </div>
  );
}

export function DueDateOverview(p: { dueDates: DueDateEntry[]; dueDateRecords: DueDateRecord[]; summary?: DueDateSummary }) {
  return (
    <div className="flex flex-col gap-4">
      <DueDateHeatmap dueDates={p.dueDates} anyDue={p.summary && p.summary.total > 0} />
      <Separator />
      <DueDateList records={p.dueDateRecords} summary={p.summary} />
    </div>
  );
}

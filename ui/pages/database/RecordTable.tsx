import { forwardRef, memo } from "react";
import { ChevronDown, ChevronUp } from "lucide-react";

import type { UiRecord } from "../../api/mapping";
import { Badge, Checkbox, cn } from "../../components";
import type { SortKey, SortOrder } from "./records";
import { VirtualList, type VirtualListHandle } from "./VirtualList";

// The name column keeps room for a name; below that width the page grows and the main area scrolls sideways.
const COLUMNS = "grid grid-cols-[auto_minmax(6rem,1fr)_120px_120px_100px_80px] items-center gap-2";
const ROW_HEIGHT = 49;

interface RowProps {
  record: UiRecord;
  ticked: boolean;
  open: boolean;
  top: number;
  onTick(id: number): void;
  onClick(record: UiRecord): void;
}

// The title box and each row's box toggle without opening the record.
function stop(e: { stopPropagation(): void }) {
  e.stopPropagation();
}

const Row = memo(function Row({ record: r, ticked, open, top, onTick, onClick }: RowProps) {
  return (
    <div
      role="row"
      data-testid="record-row"
      data-db-id={r.dbId ?? undefined}
      onClick={() => onClick(r)}
      style={{ transform: `translateY(${top}px)`, height: ROW_HEIGHT }}
      className={cn(
        COLUMNS,
        "absolute inset-x-0 top-0 cursor-pointer border-b px-4 text-sm",
        open ? "bg-primary/10" : ticked ? "bg-primary/5" : "hover:bg-muted/50",
      )}
    >
      <span onClick={stop}>
        <Checkbox aria-label={`Select ${r.lastName}, ${r.firstName}`} checked={ticked} onCheckedChange={() => r.dbId !== null && onTick(r.dbId)} />
      </span>
      <div className="min-w-0 truncate">
        <span className="font-medium">
          {r.lastName}, {r.firstName}
        </span>{" "}
        <span className="text-sm text-muted-foreground">{r.id}</span>
      </div>
      <div className="truncate">{r.company}</div>
      <div className="truncate">{r.location}</div>
      <div className="truncate">{r.testDate}</div>
      <div>
        <Badge variant={r.overallPass ? "success" : "destructive"}>{r.overallPass ? "Pass" : "Fail"}</Badge>
      </div>
    </div>
  );
});

// A row whose page has not arrived yet.
function PendingRow({ top }: { top: number }) {
  return (
    <div
      role="row"
      data-testid="pending-row"
      aria-busy="true"
      style={{ transform: `translateY(${top}px)`, height: ROW_HEIGHT }}
      className={cn(COLUMNS, "absolute inset-x-0 top-0 border-b px-4 text-sm text-muted-foreground")}
    >
      <span className="size-4" />
      <div className="h-3 w-40 rounded bg-muted" />
    </div>
  );
}

function SortButton({ label, sortKey, order, onSort }: { label: string; sortKey: SortKey; order: SortOrder; onSort(key: SortKey): void }) {
  const active = order.key === sortKey;
  return (
    <button type="button" data-sort={active ? order.direction : undefined} className="flex items-center gap-1 text-left hover:text-foreground" onClick={() => onSort(sortKey)}>
      {label}
      {active && (order.direction === "asc" ? <ChevronUp aria-label="ascending" className="size-3" /> : <ChevronDown aria-label="descending" className="size-3" />)}
    </button>
  );
}

interface TableProps {
  /** Number of rows in the list (every matching record). */
  count: number;
  /** The record at a place in the list, once fetched. */
  row(index: number): UiRecord | undefined;
  onView(first: number, last: number): void;
  ticked: ReadonlySet<number>;
  allTicked: boolean;
  openId: number | null;
  order: SortOrder;
  foot: string;
  footTitle?: string;
  onSort(key: SortKey): void;
  onTick(id: number): void;
  onTickAll(tick: boolean): void;
  onRowClick(record: UiRecord): void;
}

/** The record table: a fixed title row over a list that renders only the rows in view, and the foot line. */
export const RecordTable = forwardRef<VirtualListHandle, TableProps>(function RecordTable(p, ref) {
  return (
    <div className="flex flex-1 flex-col border-r" role="table">
      {/* The list always keeps room for its 8 px scroll bar, so the titles stand over their columns. */}
      <div role="row" className={cn(COLUMNS, "border-b bg-muted/50 py-2 pr-6 pl-4 text-sm text-muted-foreground")}>
        <span onClick={stop}>
          <Checkbox aria-label="Select all" checked={p.allTicked} onCheckedChange={p.onTickAll} />
        </span>
        <SortButton label="Name" sortKey="lastName" order={p.order} onSort={p.onSort} />
        <SortButton label="Company" sortKey="company" order={p.order} onSort={p.onSort} />
        <SortButton label="Location" sortKey="location" order={p.order} onSort={p.onSort} />
        <SortButton label="Date" sortKey="testDate" order={p.order} onSort={p.onSort} />
        <span>Status</span>
      </div>
      <VirtualList
        ref={ref}
        data-testid="record-list"
        className="min-h-0 flex-1 [scrollbar-gutter:stable]"
        count={p.count}
        rowHeight={ROW_HEIGHT}
        onView={p.onView}
        renderRow={(i, top) => {
          const r = p.row(i);
          if (!r) return <PendingRow key={`pending-${i}`} top={top} />;
          return (
            <Row
              key={r.dbId ?? `i${i}`}
              record={r}
              top={top}
              ticked={r.dbId !== null && p.ticked.has(r.dbId)}
              open={p.ticked.size === 0 && p.openId !== null && r.dbId === p.openId}
              onTick={p.onTick}
              onClick={p.onRowClick}
            />
          );
        }}
      />
      <div data-testid="foot-line" title={p.footTitle} className="border-t px-4 py-2 text-sm text-muted-foreground">
        {p.foot}
      </div>
    </div>
  );
});

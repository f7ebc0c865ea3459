import { forwardRef, memo, useCallback, useEffect, useImperativeHandle, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { ChevronDown, ChevronUp } from "lucide-react";

import type { UiRecord } from "../../api/mapping";
import { Badge, Checkbox, cn } from "../../components";
import { rowKeyTarget } from "./keys";
import type { SortKey, SortOrder } from "./records";
import { VirtualList, type VirtualListHandle } from "./VirtualList";

// The name column keeps room for a name; below that width the main area scrolls sideways.
const COLUMNS = "grid grid-cols-[auto_minmax(6rem,1fr)_120px_120px_100px_80px] items-center gap-2";
const ROW_HEIGHT = 49;

interface RowProps {
  record: UiRecord;
  index: number;
  ticked: boolean;
  open: boolean;
  top: number;
  tabbable: boolean;
  onTick(id: number): void;
  onClick(record: UiRecord): void;
  onKey(index: number, e: KeyboardEvent<HTMLDivElement>): void;
  onFocusRow(index: number): void;
}

// The title box and each row's box toggle without opening the record.
function stop(e: { stopPropagation(): void }) {
  e.stopPropagation();
}

/** A cell cut at its edge: the whole text on hover (title) and, while its row has the keyboard focus, wrapped. */
function Cell({ text, className, children }: { text: string; className?: string; children?: ReactNode }) {
  return (
    <div role="gridcell" title={text} className={cn("min-w-0 truncate group-focus-visible:break-words group-focus-visible:whitespace-normal", className)}>
      {children ?? text}
    </div>
  );
}

const Row = memo(function Row({ record: r, index, ticked, open, top, tabbable, onTick, onClick, onKey, onFocusRow }: RowProps) {
  const name = `${r.lastName}, ${r.firstName}`;
  return (
    <div
      role="row"
      aria-rowindex={index + 2}
      aria-selected={ticked}
      tabIndex={tabbable ? 0 : -1}
      data-testid="record-row"
      data-index={index}
      data-db-id={r.dbId ?? undefined}
      onClick={() => onClick(r)}
      onKeyDown={(e) => onKey(index, e)}
      onFocus={(e) => e.target === e.currentTarget && onFocusRow(index)}
      style={{ transform: `translateY(${top}px)`, minHeight: ROW_HEIGHT }}
      className={cn(
        COLUMNS,
        "group absolute inset-x-0 top-0 cursor-pointer border-b px-4 text-sm outline-none",
        // With the keyboard focus the row is ringed and grows over the rows below until every cut text shows.
        "focus-visible:z-10 focus-visible:bg-background focus-visible:py-2 focus-visible:shadow-md focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset",
        open
          ? "bg-primary/10 focus-visible:bg-linear-to-r focus-visible:from-primary/10 focus-visible:to-primary/10"
          : ticked
            ? "bg-primary/5 focus-visible:bg-linear-to-r focus-visible:from-primary/5 focus-visible:to-primary/5"
            : "hover:bg-muted/50",
      )}
    >
      <div role="gridcell" onClick={stop}>
        <Checkbox aria-label={`Select ${name}`} checked={ticked} onCheckedChange={() => r.dbId !== null && onTick(r.dbId)} />
      </div>
      <Cell text={`${name} ${r.id}`}>
        <span className="font-medium">{name}</span> <span className="text-sm text-muted-foreground">{r.id}</span>
      </Cell>
      <Cell text={r.company} />
      <Cell text={r.location} />
      <Cell text={r.testDate} />
      <div role="gridcell">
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
    <div role="columnheader" aria-sort={active ? (order.direction === "asc" ? "ascending" : "descending") : undefined}>
      <button
        type="button"
        data-sort={active ? order.direction : undefined}
        className="flex items-center gap-1 rounded-sm text-left hover:text-foreground focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
        onClick={() => onSort(sortKey)}
      >
        {label}
        {active && (order.direction === "asc" ? <ChevronUp aria-label="ascending" className="size-3" /> : <ChevronDown aria-label="descending" className="size-3" />)}
      </button>
    </div>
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
  /** The rows shown are an earlier query's while the current one is on its way: dimmed, the grid busy. */
  busy?: boolean;
  openId: number | null;
  order: SortOrder;
  foot: string;
  footTitle?: string;
  onSort(key: SortKey): void;
  onTick(id: number): void;
  onTickAll(tick: boolean): void;
  onRowClick(record: UiRecord): void;
}

/**
 * The record table: a fixed title row over a list that renders only the rows in view, and the foot line. One
 * row at a time is in the tab order; the arrow keys, Home, End, Page Up and Page Down move between rows, Enter
 * or Space opens one.
 */
export const RecordTable = forwardRef<VirtualListHandle, TableProps>(function RecordTable(p, ref) {
  const list = useRef<VirtualListHandle>(null);
  useImperativeHandle(ref, () => ({
    scrollToIndex: (i) => list.current?.scrollToIndex(i),
    revealIndex: (i) => list.current?.revealIndex(i),
    element: () => list.current?.element() ?? null,
  }), []);
  const [active, setActive] = useState(0);
  const current = Math.min(active, Math.max(0, p.count - 1));
  // A row that the keyboard moved to gets the focus once it is rendered (its page may still be on its way).
  const focusWanted = useRef(false);
  useEffect(() => {
    if (!focusWanted.current) return;
    const row = list.current?.element()?.querySelector<HTMLElement>(`[data-index="${current}"]`);
    if (!row) return;
    focusWanted.current = false;
    row.focus({ preventScroll: true });
  });

  // One key handler for every row, so that the memoised rows are not drawn again for each change.
  const latest = useRef({ count: p.count, row: p.row, onRowClick: p.onRowClick });
  latest.current = { count: p.count, row: p.row, onRowClick: p.onRowClick };
  const onKey = useCallback((index: number, e: KeyboardEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget) return;
    const { count, row, onRowClick } = latest.current;
    const pageRows = Math.max(1, Math.floor((list.current?.element()?.clientHeight ?? 0) / ROW_HEIGHT) - 1);
    const target = rowKeyTarget(e.key, index, count, pageRows);
    if (target === null) return;
    e.preventDefault();
    if (target === "open") {
      const r = row(index);
      if (r) onRowClick(r);
      return;
    }
    setActive(target);
    focusWanted.current = true;
    list.current?.revealIndex(target);
  }, []);

  return (
    <div className="flex min-w-0 flex-1 flex-col border-r" role="grid" aria-label="Records" aria-rowcount={p.count + 1} aria-busy={p.busy || undefined}>
      {/* The list always keeps room for its 8 px scroll bar, so the titles stand over their columns. */}
      <div role="row" aria-rowindex={1} className={cn(COLUMNS, "border-b bg-muted/50 py-2 pr-6 pl-4 text-sm text-muted-foreground")}>
        <div role="columnheader" onClick={stop}>
          <Checkbox aria-label="Select all" checked={p.allTicked} onCheckedChange={p.onTickAll} />
        </div>
        <SortButton label="Name" sortKey="lastName" order={p.order} onSort={p.onSort} />
        <SortButton label="Company" sortKey="company" order={p.order} onSort={p.onSort} />
        <SortButton label="Location" sortKey="location" order={p.order} onSort={p.onSort} />
        <SortButton label="Date" sortKey="testDate" order={p.order} onSort={p.onSort} />
        <div role="columnheader">Status</div>
      </div>
      <VirtualList
        ref={list}
        role="rowgroup"
        tabIndex={-1}
        data-testid="record-list"
        className={cn("min-h-0 flex-1 transition-opacity [scrollbar-gutter:stable]", p.busy && "opacity-50")}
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
              index={i}
              top={top}
              tabbable={i === current}
              ticked={r.dbId !== null && p.ticked.has(r.dbId)}
              open={p.ticked.size === 0 && p.openId !== null && r.dbId === p.openId}
              onTick={p.onTick}
              onClick={p.onRowClick}
              onKey={onKey}
              onFocusRow={setActive}
            />
          );
        }}
      />
      <div data-testid="foot-line" title={p.footTitle} aria-busy={p.busy || undefined} className="border-t px-4 py-2 text-sm text-muted-foreground">
        {/* A line with nothing to say keeps its height. */}
        {p.foot || "\u00a0"}
      </div>
    </div>
  );
});

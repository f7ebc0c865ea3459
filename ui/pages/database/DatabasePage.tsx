import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Building2, CircleCheck, CircleX, FileText, Loader2, Search, Shield, Users, X } from "lucide-react";

import { api } from "../../api/api";
import { mapStatistics, type UiRecord, type UiStatistics } from "../../api/mapping";
import type { RecordQueryPage } from "../../api/types";
import { Button, Input } from "../../components";
import { DateField } from "./DateField";
import {
  INITIAL_FILTERS,
  INITIAL_SORT,
  UNREADABLE_DATE_NOTE,
  USER_LOCALE,
  allTicked,
  clickRow,
  filtersActive,
  footLine,
  foundLine,
  listQuery,
  queryKey,
  selectionQuery,
  statChips,
  toggleOrigin,
  toggleSelected,
  toggleSort,
  type ChipLabel,
  type Filters,
  type SelectionOrigin,
  type SortKey,
} from "./records";
import { RecordTable } from "./RecordTable";
import { SidePanel } from "./SidePanel";
import { useRecordsChanged } from "../../shell/recordsChanged";
import { useDebounce } from "./useDebounce";
import { useRecordActions } from "./useRecordActions";
import { idsOf, useRecordPages } from "./useRecordPages";
import type { VirtualListHandle } from "./VirtualList";

const CHIP_ICONS: Record<ChipLabel, ReactNode> = {
  Total: <FileText className="size-4" />,
  "Pass Rate": <Users className="size-4" />,
  Passed: <CircleCheck className="size-4" />,
  Failed: <CircleX className="size-4" />,
  Companies: <Building2 className="size-4" />,
  Respirators: <Shield className="size-4" />,
};

function Chips({ stats }: { stats: UiStatistics }) {
  return (
    <div className="flex flex-wrap gap-2" data-testid="stat-chips">
      {statChips(stats).map((c) => (
        <div
          key={c.label}
          data-chip={c.label}
          className="flex items-center gap-1.5 rounded-md border bg-muted/50 px-3 py-1.5 text-sm @max-[63rem]:px-2 @max-[63rem]:py-1"
        >
          {CHIP_ICONS[c.label]}
          <span className="text-muted-foreground">{c.label}:</span>
          <span className="font-medium">{c.value}</span>
        </div>
      ))}
    </div>
  );
}

function FilterBar({ filters, set, companies }: { filters: Filters; set(f: Partial<Filters>): void; companies: string[] }) {
  return (
    // Wraps in a narrow window; the search field keeps 12rem however little room is left.
    <div className="flex flex-wrap items-center gap-3">
      <div className="relative max-w-sm min-w-48 flex-[1_1_12rem]">
        <Search className="pointer-events-none absolute top-1/2 left-3 size-4 -translate-y-1/2 text-muted-foreground" />
        <Input aria-label="Search" placeholder="Search all fields..." className="pl-9" value={filters.search} onChange={(e) => set({ search: e.target.value })} />
      </div>
      {/* The range wraps as one piece. */}
      <div className="flex shrink-0 items-center gap-3">
        <label className="flex items-center gap-2 text-sm">
          From:
          <DateField aria-label="From" title={UNREADABLE_DATE_NOTE} className="w-36" value={filters.dateFrom} onChange={(e) => set({ dateFrom: e.target.value })} />
        </label>
        <label className="flex items-center gap-2 text-sm">
          To:
          <DateField aria-label="To" title={UNREADABLE_DATE_NOTE} className="w-36" value={filters.dateTo} onChange={(e) => set({ dateTo: e.target.value })} />
        </label>
      </div>
      <select
        aria-label="Status"
        className="h-9 rounded-md border border-input bg-background px-3 text-sm"
        value={filters.status}
        onChange={(e) => set({ status: e.target.value as Filters["status"] })}
      >
        <option value="all">All Status</option>
        <option value="pass">Pass</option>
        <option value="fail">Fail</option>
      </select>
      <select
        aria-label="Company"
        className="h-9 max-w-[180px] rounded-md border border-input bg-background px-3 text-sm"
        value={filters.company}
        onChange={(e) => set({ company: e.target.value })}
      >
        <option value="">All Companies</option>
        {companies.map((c) => (
          <option key={c} value={c}>
            {c}
          </option>
        ))}
      </select>
      {filtersActive(filters) && (
        <Button variant="ghost" size="sm" onClick={() => set(INITIAL_FILTERS)}>
          <X />
          Clear
        </Button>
      )}
    </div>
  );
}

// The store's statistics for the chips; null (the failure logged) when they cannot be read.
function fetchStatistics(): Promise<UiStatistics | null> {
  return api.getStatistics().then(mapStatistics, (e: unknown) => {
    console.error("Failed to fetch data:", e);
    return null;
  });
}

/**
 * Every live record of the store: the core searches, filters, sorts and counts them, and the table fetches
 * the rows in view as it scrolls. Exports and deletes act on the ticked ids, a tick-all on every match.
 */
export function DatabasePage() {
  const [stats, setStats] = useState<UiStatistics | null>(null);
  const [companies, setCompanies] = useState<string[]>([]);
  const [open, setOpen] = useState<UiRecord | null>(null);
  const [selection, setSelection] = useState<number[]>([]);
  const [selectionVersion, setSelectionVersion] = useState(0);
  // Where the selection is a tick-all's, the query that made it and the changes since.
  const [origin, setOrigin] = useState<SelectionOrigin | null>(null);
  const [order, setOrder] = useState(INITIAL_SORT);
  const [showDelete, setShowDelete] = useState(false);
  const [filters, setFilters] = useState<Filters>(INITIAL_FILTERS);
  // The ids of the whole list, once asked for (tick-all), with the query they belong to.
  const [listIds, setListIds] = useState<{ key: string; ids: number[] } | null>(null);
  // Where the side panel lies over the page (a narrow window), its cross hides it until the next row click or tick.
  const [panelHidden, setPanelHidden] = useState(false);
  // Records were deleted and the rows, their count and the chips are being loaded again: shown together.
  const [reloading, setReloading] = useState(false);
  const search = useDebounce(filters.search, 300);
  const table = useRef<VirtualListHandle>(null);

  const { dateFrom, dateTo, status, company } = filters;
  const query = useMemo(() => listQuery({ search, dateFrom, dateTo, status, company }, search, order, USER_LOCALE), [search, dateFrom, dateTo, status, company, order]);
  const key = queryKey(query);
  const onAnswer = useCallback((page: RecordQueryPage) => {
    if (page.companies) setCompanies(page.companies);
  }, []);
  const rows = useRecordPages(query, key, { companies: true, onAnswer });

  useEffect(() => {
    api.getSetting("showDeleteButton").then(
      (value) => setShowDelete(value === "true"),
      (e) => console.error("Failed to load showDeleteButton setting:", e),
    );
    void fetchStatistics().then((s) => s && setStats(s));
  }, []);

  // A new query starts at the top of its list.
  useEffect(() => table.current?.scrollToIndex(0), [key]);

  // Every change of the selection takes a new ticket, so a tick-all whose ids arrive after a later change
  // (an untick, another tick) is dropped.
  const ticket = useRef(0);
  const [tickingAll, setTickingAll] = useState<string | null>(null);
  const select = useCallback(
    (next: number[] | ((s: number[]) => number[]), nextOrigin: SelectionOrigin | null | ((o: SelectionOrigin | null) => SelectionOrigin | null) = null) => {
      ticket.current++;
      setTickingAll(null);
      setSelection(next);
      setOrigin(nextOrigin);
      setSelectionVersion((v) => v + 1);
    },
    [],
  );

  const ticked = useMemo(() => new Set(selection), [selection]);
  const listedSelection = useMemo(() => selectionQuery(selection, origin), [selection, origin]);
  // While a new query is on its way (or the rows are loaded again after a deletion), the rows and the count held
  // are not its answer: they are dimmed and no count is shown.
  const pending = rows.loading || reloading;
  // Whether every row of the list is ticked needs the list's ids; they are asked for only when it can be.
  const mayBeAllTicked = rows.ready && !rows.loading && rows.total > 0 && selection.length >= rows.total;
  useEffect(() => {
    if (!mayBeAllTicked || listIds?.key === key) return;
    let live = true;
    idsOf(query).then(
      (ids) => live && setListIds({ key, ids }),
      (e) => console.error("Failed to fetch records:", e),
    );
    return () => {
      live = false;
    };
  }, [mayBeAllTicked, key, query, listIds]);
  const everyTicked = mayBeAllTicked && listIds?.key === key && allTicked(listIds.ids, rows.total, ticked);

  // The selection and the open record as they stand when a reload's answer comes.
  const held = useRef({ selection, open });
  held.current = { selection, open };
  const reload = useCallback(async (changed = false) => {
    setListIds(null);
    // The rows and the statistics show together.
    if (changed) setReloading(true);
    const statistics = fetchStatistics();
    let settled = false;
    const show = async () => {
      settled = true;
      const s = await statistics;
      if (s) setStats(s);
      if (changed) setReloading(false);
    };
    await rows.refresh(show);
    if (!settled) await show();
    // Records that are gone (a batch delete that failed part-way, a delete elsewhere) leave the selection
    // and the side panel.
    const { selection: ids, open: shown } = held.current;
    const asked = shown?.dbId != null ? [...ids, shown.dbId] : ids;
    if (asked.length === 0) return;
    try {
      const present = new Set(await idsOf({ ids: asked }));
      if (!held.current.selection.every((id) => present.has(id))) select((s) => s.filter((id) => present.has(id)));
      setOpen((o) => (o === null || o.dbId === null || present.has(o.dbId) ? o : null));
    } catch (e) {
      console.error("Failed to fetch records:", e);
    }
  }, [rows, select]);
  // Records saved elsewhere (the folder watch, a scan) show without the loader over the page.
  useRecordsChanged(() => void reload());

  // `held` follows at once, so that a reload right after sees the record closed and the selection emptied.
  const actions = useRecordActions({
    open,
    selection,
    reload,
    closeRecord: () => {
      held.current = { ...held.current, open: null };
      setOpen(null);
    },
    clearSelection: () => {
      held.current = { ...held.current, selection: [] };
      select([]);
    },
  });

  const onTick = useCallback(
    (id: number) => {
      setPanelHidden(false);
      const wasTicked = held.current.selection.includes(id);
      select(
        (s) => toggleSelected(s, id),
        (o) => o && toggleOrigin(o, id, wasTicked),
      );
    },
    [select],
  );
  const onSort = useCallback((k: SortKey) => setOrder((o) => toggleSort(o, k)), []);
  // Tick-all shows at once; the ids of the whole list follow from the core.
  const onTickAll = useCallback(
    (tick: boolean) => {
      setPanelHidden(false);
      if (!tick) return select([]);
      const mine = ++ticket.current;
      setTickingAll(key);
      idsOf(query).then(
        (ids) => {
          if (ticket.current !== mine) return;
          setListIds({ key, ids });
          select(ids, { query, removed: [], added: [] });
        },
        (e) => {
          if (ticket.current === mine) setTickingAll(null);
          console.error("Failed to fetch records:", e);
        },
      );
    },
    [query, key, select],
  );
  // Reads the selection and the open record through `held`, so that the memoised rows keep one handler.
  const onRowClick = useCallback(
    (r: UiRecord) => {
      const now = held.current;
      const next = clickRow(now, r);
      setPanelHidden(false);
      setOpen(next.open);
      if (next.selection !== now.selection) select(next.selection);
    },
    [select],
  );

  if (!rows.ready) {
    return (
      <div className="flex h-full items-center justify-center">
        <Loader2 aria-label="Loading" className="size-8 animate-spin text-muted-foreground" />
      </div>
    );
  }

  const empty = (stats?.totalRecords ?? rows.total) === 0 && rows.total === 0 && !filtersActive(filters);
  const dated = dateFrom !== "" || dateTo !== "";
  return (
    // A container: below 63rem of page width the side panel lies over the page instead of beside the table.
    <div className="@container relative flex h-full min-w-0 flex-col">
      <div className="space-y-4 border-b p-4">
        <div className="flex flex-wrap items-start justify-between gap-4">
          <div>
            <h2 className="text-2xl font-bold">Database</h2>
            <p data-testid="found-line" aria-busy={pending || undefined} className="text-sm text-muted-foreground">
              {pending ? <Loader2 aria-label="Loading records" className="inline size-3.5 animate-spin" /> : foundLine(rows.total, selection.length)}
            </p>
          </div>
          {stats && <Chips stats={stats} />}
        </div>
        <FilterBar filters={filters} set={(f) => setFilters((old) => ({ ...old, ...f }))} companies={companies} />
      </div>
      {empty ? (
        <div className="flex flex-1 flex-col items-center justify-center text-muted-foreground">
          <FileText className="mb-4 size-12 opacity-50" />
          <p className="text-lg font-medium">No records yet</p>
          <p>Import PDFs to add records to the database</p>
        </div>
      ) : (
        <div className="flex min-h-0 flex-1">
          <RecordTable
            ref={table}
            count={rows.total}
            row={rows.row}
            onView={rows.view}
            ticked={ticked}
            allTicked={everyTicked || tickingAll === key}
            openId={open?.dbId ?? null}
            order={order}
            busy={pending}
            foot={pending ? "" : footLine(rows.total, stats?.totalRecords, filtersActive({ ...filters, search }), dated ? rows.undated : 0)}
            footTitle={dated ? UNREADABLE_DATE_NOTE : undefined}
            onSort={onSort}
            onTick={onTick}
            onTickAll={onTickAll}
            onRowClick={onRowClick}
          />
          <SidePanel
            open={open}
            selection={selection}
            selectionQuery={listedSelection}
            selectionKey={`selection-${selectionVersion}`}
            showDelete={showDelete}
            actions={actions}
            hidden={panelHidden}
            onHide={() => setPanelHidden(true)}
            onUntick={onTick}
          />
        </div>
      )}
    </div>
  );
}

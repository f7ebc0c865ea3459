import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { Building2, CircleCheck, CircleX, FileText, Loader2, Search, Shield, Users, X } from "lucide-react";

import { api } from "../../api/api";
import { mapRecord, mapStatistics, type UiRecord, type UiStatistics } from "../../api/mapping";
import { Button, Input } from "../../components";
import {
  INITIAL_FILTERS,
  INITIAL_SORT,
  allVisibleTicked,
  clickRow,
  companyChoices,
  filterRecords,
  filtersActive,
  foundLine,
  limitNote,
  selectedRecords,
  sortRecords,
  statChips,
  tickAll,
  toggleSelected,
  toggleSort,
  type ChipLabel,
  type Filters,
  type SortKey,
} from "./records";
import { RecordTable } from "./RecordTable";
import { SidePanel } from "./SidePanel";
import { useDebounce } from "./useDebounce";
import { useRecordActions } from "./useRecordActions";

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
        <div key={c.label} data-chip={c.label} className="flex items-center gap-1.5 rounded-md border bg-muted/50 px-3 py-1.5 text-sm">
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
    <div className="flex flex-wrap items-center gap-3">
      <div className="relative w-full max-w-sm flex-1">
        <Search className="pointer-events-none absolute top-1/2 left-3 size-4 -translate-y-1/2 text-muted-foreground" />
        <Input aria-label="Search" placeholder="Search all fields..." className="pl-9" value={filters.search} onChange={(e) => set({ search: e.target.value })} />
      </div>
      <label className="flex items-center gap-2 text-sm">
        From:
        <Input aria-label="From" type="date" className="w-36" value={filters.dateFrom} onChange={(e) => set({ dateFrom: e.target.value })} />
      </label>
      <label className="flex items-center gap-2 text-sm">
        To:
        <Input aria-label="To" type="date" className="w-36" value={filters.dateTo} onChange={(e) => set({ dateTo: e.target.value })} />
      </label>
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

/** Every stored record (the newest 10,000), searched, filtered and sorted in memory, with exports and deletes. */
export function DatabasePage() {
  const [records, setRecords] = useState<UiRecord[]>([]);
  const [stats, setStats] = useState<UiStatistics | null>(null);
  const [loading, setLoading] = useState(true);
  const [open, setOpen] = useState<UiRecord | null>(null);
  const [selection, setSelection] = useState<number[]>([]);
  const [order, setOrder] = useState(INITIAL_SORT);
  const [showDelete, setShowDelete] = useState(false);
  const [filters, setFilters] = useState<Filters>(INITIAL_FILTERS);
  const search = useDebounce(filters.search, 300);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const [all, statistics] = await Promise.all([api.getAllRecords(), api.getStatistics()]);
      setRecords(all.map(mapRecord));
      setStats(mapStatistics(statistics));
    } catch (e) {
      console.error("Failed to fetch data:", e);
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    api.getSetting("showDeleteButton").then(
      (value) => setShowDelete(value === "true"),
      (e) => console.error("Failed to load showDeleteButton setting:", e),
    );
    void load();
  }, [load]);

  const { dateFrom, dateTo, status, company } = filters;
  const companies = useMemo(() => companyChoices(records), [records]);
  const filtered = useMemo(
    () => filterRecords(records, { search, dateFrom, dateTo, status, company }, search),
    [records, search, dateFrom, dateTo, status, company],
  );
  const visible = useMemo(() => sortRecords(filtered, order), [filtered, order]);
  const ticked = useMemo(() => new Set(selection), [selection]);
  const allTicked = useMemo(() => allVisibleTicked(visible, selection), [visible, selection]);
  const selected = useMemo(() => selectedRecords(records, selection), [records, selection]);

  const actions = useRecordActions({
    open,
    selection,
    reload: load,
    closeRecord: () => setOpen(null),
    clearSelection: () => setSelection([]),
  });

  const onTick = useCallback((id: number) => setSelection((s) => toggleSelected(s, id)), []);
  const onSort = useCallback((key: SortKey) => setOrder((o) => toggleSort(o, key)), []);
  const onTickAll = useCallback((tick: boolean) => setSelection(tickAll(visible, tick)), [visible]);
  const onRowClick = useCallback(
    (r: UiRecord) => {
      const next = clickRow({ open, selection }, r);
      setOpen(next.open);
      setSelection(next.selection);
    },
    [open, selection],
  );

  if (loading) {
    return (
      <div className="flex h-full items-center justify-center">
        <Loader2 aria-label="Loading" className="size-8 animate-spin text-muted-foreground" />
      </div>
    );
  }

  return (
    <div className="flex h-full min-w-fit flex-col">
      <div className="space-y-4 border-b p-4">
        <div className="flex flex-wrap items-start justify-between gap-4">
          <div>
            <h2 className="text-2xl font-bold">Database</h2>
            <p data-testid="found-line" className="text-sm text-muted-foreground">
              {foundLine(visible.length, selection.length)}
            </p>
          </div>
          {stats && <Chips stats={stats} />}
        </div>
        <FilterBar filters={filters} set={(f) => setFilters((old) => ({ ...old, ...f }))} companies={companies} />
      </div>
      {records.length === 0 ? (
        <div className="flex flex-1 flex-col items-center justify-center text-muted-foreground">
          <FileText className="mb-4 size-12 opacity-50" />
          <p className="text-lg font-medium">No records yet</p>
          <p>Import PDFs to add records to the database</p>
        </div>
      ) : (
        <div className="flex min-h-0 flex-1">
          <RecordTable
            visible={visible}
            ticked={ticked}
            allTicked={allTicked}
            openId={open?.dbId ?? null}
            order={order}
            note={limitNote(stats?.totalRecords)}
            onSort={onSort}
            onTick={onTick}
            onTickAll={onTickAll}
            onRowClick={onRowClick}
          />
          <SidePanel open={open} selected={selected} selectionSize={selection.length} showDelete={showDelete} actions={actions} onUntick={onTick} />
        </div>
      )}
    </div>
  );
}

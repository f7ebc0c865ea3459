// The database page's list logic: the filters and sort order as a query of the core, the ordered selection,
// the side panel's view, the texts of the header and the foot, and the window of rows a list shows. Pure.
import type { RecordQuery } from "../../api/types";

/** The fields of a record that the page's texts read (a subset of the mapped record). */
export interface ListRecord {
  id: string;
  firstName: string;
  lastName: string;
  testDate: string;
  dbId: number | null;
}

export type StatusFilter = "all" | "pass" | "fail";

export interface Filters {
  search: string;
  dateFrom: string;
  dateTo: string;
  status: StatusFilter;
  company: string;
}

export const INITIAL_FILTERS: Filters = { search: "", dateFrom: "", dateTo: "", status: "all", company: "" };

export type SortKey = "testDate" | "lastName" | "company" | "location";
export type SortDirection = "asc" | "desc";

export interface SortOrder {
  key: SortKey;
  direction: SortDirection;
}

export const INITIAL_SORT: SortOrder = { key: "testDate", direction: "desc" };

/** The page size that asks the core for every matching row at once. */
export const ALL_ROWS = 4_294_967_295;

/** True when any filter field differs from its initial value (the search as typed, not the delayed one). */
export function filtersActive(f: Filters): boolean {
  return f.search !== "" || f.dateFrom !== "" || f.dateTo !== "" || f.status !== "all" || f.company !== "";
}

/** The user's locale, whose rules the core's text sorts follow. */
export const USER_LOCALE = new Intl.Collator().resolvedOptions().locale;

/**
 * The core's query for the list: the effective search (not trimmed; empty is none), the date range compared
 * as dates, the status and company filters and the sort order, texts sorted by the rules of `locale`. Unset
 * filters are left out.
 */
export function listQuery(f: Filters, search: string, order: SortOrder, locale?: string): RecordQuery {
  const q: RecordQuery = {};
  if (search !== "") q.search = search;
  if (f.dateFrom !== "") q.dateFrom = f.dateFrom;
  if (f.dateTo !== "") q.dateTo = f.dateTo;
  if (f.status !== "all") q.status = f.status;
  if (f.company !== "") q.company = f.company;
  q.sortKey = order.key;
  q.sortDirection = order.direction;
  if (locale !== undefined) q.locale = locale;
  return q;
}

/** One text per distinct query, for telling answers of an older query from those of the current one. */
export function queryKey(q: RecordQuery): string {
  return JSON.stringify(q);
}

/** Pressing a column's sort button: the same column reverses, another column starts descending. */
export function toggleSort(current: SortOrder, key: SortKey): SortOrder {
  if (current.key === key) return { key, direction: current.direction === "asc" ? "desc" : "asc" };
  return { key, direction: "desc" };
}

/** Ticks or unticks one id; ids keep the order in which they were added. */
export function toggleSelected(selection: readonly number[], id: number): number[] {
  return selection.includes(id) ? selection.filter((x) => x !== id) : [...selection, id];
}

/** A tick-all's selection as the query that made it, with the ids unticked and ticked since. */
export interface SelectionOrigin {
  query: RecordQuery;
  removed: number[];
  added: number[];
}

/** The origin once `id` is unticked (it was ticked) or ticked. */
export function toggleOrigin(o: SelectionOrigin, id: number, wasTicked: boolean): SelectionOrigin {
  if (wasTicked) return o.added.includes(id) ? { ...o, added: o.added.filter((x) => x !== id) } : { ...o, removed: [...o.removed, id] };
  return o.removed.includes(id) ? { ...o, removed: o.removed.filter((x) => x !== id) } : { ...o, added: [...o.added, id] };
}

/**
 * The query of the selection list, in the list order (newest first): a tick-all's by the query that made it, so
 * that a page request does not carry every ticked id; any other by its ids.
 */
export function selectionQuery(selection: number[], origin: SelectionOrigin | null): RecordQuery {
  if (origin === null) return { ids: selection };
  const { sortKey: _key, sortDirection: _direction, locale: _locale, ...filters } = origin.query;
  const q: RecordQuery = { ...filters };
  if (origin.removed.length > 0) q.exceptIds = origin.removed;
  if (origin.added.length > 0) q.alsoIds = origin.added;
  return q;
}

/** On when the list is not empty and every one of its ids (all of them known) is ticked. */
export function allTicked(listIds: readonly number[] | null, total: number, ticked: ReadonlySet<number>): boolean {
  if (total === 0 || listIds === null || listIds.length !== total || ticked.size < total) return false;
  return listIds.every((id) => ticked.has(id));
}

export type PanelView = "selection" | "detail" | "prompt";

export function panelView(selectionSize: number, hasOpenRecord: boolean): PanelView {
  if (selectionSize > 1) return "selection";
  return hasOpenRecord ? "detail" : "prompt";
}

/** A row click opens the record and empties the selection while at most one id is ticked, else nothing. */
export function clickRow<R>(state: { open: R | null; selection: number[] }, record: R): { open: R | null; selection: number[] } {
  if (state.selection.length > 1) return state;
  return { open: record, selection: [] };
}

/** The default file name of a record's export; "/" would name a folder, so it becomes "-". */
export function recordFileName(r: Pick<ListRecord, "lastName" | "firstName" | "testDate">, extension: string): string {
  return `${r.lastName}_${r.firstName}_${r.testDate}.${extension}`.replaceAll("/", "-");
}

/** "{n} records found", with " ({k} selected)" while ids are ticked. */
export function foundLine(found: number, selected: number): string {
  return `${found} records found` + (selected > 0 ? ` (${selected} selected)` : "");
}

/** The hover text of the date fields. */
export const UNREADABLE_DATE_NOTE = "A test date that cannot be read as a date is never hidden by the date range";

/**
 * What the table shows: all records of the store, or how many of them match; with a date range, how many of
 * those are shown only because their test date cannot be read as a date.
 */
export function footLine(found: number, stored: number | undefined, filtering: boolean, undated: number): string {
  const n = (v: number) => v.toLocaleString();
  let line = !filtering || stored === undefined ? `Showing all ${n(found)} records` : `Showing ${n(found)} of ${n(stored)} records`;
  if (undated > 0) line += `, ${n(undated)} of them with a test date that cannot be read (never hidden by the date range)`;
  return line;
}

export interface ChipStatistics {
  totalRecords: number;
  passRate: number;
  passedTests: number;
  failedTests: number;
  uniqueCompanies: number;
  uniqueRespirators: number;
}

export type ChipLabel = "Total" | "Pass Rate" | "Passed" | "Failed" | "Companies" | "Respirators";

/** The six statistic chips: counts of records with the locale's digit grouping, the rate as the core sent it. */
export function statChips(s: ChipStatistics): { label: ChipLabel; value: string }[] {
  return [
    { label: "Total", value: s.totalRecords.toLocaleString() },
    { label: "Pass Rate", value: `${String(s.passRate)}%` },
    { label: "Passed", value: s.passedTests.toLocaleString() },
    { label: "Failed", value: s.failedTests.toLocaleString() },
    { label: "Companies", value: String(s.uniqueCompanies) },
    { label: "Respirators", value: String(s.uniqueRespirators) },
  ];
}

/** The tallest list a browser lays out reliably; longer lists are mapped onto it. */
export const MAX_LIST_HEIGHT = 8_000_000;

export interface RowWindow {
  /** Height of the scrolled content. */
  height: number;
  /** First and last row (inclusive) to render; last < first when there are none. */
  first: number;
  last: number;
  /** Offset of row i from the top of the content: top(i) = offset + i * rowHeight. */
  offset: number;
}

/**
 * The rows of a list of `count` fixed-height rows to render at scroll position `scrollTop` in a viewport of
 * `viewport` pixels, with `overscan` rows beyond each edge. A list taller than MAX_LIST_HEIGHT is scrolled
 * in proportion: its top edge and its bottom edge are both reachable, and rows keep their height.
 */
export function rowWindow(count: number, rowHeight: number, scrollTop: number, viewport: number, overscan: number, maxHeight = MAX_LIST_HEIGHT): RowWindow {
  const full = count * rowHeight;
  const height = Math.min(full, maxHeight);
  if (count === 0) return { height: 0, first: 0, last: -1, offset: 0 };
  const room = Math.max(height - viewport, 0);
  const top = Math.min(Math.max(scrollTop, 0), room);
  // The content position shown at the viewport's top edge.
  const at = full === height || room === 0 ? top : (top / room) * (full - viewport);
  const offset = top - at;
  const first = Math.max(Math.floor(at / rowHeight) - overscan, 0);
  const last = Math.min(Math.ceil((at + viewport) / rowHeight) + overscan, count - 1);
  return { height, first, last, offset };
}

/** The scroll position that shows row `index` at the viewport's top edge (the inverse of rowWindow). */
export function scrollTopFor(index: number, count: number, rowHeight: number, viewport: number, maxHeight = MAX_LIST_HEIGHT): number {
  const full = count * rowHeight;
  const height = Math.min(full, maxHeight);
  const room = Math.max(height - viewport, 0);
  const at = Math.min(index * rowHeight, Math.max(full - viewport, 0));
  if (full === height || full - viewport <= 0) return Math.min(at, room);
  return (at / (full - viewport)) * room;
}

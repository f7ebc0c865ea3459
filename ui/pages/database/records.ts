// The database page's list logic: search, filters, sorting, the ordered selection and the side panel's view.
// Pure functions over the in-memory records; the page memoises them on their inputs.

/** The fields of a record that the list logic reads (a subset of the mapped record). */
export interface ListRecord {
  id: string;
  firstName: string;
  lastName: string;
  company: string;
  location?: string;
  testDate: string;
  respirator: string;
  manufacturer: string;
  overallPass: boolean;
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

/** The core answers at most this many records. */
export const RECORD_LIMIT = 10_000;

// The searched text of a record is built once per record object: records are replaced, never changed.
const haystacks = new WeakMap<ListRecord, string>();

function haystack(r: ListRecord): string {
  let text = haystacks.get(r);
  if (text === undefined) {
    text = [r.id, r.firstName, r.lastName, r.company, r.respirator, r.manufacturer].join(" ").toLowerCase();
    haystacks.set(r, text);
  }
  return text;
}

/** True when any filter field differs from its initial value (the search as typed, not the delayed one). */
export function filtersActive(f: Filters): boolean {
  return f.search !== "" || f.dateFrom !== "" || f.dateTo !== "" || f.status !== "all" || f.company !== "";
}

/**
 * The records that pass the effective search and the filters, in their given order. The search is not
 * trimmed and runs over the six joined fields; dates compare as plain text, both bounds inside.
 */
export function filterRecords<R extends ListRecord>(records: readonly R[], f: Filters, search: string): R[] {
  const needle = search.toLowerCase();
  return records.filter((r) => {
    if (needle !== "" && !haystack(r).includes(needle)) return false;
    if (f.dateFrom !== "" && r.testDate < f.dateFrom) return false;
    if (f.dateTo !== "" && r.testDate > f.dateTo) return false;
    if (f.status === "pass" && !r.overallPass) return false;
    if (f.status === "fail" && r.overallPass) return false;
    if (f.company !== "" && r.company !== f.company) return false;
    return true;
  });
}

/** Distinct non-empty companies in character-code order (upper case before lower case). */
export function companyChoices(records: readonly ListRecord[]): string[] {
  const seen = new Set<string>();
  for (const r of records) if (r.company !== "") seen.add(r.company);
  return [...seen].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

const ISO_DATE = /^(\d{4})-(\d{1,2})-(\d{1,2})$/;
const US_DATE = /^(\d{1,2})\/(\d{1,2})\/(\d{4})$/;

/** A test date as a day number (YYYY-MM-DD or M/D/YYYY), or null when it is no calendar date. */
export function dateKey(text: string): number | null {
  let y: number, m: number, d: number;
  let match = ISO_DATE.exec(text);
  if (match) [y, m, d] = [Number(match[1]), Number(match[2]), Number(match[3])];
  else if ((match = US_DATE.exec(text))) [y, m, d] = [Number(match[3]), Number(match[1]), Number(match[2])];
  else return null;
  const t = Date.UTC(y, m - 1, d);
  const back = new Date(t);
  if (back.getUTCFullYear() !== y || back.getUTCMonth() !== m - 1 || back.getUTCDate() !== d) return null;
  return t / 86_400_000;
}

const collator = new Intl.Collator();

/**
 * The list in the given order. Stable, so equal keys keep their order (the core's newest first). Dates that
 * cannot be read sort after readable ones in both directions, which keeps the order total.
 */
export function sortRecords<R extends ListRecord>(list: readonly R[], order: SortOrder): R[] {
  const sign = order.direction === "asc" ? 1 : -1;
  const indexed = list.map((r, i) => ({ r, i }));
  if (order.key === "testDate") {
    const keys = list.map((r) => dateKey(r.testDate));
    indexed.sort((a, b) => {
      const ka = keys[a.i];
      const kb = keys[b.i];
      if (ka === null || kb === null) {
        if (ka !== kb) return ka === null ? 1 : -1;
        return a.i - b.i;
      }
      return (ka - kb) * sign || a.i - b.i;
    });
  } else {
    const field = order.key;
    const text = (r: R) => (field === "location" ? (r.location ?? "") : r[field]);
    indexed.sort((a, b) => collator.compare(text(a.r), text(b.r)) * sign || a.i - b.i);
  }
  return indexed.map((x) => x.r);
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

/** Ticking the title row's box: the visible ids in visible order; unticking it: nothing. */
export function tickAll(visible: readonly ListRecord[], tick: boolean): number[] {
  if (!tick) return [];
  const ids: number[] = [];
  for (const r of visible) if (r.dbId !== null) ids.push(r.dbId);
  return ids;
}

/** On when the visible list is not empty and every visible record is ticked. */
export function allVisibleTicked(visible: readonly ListRecord[], selection: readonly number[]): boolean {
  if (visible.length === 0) return false;
  const ticked = new Set(selection);
  return visible.every((r) => r.dbId !== null && ticked.has(r.dbId));
}

/** The ticked records in records order, those hidden by the filters included. */
export function selectedRecords<R extends ListRecord>(records: readonly R[], selection: readonly number[]): R[] {
  const ticked = new Set(selection);
  return records.filter((r) => r.dbId !== null && ticked.has(r.dbId));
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

/** "Showing the newest 10,000 of {total} records" when the store holds more than the core answers. */
export function limitNote(total: number | undefined): string | null {
  if (total === undefined || total <= RECORD_LIMIT) return null;
  return `Showing the newest ${RECORD_LIMIT.toLocaleString()} of ${total.toLocaleString()} records`;
}

/** "{n} records found", with " ({k} selected)" while ids are ticked. */
export function foundLine(visible: number, selected: number): string {
  return `${visible} records found` + (selected > 0 ? ` (${selected} selected)` : "");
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

import { describe, expect, test } from "vitest";

import {
  INITIAL_FILTERS,
  INITIAL_SORT,
  allTicked,
  clickRow,
  filtersActive,
  footLine,
  foundLine,
  listQuery,
  panelView,
  recordFileName,
  rowWindow,
  scrollTopFor,
  selectionQuery,
  statChips,
  toggleOrigin,
  toggleSelected,
  toggleSort,
  type Filters,
  type SortOrder,
} from "./records";

const f = (over: Partial<Filters>): Filters => ({ ...INITIAL_FILTERS, ...over });

describe("the core's query", () => {
  test.each<[Partial<Filters>, string, SortOrder, object]>([
    [{}, "", INITIAL_SORT, { sortKey: "testDate", sortDirection: "desc" }],
    // The effective search goes as typed (not trimmed); the typed one does not go at all.
    [{ search: "zzz" }, " jane", INITIAL_SORT, { search: " jane", sortKey: "testDate", sortDirection: "desc" }],
    [
      { dateFrom: "2024-01-01", dateTo: "2024-12-31", status: "fail", company: "Acme" },
      "",
      { key: "company", direction: "asc" },
      { dateFrom: "2024-01-01", dateTo: "2024-12-31", status: "fail", company: "Acme", sortKey: "company", sortDirection: "asc" },
    ],
    [{ status: "all" }, "", { key: "lastName", direction: "desc" }, { sortKey: "lastName", sortDirection: "desc" }],
  ])("filters %j with search %j and order %j", (over, search, order, query) => {
    expect(listQuery(f(over), search, order)).toEqual(query);
  });

  test.each<[Partial<Filters>, boolean]>([
    [{}, false],
    [{ search: " " }, true],
    [{ dateFrom: "2024-01-01" }, true],
    [{ dateTo: "2024-01-01" }, true],
    [{ status: "pass" }, true],
    [{ company: "Acme" }, true],
  ])("filters active for %j: %s", (over, active) => {
    expect(filtersActive(f(over))).toBe(active);
  });

  test.each<[SortOrder, Parameters<typeof toggleSort>[1], SortOrder]>([
    [INITIAL_SORT, "testDate", { key: "testDate", direction: "asc" }],
    [{ key: "testDate", direction: "asc" }, "testDate", { key: "testDate", direction: "desc" }],
    [{ key: "testDate", direction: "asc" }, "company", { key: "company", direction: "desc" }],
    [{ key: "company", direction: "desc" }, "lastName", { key: "lastName", direction: "desc" }],
  ])("from %j pressing %s gives %j", (from, key, to) => {
    expect(toggleSort(from, key)).toEqual(to);
  });
});

describe("selection", () => {
  test("ticks keep the order they were added in", () => {
    let s: number[] = [];
    for (const id of [3, 1, 2, 1]) s = toggleSelected(s, id);
    expect(s).toEqual([3, 2]);
  });

  test.each<[number[] | null, number, number[], boolean]>([
    [[], 0, [], false],
    [null, 2, [1, 2], false], // the list's ids are not known
    [[1, 2], 2, [2, 1], true],
    [[1, 2], 2, [1, 3], false],
    [[1], 1, [3, 1], true], // ids ticked beyond the list do not matter
    [[1, 2], 3, [1, 2, 3], false], // ids of an older answer
  ])("list %j of %i with %j ticked: all ticked %s", (ids, total, selection, expected) => {
    expect(allTicked(ids, total, new Set(selection))).toBe(expected);
  });

  test.each<[number[], boolean, string]>([
    [[], false, "prompt"],
    [[], true, "detail"],
    [[1], false, "prompt"],
    [[1], true, "detail"],
    [[1, 2], true, "selection"],
  ])("panel with selection %j and open %s shows %s", (selection, open, view) => {
    expect(panelView(selection.length, open)).toBe(view);
  });

  test.each<[number[], { open: string | null; selection: number[] }]>([
    [[], { open: "row", selection: [] }],
    [[1], { open: "row", selection: [] }],
    [[1, 2], { open: "before", selection: [1, 2] }],
  ])("row click with %j ticked", (selection, after) => {
    expect(clickRow({ open: "before" as string | null, selection }, "row")).toEqual(after);
  });
});

describe("texts", () => {
  test.each([
    [{ lastName: "Doe", firstName: "Jane", testDate: "2024-03-15" }, "pdf", "Doe_Jane_2024-03-15.pdf"],
    [{ lastName: "Doe", firstName: "Jane", testDate: "3/15/2024" }, "pdf", "Doe_Jane_3-15-2024.pdf"],
    [{ lastName: "Doe", firstName: "Jane", testDate: "3/15/2024" }, "csv", "Doe_Jane_3-15-2024.csv"],
    [{ lastName: "A/B", firstName: "Jane", testDate: "" }, "xlsx", "A-B_Jane_.xlsx"],
  ])("file name of %j as %s", (r, ext, name) => {
    expect(recordFileName(r, ext)).toBe(name);
  });

  test.each([
    [0, 0, "0 records found"],
    [1, 0, "1 records found"],
    [5, 2, "5 records found (2 selected)"],
  ])("found line %i / %i", (n, k, line) => {
    expect(foundLine(n, k)).toBe(line);
  });

  test.each<[number, number | undefined, boolean, number, string]>([
    [100_000, 100_000, false, 0, "Showing all 100,000 records"],
    [60, undefined, true, 0, "Showing all 60 records"],
    [1_234, 100_000, true, 0, "Showing 1,234 of 100,000 records"],
    [1_234, 100_000, true, 12, "Showing 1,234 of 100,000 records, 12 of them with a test date that cannot be read (never hidden by the date range)"],
  ])("foot line for %i of %s, filtering %s, %i undated", (found, stored, filtering, undated, line) => {
    expect(footLine(found, stored, filtering, undated)).toBe(line);
  });

  test("chips", () => {
    const chips = statChips({ totalRecords: 12345, passRate: 87.5, passedTests: 10802, failedTests: 1543, uniqueCompanies: 1234, uniqueRespirators: 7 });
    expect(chips.map((c) => `${c.label}: ${c.value}`)).toEqual([
      "Total: 12,345",
      "Pass Rate: 87.5%",
      "Passed: 10,802",
      "Failed: 1,543",
      "Companies: 1234",
      "Respirators: 7",
    ]);
    expect(statChips({ totalRecords: 0, passRate: 100, passedTests: 0, failedTests: 0, uniqueCompanies: 0, uniqueRespirators: 0 })[1].value).toBe("100%");
  });
});

describe("the window of rows in view", () => {
  // rows of 10 px, a viewport of 100 px, no overscan unless given
  test.each<[number, number, number, { height: number; first: number; last: number; offset: number }]>([
    [0, 0, 0, { height: 0, first: 0, last: -1, offset: 0 }],
    [5, 0, 0, { height: 50, first: 0, last: 4, offset: 0 }],
    [100, 0, 0, { height: 1000, first: 0, last: 10, offset: 0 }],
    [100, 255, 0, { height: 1000, first: 25, last: 36, offset: 0 }],
    [100, 255, 2, { height: 1000, first: 23, last: 38, offset: 0 }],
    [100, 5000, 0, { height: 1000, first: 90, last: 99, offset: 0 }], // past the end: the last rows
  ])("%i rows at %i, overscan %i", (count, top, overscan, expected) => {
    expect(rowWindow(count, 10, top, 100, overscan)).toEqual(expected);
  });

  test("a list taller than the limit maps its scroll range onto every row", () => {
    const max = 1000;
    const count = 1_000_000;
    const top = rowWindow(count, 10, 0, 100, 0, max);
    expect([top.height, top.first, top.last, top.offset]).toEqual([max, 0, 10, 0]);
    const end = rowWindow(count, 10, max - 100, 100, 0, max);
    expect(end.last).toBe(count - 1);
    // The last row's bottom edge is the viewport's bottom edge.
    expect(end.offset + (count - 1) * 10 + 10 - (max - 100)).toBeCloseTo(100);
    const mid = rowWindow(count, 10, (max - 100) / 2, 100, 0, max);
    expect(mid.first).toBe(Math.floor(((count * 10 - 100) / 2) / 10));
    // The row at the top edge stands at the top edge.
    expect(mid.offset + mid.first * 10 - (max - 100) / 2).toBeLessThanOrEqual(0);
    expect(mid.offset + (mid.first + 1) * 10 - (max - 100) / 2).toBeGreaterThan(0);
  });

  test.each([
    [0, 100, 1000],
    [40, 100, 1000],
    [99, 100, 1000],
    [500_000, 1_000_000, 1000],
    [999_999, 1_000_000, 1000],
  ])("scrolling to row %i of %i shows it at the top (or the list's end)", (index, count, max) => {
    const top = scrollTopFor(index, count, 10, 100, max);
    const w = rowWindow(count, 10, top, 100, 0, max);
    const shownFirst = Math.min(index, count - 10);
    expect(w.first).toBe(shownFirst);
  });
});

describe("a tick-all's selection by its query", () => {
  const origin = { query: { company: "Acme", sortKey: "lastName", sortDirection: "asc", locale: "en-US" } as const, removed: [], added: [] };
  test("its list is the query's filters in the list order, with the changes since", () => {
    expect(selectionQuery([1, 2, 3], null)).toEqual({ ids: [1, 2, 3] });
    expect(selectionQuery([1, 2, 3], origin)).toEqual({ company: "Acme" });
    let o = toggleOrigin(origin, 2, true); // unticked
    o = toggleOrigin(o, 9, false); // ticked, not of the query
    expect(selectionQuery([1, 3, 9], o)).toEqual({ company: "Acme", exceptIds: [2], alsoIds: [9] });
    o = toggleOrigin(toggleOrigin(o, 2, false), 9, true); // both back as they were
    expect(selectionQuery([1, 3, 2], o)).toEqual({ company: "Acme" });
  });
});

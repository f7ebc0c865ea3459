import { describe, expect, test } from "vitest";

import {
  INITIAL_FILTERS,
  INITIAL_SORT,
  allVisibleTicked,
  clickRow,
  companyChoices,
  dateKey,
  filterRecords,
  filtersActive,
  foundLine,
  limitNote,
  panelView,
  recordFileName,
  selectedRecords,
  sortRecords,
  statChips,
  tickAll,
  toggleSelected,
  toggleSort,
  type Filters,
  type ListRecord,
  type SortOrder,
} from "./records";

let nextId = 1;
function rec(over: Partial<ListRecord>): ListRecord {
  const dbId = nextId++;
  return {
    id: `ID${dbId}`,
    firstName: "",
    lastName: "",
    company: "",
    location: "",
    testDate: "",
    respirator: "",
    manufacturer: "",
    overallPass: true,
    dbId,
    ...over,
  };
}

const jane = rec({ id: "A100", firstName: "Jane", lastName: "Doe", company: "Acme", respirator: "N95", manufacturer: "3M", testDate: "2024-03-15" });
const john = rec({ id: "B200", firstName: "John", lastName: "Smith", company: "Jane Street", respirator: "P100", manufacturer: "Moldex", testDate: "2023-06-01", overallPass: false });
const amy = rec({ id: "C300", firstName: "Amy", lastName: "Lee", company: "acme", location: "Leeds", testDate: "3/15/2023" });
const blank = rec({ id: "D400", firstName: "Bo", lastName: "Ng", company: "", testDate: "" });
const all = [jane, john, amy, blank];

const f = (over: Partial<Filters>): Filters => ({ ...INITIAL_FILTERS, ...over });
const names = (list: ListRecord[]) => list.map((r) => r.firstName);

describe("search over the joined fields", () => {
  test.each([
    ["", ["Jane", "John", "Amy", "Bo"]],
    [" ", ["Jane", "John", "Amy", "Bo"]], // one blank lies between any two joined fields
    ["jane doe", ["Jane"]],
    ["doe jane", []],
    ["smith jane", ["John"]], // last name runs into the company
    ["JANE", ["Jane", "John"]],
    ["3m", ["Jane"]], // manufacturer
    ["p100 moldex", ["John"]], // respirator then manufacturer
    ["c300", ["Amy"]], // the person's ID number
    ["leeds", []], // location is not searched
    [" jane", ["Jane", "John"]], // not trimmed: the blank before "Jane" is in both texts
    ["jane ", ["Jane", "John"]],
    ["doe ", ["Jane"]],
  ])("%j finds %j", (search, expected) => {
    expect(names(filterRecords(all, INITIAL_FILTERS, search))).toEqual(expected);
  });

  test("the search acts through the effective search only, not the typed one", () => {
    expect(names(filterRecords(all, f({ search: "zzz" }), ""))).toEqual(["Jane", "John", "Amy", "Bo"]);
  });
});

describe("filters", () => {
  test.each<[Partial<Filters>, string[]]>([
    [{ dateFrom: "2024-01-01" }, ["Jane", "Amy"]], // "3/15/2023" sorts after "2024-..." as text
    [{ dateTo: "2023-12-31" }, ["John", "Bo"]], // the empty date lies before any bound
    [{ dateFrom: "2023-06-01", dateTo: "2024-03-15" }, ["Jane", "John"]], // both bounds inside
    [{ dateFrom: "0" }, ["Jane", "John", "Amy"]],
    [{ status: "pass" }, ["Jane", "Amy", "Bo"]],
    [{ status: "fail" }, ["John"]],
    [{ company: "Acme" }, ["Jane"]], // exact, letter case included
    [{ company: "Acm" }, []],
    [{ company: "Acme", status: "fail" }, []],
  ])("%j keeps %j", (over, expected) => {
    expect(names(filterRecords(all, f(over), ""))).toEqual(expected);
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

  test("company choices: distinct, non-empty, character-code order", () => {
    expect(companyChoices([...all, rec({ company: "Acme" }), rec({ company: "Zeta" })])).toEqual(["Acme", "Jane Street", "Zeta", "acme"]);
  });
});

describe("sorting", () => {
  const d = (testDate: string, firstName: string) => rec({ testDate, firstName });
  const dated = [d("2024-03-15", "a"), d("garbage", "b"), d("1/2/2024", "c"), d("2024-03-15", "e"), d("", "f"), d("2023-12-31", "g"), d("2/30/2024", "h")];

  test.each<[SortOrder, string[]]>([
    // unreadable dates ("garbage", "", 2/30/2024) after readable ones, in both directions, in their own order
    [{ key: "testDate", direction: "desc" }, ["a", "e", "c", "g", "b", "f", "h"]],
    [{ key: "testDate", direction: "asc" }, ["g", "c", "a", "e", "b", "f", "h"]],
  ])("%j", (order, expected) => {
    expect(names(sortRecords(dated, order))).toEqual(expected);
  });

  test.each([
    ["2024-03-15", Date.UTC(2024, 2, 15) / 86_400_000],
    ["3/15/2024", Date.UTC(2024, 2, 15) / 86_400_000],
    ["2024-3-5", Date.UTC(2024, 2, 5) / 86_400_000],
    ["2024-02-30", null],
    ["15/3/2024", null],
    ["2024-03-15 10:00", null],
    ["", null],
  ])("date key of %j", (text, key) => {
    expect(dateKey(text)).toBe(key);
  });

  const people = [
    rec({ firstName: "1", lastName: "émile", company: "b", location: "Z" }),
    rec({ firstName: "2", lastName: "Zed", company: "B", location: undefined }),
    rec({ firstName: "3", lastName: "adams", company: "a", location: "a" }),
    rec({ firstName: "4", lastName: "Emile", company: "b", location: "" }),
  ];
  test.each<[SortOrder, string[]]>([
    [{ key: "lastName", direction: "asc" }, ["3", "4", "1", "2"]], // locale order: accents and case after letters
    [{ key: "lastName", direction: "desc" }, ["2", "1", "4", "3"]],
    [{ key: "company", direction: "asc" }, ["3", "1", "4", "2"]], // equal companies keep their order
    [{ key: "company", direction: "desc" }, ["2", "1", "4", "3"]],
    [{ key: "location", direction: "asc" }, ["2", "4", "3", "1"]], // a missing location is empty text
  ])("%j", (order, expected) => {
    expect(names(sortRecords(people, order))).toEqual(expected);
  });

  test("sorting leaves its input alone", () => {
    const copy = [...people];
    sortRecords(people, { key: "lastName", direction: "asc" });
    expect(people).toEqual(copy);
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
  const [a, b, c] = [jane.dbId!, john.dbId!, amy.dbId!];

  test("ticks keep the order they were added in", () => {
    let s: number[] = [];
    for (const id of [c, a, b, a]) s = toggleSelected(s, id);
    expect(s).toEqual([c, b]);
  });

  test("tick-all takes the visible ids in visible order and drops hidden ones; untick empties", () => {
    const visible = sortRecords(filterRecords(all, f({ status: "pass" }), ""), { key: "lastName", direction: "asc" });
    expect(tickAll(visible, true)).toEqual([jane.dbId, amy.dbId, blank.dbId]);
    expect(tickAll([], true)).toEqual([]);
    expect(tickAll(visible, false)).toEqual([]);
  });

  test.each<[ListRecord[], number[], boolean]>([
    [[], [], false],
    [[], [a], false],
    [[jane, john], [b, a], true],
    [[jane, john], [a, c], false],
    [[jane], [c, a], true],
  ])("all visible ticked", (visible, selection, expected) => {
    expect(allVisibleTicked(visible, selection)).toBe(expected);
  });

  test("selected records follow records order and include hidden ones", () => {
    expect(names(selectedRecords(all, [amy.dbId!, jane.dbId!]))).toEqual(["Jane", "Amy"]);
  });

  test.each<[number[], boolean, string]>([
    [[], false, "prompt"],
    [[], true, "detail"],
    [[a], false, "prompt"],
    [[a], true, "detail"],
    [[a, b], true, "selection"],
  ])("panel with selection %j and open %s shows %s", (selection, open, view) => {
    expect(panelView(selection.length, open)).toBe(view);
  });

  test.each<[number[], { open: string | null; selection: number[] }]>([
    [[], { open: "row", selection: [] }],
    [[a], { open: "row", selection: [] }],
    [[a, b], { open: "before", selection: [a, b] }],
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
    [undefined, null],
    [9_999, null],
    [10_000, null],
    [100_000, "Showing the newest 10,000 of 100,000 records"],
  ])("limit note for total %s", (total, note) => {
    expect(limitNote(total)).toBe(note);
  });

  test.each([
    [0, 0, "0 records found"],
    [1, 0, "1 records found"],
    [5, 2, "5 records found (2 selected)"],
  ])("found line %i / %i", (n, k, line) => {
    expect(foundLine(n, k)).toBe(line);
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

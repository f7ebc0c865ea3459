import { describe, expect, it } from "vitest";

import { createSerialQueue } from "./serialQueue";
import {
  DEFAULT_PREFERENCES, SCAN_FAILURES_NAMED, countScan, csvImportMessage, readPreferences, scanMessage, scanStatus, utcDate,
  watchableFolder,
} from "./settingsKeys";

describe("readPreferences", () => {
  it.each([
    ["an empty store keeps every default", {}, {}],
    ["showAnalytics absent is on", { showDeleteButton: "true" }, { showDeleteButton: true }],
    ["showAnalytics stored empty is off", { showAnalytics: "" }, { showAnalytics: false }],
    ["empty values of the others keep their defaults",
      { showDeleteButton: "", allowDatabaseEdits: "", autoScanEnabled: "", autoScanPath: "", autoScanRecursive: "" }, {}],
    ["only exact \"true\" is on",
      { showDeleteButton: "TRUE", autoScanEnabled: "yes", autoScanRecursive: "True", allowDatabaseEdits: "true" },
      { autoScanRecursive: false, allowDatabaseEdits: true }],
    ["the folder is taken unchanged", { autoScanPath: " /data/reports " }, { autoScanPath: " /data/reports " }],
    ["other keys are ignored", { theme: "light", pdfEditor_stamps: "[]" }, {}],
  ])("%s", (_name, stored, changed) => {
    expect(readPreferences(stored as Record<string, string>)).toEqual({ ...DEFAULT_PREFERENCES, ...changed });
  });
});

describe("scanStatus", () => {
  it.each([
    [true, false, "", "Watching", "success"],
    [true, true, "/x", "Watching", "success"],
    [false, true, "/x", "Ready (not watching)", "warning"],
    [false, true, "", "No folder selected", "warning"],
    [false, false, "/x", "Disabled", "muted"],
  ])("watching %s, enabled %s, folder %j → %s", (watching, enabled, folder, text, tone) => {
    expect(scanStatus(watching, enabled, folder)).toEqual({ text, tone });
  });
});

it("counts a scan as imported, duplicates and errors", () => {
  const r = (success: boolean, is_duplicate: boolean) => ({ success, is_duplicate });
  expect(countScan([r(true, false), r(true, false), r(false, true), r(false, false)])).toEqual({
    imported: 2, duplicates: 1, errors: 1,
  });
  expect(countScan([])).toEqual({ imported: 0, duplicates: 0, errors: 0 });
});

describe("scanMessage", () => {
  const result = (path: string, success: boolean, is_duplicate: boolean, message = "") => ({
    path, success, is_duplicate, message, record_id: success ? 1 : null,
  });
  it("names each file not imported, under the scanned folder, with its reason", () => {
    const results = [
      result("/in/a.pdf", true, false),
      result("/in/b.pdf", false, true),
      result("/in/sub/c.pdf", false, false, "Failed to parse PDF data: no test date"),
      result("/in/d.pdf", false, false, "Failed to extract PDF text: damaged"),
    ];
    expect(scanMessage(results, "/in/")).toBe(
      "Scan complete!\n\nImported: 1\nDuplicates: 1\nErrors: 2\n\nNot imported:\n" +
        "sub/c.pdf: Failed to parse PDF data: no test date\nd.pdf: Failed to extract PDF text: damaged",
    );
    expect(scanMessage(results.slice(0, 2), "/in")).toBe("Scan complete!\n\nImported: 1\nDuplicates: 1\nErrors: 0");
  });
  it("counts the failures beyond those it names", () => {
    const many = Array.from({ length: SCAN_FAILURES_NAMED + 3 }, (_, i) => result(`C:\\in\\${i}.pdf`, false, false, "bad"));
    const lines = scanMessage(many, "C:\\in").split("\n");
    expect(lines).toContain("0.pdf: bad");
    expect(lines.at(-1)).toBe("...and 3 more");
    expect(lines.filter((l) => l.endsWith(": bad"))).toHaveLength(SCAN_FAILURES_NAMED);
  });
});

it("dates the export names in UTC", () => {
  // 00:30 on 16 March east of Greenwich is still 15 March in UTC.
  expect(utcDate(new Date("2024-03-16T00:30:00+02:00"))).toBe("2024-03-15");
});

describe("createSerialQueue", () => {
  it("runs tasks one after another in order, whatever their answers' timing", async () => {
    const enqueue = createSerialQueue();
    const log: string[] = [];
    const task = (name: string, ms: number, fail = false) => () =>
      new Promise<string>((resolve, reject) => {
        log.push(`start ${name}`);
        setTimeout(() => {
          log.push(`end ${name}`);
          if (fail) reject(name);
          else resolve(name);
        }, ms);
      });
    const a = enqueue(task("a", 30));
    const b = enqueue(task("b", 1, true));
    const c = enqueue(task("c", 1));
    await expect(a).resolves.toBe("a");
    await expect(b).rejects.toBe("b");
    await expect(c).resolves.toBe("c");
    expect(log).toEqual(["start a", "end a", "start b", "end b", "start c", "end c"]);
  });
});

describe("watchableFolder", () => {
  it.each([
    ["", false],
    ["   ", false],
    ["/", false],
    ["//", false],
    ["\\", false],
    ["/home", true],
    ["/data/reports/", true],
    ["relative", true],
  ])("%j → %s", (folder, expected) => expect(watchableFolder(folder)).toBe(expected));
});

describe("csvImportMessage", () => {
  const result = (success: boolean, imported: number, duplicates: number, errors: number) => ({
    success, imported, duplicates, errors, message: `Imported ${imported} records, ${duplicates} duplicates skipped, ${errors} errors`,
  });
  it.each([
    ["a clean import", result(true, 5, 2, 0), "Successfully imported 5 records.\n2 duplicates skipped."],
    ["some rows skipped for errors", result(false, 5, 0, 2), "Successfully imported 5 records.\n0 duplicates skipped.\n2 rows skipped for errors."],
    ["only duplicates and one bad row", result(false, 0, 3, 1), "Successfully imported 0 records.\n3 duplicates skipped.\n1 row skipped for errors."],
    ["nothing stored", result(false, 0, 0, 4), "Import failed: Imported 0 records, 0 duplicates skipped, 4 errors"],
  ])("%s", (_name, r, expected) => expect(csvImportMessage(r)).toBe(expected));
});

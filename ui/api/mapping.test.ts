import { describe, expect, it } from "vitest";

import { mapRecord, mapStatistics } from "./mapping";
import { FIT_TEST_FIELDS, type FitTestRecord, type Statistics } from "./types";

function record(fields: Partial<FitTestRecord> = {}): FitTestRecord {
  const base = {
    id: 41, created_at: "2026-01-02 03:04:05", sync_id: "s-1", updated_at: null, deleted_at: null, is_synced: 1,
  } as FitTestRecord;
  for (const f of FIT_TEST_FIELDS) (base as Record<string, unknown>)[f] = "";
  return { ...base, ...fields };
}

describe("mapRecord", () => {
  it("maps every field under its front-end name, in order", () => {
    const r = record({
      id_number: "ID-7", first_name: "Ana", last_name: "Lind", company: "Acme", location: "Hall 2",
      test_date: "2026-03-04", test_time: "09:15", due_date: "2027-03-04", fit_test_operator: "Op",
      respirator: "3M 6200", manufacturer: "3M", model: "6200", mask_style: "Half", mask_size: "M",
      approval: "TC-84A", protocol: "OSHA", pass_level: "100", overall_fit_factor: "250", overall_pass: "PASS",
      glasses: "No", head_wear: "None", filter: "P100", mask: "6200", portacount_sn: "SN1", n95_companion: "No",
      efficiency_99_percent: "Yes", note: " keep  spaces ",
    });
    const ui = mapRecord(r);
    expect(Object.keys(ui)).toEqual([
      "id", "firstName", "lastName", "company", "location", "testDate", "testTime", "dueDate", "fitTestOperator",
      "respirator", "manufacturer", "model", "style", "size", "approvalNumber", "protocol", "passLevel",
      "overallFitFactor", "overallPass", "glasses", "headWear", "filter", "mask", "portacountSn", "n95Companion",
      "efficiency99Percent", "exercises", "notes", "dbId",
    ]);
    expect(ui).toMatchObject({
      id: "ID-7", firstName: "Ana", lastName: "Lind", company: "Acme", location: "Hall 2", testDate: "2026-03-04",
      testTime: "09:15", dueDate: "2027-03-04", fitTestOperator: "Op", respirator: "3M 6200", manufacturer: "3M",
      model: "6200", style: "Half", size: "M", approvalNumber: "TC-84A", protocol: "OSHA", passLevel: 100,
      overallFitFactor: 250, overallPass: true, glasses: "No", headWear: "None", filter: "P100", mask: "6200",
      portacountSn: "SN1", n95Companion: "No", efficiency99Percent: "Yes", notes: " keep  spaces ", dbId: 41,
    });
    for (const gone of ["created_at", "sync_id", "updated_at", "deleted_at", "is_synced"]) expect(ui).not.toHaveProperty(gone);
  });

  it("builds the seven exercises in protocol order with their own names", () => {
    const prefixes = [
      "normal_breathing_1", "deep_breathing", "head_side_to_side", "head_up_and_down", "talk_out_loud",
      "bending_over", "normal_breathing_2",
    ];
    const fields: Record<string, string> = {};
    prefixes.forEach((p, i) => {
      fields[`${p}_duration`] = String(60 + i);
      fields[`${p}_fit_factor`] = String(100 * (i + 1));
      fields[`${p}_pass`] = i === 3 ? "N" : "Y";
    });
    expect(mapRecord(record(fields as Partial<FitTestRecord>)).exercises).toEqual([
      { name: "Normal Breathing", duration: 60, fitFactor: 100, pass: true, tested: true },
      { name: "Deep Breathing", duration: 61, fitFactor: 200, pass: true, tested: true },
      { name: "Head Side to Side", duration: 62, fitFactor: 300, pass: true, tested: true },
      { name: "Head Up and Down", duration: 63, fitFactor: 400, pass: false, tested: true },
      { name: "Talking", duration: 64, fitFactor: 500, pass: true, tested: true },
      { name: "Bending Over", duration: 65, fitFactor: 600, pass: true, tested: true },
      { name: "Normal Breathing", duration: 66, fitFactor: 700, pass: true, tested: true },
    ]);
  });

  it.each<[string, Partial<FitTestRecord>, boolean]>([
    ["all three fields empty", {}, false],
    ["only blanks", { talk_out_loud_duration: " ", talk_out_loud_fit_factor: "\t", talk_out_loud_pass: "" }, false],
    ["a fit factor of 0", { talk_out_loud_fit_factor: "0" }, true],
    ["only a pass mark", { talk_out_loud_pass: "N" }, true],
    ["only a duration", { talk_out_loud_duration: "60" }, true],
  ])("counts an exercise with %s as tested: %s", (_name, fields, tested) => {
    const x = mapRecord(record(fields)).exercises[4];
    expect(x.tested).toBe(tested);
    expect(x.fitFactor).toBe(0);
  });

  it.each([
    ["", 100, 0],
    ["0", 100, 0],
    ["95", 95, 95],
    ["200+", 200, 200],
    [">200", 100, 0],
    ["12.9", 12, 12],
    [" 85", 85, 85],
    ["\t+7x", 7, 7],
    ["-5", -5, -5],
    ["0x1A", 26, 26],
    ["0Xff", 255, 255],
    ["0x", 100, 0],
    ["abc", 100, 0],
  ])("reads %j as pass level %d and fit factor %d", (text, passLevel, fitFactor) => {
    const ui = mapRecord(record({ pass_level: text, overall_fit_factor: text, deep_breathing_duration: text }));
    expect(ui.passLevel).toBe(passLevel);
    expect(ui.overallFitFactor).toBe(fitFactor);
    expect(ui.exercises[1].duration).toBe(fitFactor);
  });

  it.each([
    ["Y", true],
    ["y", true],
    ["PASS", true],
    ["pass", true],
    ["Pass", true],
    ["YES", false],
    [" Y", false],
    ["PASS ", false],
    ["N", false],
    ["FAIL", false],
    ["", false],
  ])("takes the pass flag %j as %s", (flag, pass) => {
    const ui = mapRecord(record({ overall_pass: flag, bending_over_pass: flag }));
    expect(ui.overallPass).toBe(pass);
    expect(ui.exercises[5].pass).toBe(pass);
  });

  it("keeps the identity number as id and a missing row id as null dbId", () => {
    const ui = mapRecord(record({ id: null, id_number: "00123" }));
    expect(ui.id).toBe("00123");
    expect(ui.dbId).toBeNull();
  });
});

describe("mapStatistics", () => {
  it.each<[string, Statistics]>([
    [
      "a filled store",
      {
        total_records: 12, pass_rate: 83.3, passed_tests: 10, failed_tests: 2, unique_companies: 3,
        unique_respirators: 4, date_range: "2025-01-02 - 2026-02-03",
        top_companies: [["Acme", 7], ["Beta", 5]], top_respirators: [["3M 6200", 9]],
      },
    ],
    [
      "an empty store",
      {
        total_records: 0, pass_rate: 0, passed_tests: 0, failed_tests: 0, unique_companies: 0,
        unique_respirators: 0, date_range: null, top_companies: [], top_respirators: [],
      },
    ],
  ])("copies %s field by field", (_name, s) => {
    const ui = mapStatistics(s);
    expect(ui).toEqual({
      totalRecords: s.total_records, passRate: s.pass_rate, passedTests: s.passed_tests,
      failedTests: s.failed_tests, uniqueCompanies: s.unique_companies, uniqueRespirators: s.unique_respirators,
      dateRange: s.date_range, topCompanies: s.top_companies, topRespirators: s.top_respirators,
    });
    expect(Object.keys(ui)).toEqual([
      "totalRecords", "passRate", "passedTests", "failedTests", "uniqueCompanies", "uniqueRespirators",
      "dateRange", "topCompanies", "topRespirators",
    ]);
  });
});

import { describe, expect, it } from "vitest";

import {
  exercisePoints,
  failurePoints,
  failureRampPercent,
  fitFactorColor,
  formatMonthLabel,
  passRateBand,
  passRateTrendPoints,
  rankingColor,
  respiratorColor,
  respiratorPerformancePoints,
  respiratorUsagePoints,
  ringLabel,
  shorten,
  testsOverTimePoints,
  topCompanyPoints,
  topOperatorPoints,
} from "./chartPoints";

describe("label shortening", () => {
  it.each([
    ["A".repeat(20), 20, "A".repeat(20)],
    ["B".repeat(21), 20, "B".repeat(17) + "..."],
    ["Normal Breathing 1", 15, "Normal Breat..."],
    ["Normal Breathing 2", 15, "Normal Breat..."],
    ["Head Side to Side", 15, "Head Side to..."],
    ["Head Up and Down", 15, "Head Up and ..."],
    ["Deep Breathing", 15, "Deep Breathing"],
    ["Talk Out Loud", 15, "Talk Out Loud"],
    ["Bending Over", 15, "Bending Over"],
    ["C".repeat(25), 25, "C".repeat(25)],
    ["D".repeat(26), 25, "D".repeat(22) + "..."],
    ["", 20, ""],
  ])("%s at %i", (text, max, shown) => {
    expect(shorten(text, max)).toBe(shown);
    expect(shorten(text, max).length).toBeLessThanOrEqual(max);
  });

  it("keeps the whole name beside the shortened one, and an empty name for a missing one", () => {
    const long = "Respirators International Ltd";
    expect(topCompanyPoints([[long, 4]])).toEqual([{ name: "Respirators Inter...", fullName: long, tests: 4 }]);
    expect(topOperatorPoints([{ operator: null as unknown as string, test_count: 2 }])).toEqual([
      { name: "", fullName: "", tests: 2 },
    ]);
    expect(respiratorUsagePoints([[long, 9]])[0]).toEqual({ name: "Respirators Internatio...", fullName: long, value: 9 });
    expect(respiratorPerformancePoints([{ respirator: long, total: 8, passed: 6, pass_rate: 75 }])[0]).toEqual({
      name: "Respirators Inter...",
      fullName: long,
      passRate: 75,
      total: 8,
      passed: 6,
    });
  });

  it("never shortens exercise names in the pass-rate chart, and derives the failed count", () => {
    expect(exercisePoints([{ exercise: "Normal Breathing 1", total: 10, passed: 7, rate: 70 }])).toEqual([
      { name: "Normal Breathing 1", passed: 7, failed: 3, rate: 70, total: 10 },
    ]);
  });

  it("gives two failure bars with the same short label their own full names, and 0 for a missing percentage", () => {
    const points = failurePoints([
      { exercise: "Normal Breathing 1", failure_count: 3, percentage: 60 },
      { exercise: "Normal Breathing 2", failure_count: 1, percentage: undefined as unknown as number },
    ]);
    expect(points.map((p) => [p.name, p.fullName, p.percentage])).toEqual([
      ["Normal Breat...", "Normal Breathing 1", 60],
      ["Normal Breat...", "Normal Breathing 2", 0],
    ]);
  });
});

describe("month labels", () => {
  it.each([
    ["2025-03", "Mar 25"],
    ["2024-12", "Dec 24"],
    ["2024-01", "Jan 24"],
    ["1999-09", "Sep 99"],
    // Keys that name no calendar month are shown as sent.
    ["2024-25", "2024-25"],
    ["2024-00", "2024-00"],
    ["3/24-07", "3/24-07"],
    ["", ""],
  ])("%s reads %s", (month, label) => {
    expect(formatMonthLabel(month)).toBe(label);
  });

  it("keeps the calendar months in the order received and puts the other keys after them", () => {
    const tests = testsOverTimePoints([
      { month: "1/24-07", count: 1 },
      { month: "2024-05", count: 2 },
      { month: "2024-25", count: 3 },
      { month: "2024-06", count: 4 },
      { month: "3/24-07", count: 5 },
    ]);
    expect(tests).toEqual([
      { month: "May 24", tests: 2 },
      { month: "Jun 24", tests: 4 },
      { month: "1/24-07", tests: 1 },
      { month: "2024-25", tests: 3 },
      { month: "3/24-07", tests: 5 },
    ]);
    const rates = passRateTrendPoints([
      { month: "3/24-07", rate: 50, passed: 1, failed: 1 },
      { month: "2025-03", rate: 87.5, passed: 7, failed: 1 },
    ]);
    expect(rates).toEqual([
      { month: "Mar 25", rate: 87.5 },
      { month: "3/24-07", rate: 50 },
    ]);
  });
});

describe("colours", () => {
  it.each([
    [7, [100, 91, 83, 74, 66, 57, 49]],
    [1, [100]],
    [2, [100, 70]],
    // 60 · 2 / 16 = 7.5: the half rounds up to 93.
    [16, [100, 96, 93]],
  ])("failure ramp of %i bars", (n, strengths) => {
    expect(strengths.map((_, i) => failureRampPercent(i, n))).toEqual(strengths);
  });

  it.each([
    [100, "success"],
    [90, "success"],
    [89.9, "warning"],
    [70, "warning"],
    [69.9, "destructive"],
    [0, "destructive"],
  ])("a pass rate of %d is in the %s band", (rate, band) => {
    expect(passRateBand(rate)).toBe(band);
  });

  it("gives the 0-99 bucket the destructive colour and every other bucket the first chart colour", () => {
    expect(fitFactorColor("0-99")).toBe("var(--color-destructive-text)");
    for (const range of ["100-199", "200-499", "2000+"]) expect(fitFactorColor(range)).toBe("var(--color-chart-1)");
  });

  it("cycles the ranking palette at ten and the respirator palette at ten", () => {
    expect([0, 5, 6, 9, 10].map(rankingColor)).toEqual(
      ["chart-1", "chart-6", "chart-1", "chart-4", "chart-1"].map((t) => `var(--color-${t})`),
    );
    expect(respiratorColor(0)).toBe("#3b82f6");
    expect(respiratorColor(11)).toBe("#10b981");
  });
});

describe("ring labels", () => {
  it.each([
    [0.05, null],
    [0.051, "5%"],
    [0.5, "50%"],
    [0.125, "13%"],
    [1, "100%"],
    [0, null],
  ])("a share of %d reads %s", (share, label) => {
    expect(ringLabel(share)).toBe(label);
  });

  it("leaves a slice of exactly one twentieth unlabelled, as the library computes it", () => {
    expect(ringLabel(5 / 100)).toBeNull();
    expect(ringLabel(1 / 20)).toBeNull();
  });
});

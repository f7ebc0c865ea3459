// The front end's own forms of the core's records and statistics.
import type { FitTestRecord, NameCount, Statistics } from "./types";

export interface UiExercise {
  name: string;
  duration: number;
  fitFactor: number;
  pass: boolean;
  /** False when the record holds nothing for the exercise (its duration, fit factor and pass are all empty). */
  tested: boolean;
}

export interface UiRecord {
  id: string; // the person's identity number, not the row id
  firstName: string;
  lastName: string;
  company: string;
  location: string;
  testDate: string;
  testTime: string;
  dueDate: string;
  fitTestOperator: string;
  respirator: string;
  manufacturer: string;
  model: string;
  style: string;
  size: string;
  approvalNumber: string;
  protocol: string;
  passLevel: number;
  overallFitFactor: number;
  overallPass: boolean;
  glasses: string;
  headWear: string;
  filter: string;
  mask: string;
  portacountSn: string;
  n95Companion: string;
  efficiency99Percent: string;
  exercises: UiExercise[];
  notes: string;
  dbId: number | null; // the row id
}

export interface UiStatistics {
  totalRecords: number;
  passRate: number;
  passedTests: number;
  failedTests: number;
  uniqueCompanies: number;
  uniqueRespirators: number;
  dateRange: string | null;
  topCompanies: NameCount[];
  topRespirators: NameCount[];
}

/** Exercise display names with the core's column prefixes, in protocol order. */
const EXERCISES: [name: string, prefix: string][] = [
  ["Normal Breathing", "normal_breathing_1"],
  ["Deep Breathing", "deep_breathing"],
  ["Head Side to Side", "head_side_to_side"],
  ["Head Up and Down", "head_up_and_down"],
  ["Talking", "talk_out_loud"],
  ["Bending Over", "bending_over"],
  ["Normal Breathing", "normal_breathing_2"],
];

/**
 * Reads the whole number at the start of a text (after blanks, an optional sign, decimal or 0x-hexadecimal
 * digits, the rest ignored). No digits, or the number 0, give `fallback`: "200+" → 200, ">200" → fallback.
 */
export function wholeNumber(text: string, fallback: number): number {
  const m = /^\s*([+-]?)(?:0[xX]([0-9a-fA-F]+)|(\d+))/.exec(text ?? "");
  if (!m) return fallback;
  const magnitude = m[2] !== undefined ? parseInt(m[2], 16) : parseInt(m[3], 10);
  const value = m[1] === "-" ? -magnitude : magnitude;
  return value === 0 ? fallback : value;
}

/** A pass flag counts as a pass when its upper-case form is exactly "Y" or "PASS" (not trimmed; "YES" is no pass). */
export function isPass(flag: string): boolean {
  const upper = flag.toUpperCase();
  return upper === "Y" || upper === "PASS";
}

export function mapRecord(r: FitTestRecord): UiRecord {
  const field = (key: string) => (r as unknown as Record<string, string>)[key];
  return {
    id: r.id_number,
    firstName: r.first_name,
    lastName: r.last_name,
    company: r.company,
    location: r.location,
    testDate: r.test_date,
    testTime: r.test_time,
    dueDate: r.due_date,
    fitTestOperator: r.fit_test_operator,
    respirator: r.respirator,
    manufacturer: r.manufacturer,
    model: r.model,
    style: r.mask_style,
    size: r.mask_size,
    approvalNumber: r.approval,
    protocol: r.protocol,
    passLevel: wholeNumber(r.pass_level, 100),
    overallFitFactor: wholeNumber(r.overall_fit_factor, 0),
    overallPass: isPass(r.overall_pass),
    glasses: r.glasses,
    headWear: r.head_wear,
    filter: r.filter,
    mask: r.mask,
    portacountSn: r.portacount_sn,
    n95Companion: r.n95_companion,
    efficiency99Percent: r.efficiency_99_percent,
    exercises: EXERCISES.map(([name, prefix]) => {
      const duration = field(`${prefix}_duration`);
      const fitFactor = field(`${prefix}_fit_factor`);
      const pass = field(`${prefix}_pass`);
      return {
        name,
        duration: wholeNumber(duration, 0),
        fitFactor: wholeNumber(fitFactor, 0),
        pass: isPass(pass),
        tested: [duration, fitFactor, pass].some((v) => (v ?? "").trim() !== ""),
      };
    }),
    notes: r.note,
    dbId: r.id ?? null,
  };
}

export function mapStatistics(s: Statistics): UiStatistics {
  return {
    totalRecords: s.total_records,
    passRate: s.pass_rate,
    passedTests: s.passed_tests,
    failedTests: s.failed_tests,
    uniqueCompanies: s.unique_companies,
    uniqueRespirators: s.unique_respirators,
    dateRange: s.date_range,
    topCompanies: s.top_companies,
    topRespirators: s.top_respirators,
  };
}

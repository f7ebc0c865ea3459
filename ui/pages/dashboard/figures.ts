// How the Dashboard writes its figures.
import type { UiStatistics } from "../../api/mapping";

const grouping = new Intl.NumberFormat();

/** A record count in the locale's number form, with its digit grouping. */
export const grouped = (n: number) => grouping.format(n);

/** The pass rate as the core rounded it, with no decimals of its own. */
export const percent = (rate: number) => `${rate}%`;

/** What the figures show when the statistics cannot be read. */
export const ZERO_STATISTICS: UiStatistics = {
  totalRecords: 0,
  passRate: 0,
  passedTests: 0,
  failedTests: 0,
  uniqueCompanies: 0,
  uniqueRespirators: 0,
  dateRange: null,
  topCompanies: [],
  topRespirators: [],
};

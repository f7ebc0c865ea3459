// The get_analytics answer, as the core sends it.
export interface MonthlyStats {
  month: string;
  count: number;
}
export interface MonthlyPassRate {
  month: string;
  rate: number;
  passed: number;
  failed: number;
}
/** [name, count] */
export type NameCount = [string, number];
export interface ExerciseStats {
  exercise: string;
  total: number;
  passed: number;
  rate: number;
}
export interface OperatorStats {
  operator: string;
  test_count: number;
}
export interface DueDateEntry {
  date: string;
  count: number;
}
export interface DueDateRecord {
  id: number;
  first_name: string;
  last_name: string;
  company: string;
  due_date: string;
}
export interface FitFactorBucket {
  range: string;
  count: number;
}
export interface FailureBreakdown {
  exercise: string;
  failure_count: number;
  percentage: number;
}
export interface RespiratorPerformance {
  respirator: string;
  total: number;
  passed: number;
  pass_rate: number;
}
export interface AnalyticsData {
  tests_by_month: MonthlyStats[];
  pass_rate_by_month: MonthlyPassRate[];
  top_companies: NameCount[];
  top_respirators: NameCount[];
  exercise_stats: ExerciseStats[];
  operator_stats: OperatorStats[];
  due_dates: DueDateEntry[];
  due_date_records: DueDateRecord[];
  fit_factor_distribution: FitFactorBucket[];
  failure_breakdown: FailureBreakdown[];
  respirator_performance: RespiratorPerformance[];
}

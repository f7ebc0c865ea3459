#pragma once
// Dashboard statistics and analytics value types, with their JSON forms.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velnor::database::models {

using NameCount = std::pair<std::string, std::int64_t>;

struct Statistics {
    std::int64_t total_records = 0;
    double pass_rate = 0;
    std::int64_t passed_tests = 0;
    std::int64_t failed_tests = 0;
    std::int64_t unique_companies = 0;
    std::int64_t unique_respirators = 0;
    std::optional<std::string> date_range;
    std::vector<NameCount> top_companies;
    std::vector<NameCount> top_respirators;
};

struct MonthlyStats {
    std::string month;
    std::int64_t count = 0;
};

struct MonthlyPassRate {
    std::string month;
    double rate = 0;
    std::int64_t passed = 0;
    std::int64_t failed = 0;
};

struct ExerciseStats {
    std::string exercise;
    std::int64_t total = 0;
    std::int64_t passed = 0;
    double rate = 0;
};

struct OperatorStats {
    std::string operator_;  // JSON key "operator"
    std::int64_t test_count = 0;
};

struct DueDateEntry {
    std::string date;
    std::int64_t count = 0;
};

struct DueDateRecord {
    std::int64_t id = 0;
    std::string first_name;
    std::string last_name;
    std::string company;
    std::string due_date;
};

struct FitFactorBucket {
    std::string range;
    std::int64_t count = 0;
};

struct FailureBreakdown {
    std::string exercise;
    std::int64_t failure_count = 0;
    double percentage = 0;
};

struct RespiratorPerformance {
    std::string respirator;
    std::int64_t total = 0;
    std::int64_t passed = 0;
    double pass_rate = 0;
};

// The due-date records by their status on one day; `undated` ones read as no day.
struct DueDateSummary {
    std::int64_t total = 0;
    std::int64_t overdue = 0;   // due before the day
    std::int64_t due_soon = 0;  // due on the day or within the 7 after it
    std::int64_t upcoming = 0;
    std::int64_t undated = 0;
};

struct AnalyticsData {
    std::vector<MonthlyStats> tests_by_month;
    std::vector<MonthlyPassRate> pass_rate_by_month;
    std::vector<NameCount> top_companies;
    std::vector<NameCount> top_respirators;
    std::vector<ExerciseStats> exercise_stats;
    std::vector<OperatorStats> operator_stats;
    std::vector<DueDateEntry> due_dates;
    std::vector<DueDateRecord> due_date_records;
    std::vector<FitFactorBucket> fit_factor_distribution;
    std::vector<FailureBreakdown> failure_breakdown;
    std::vector<RespiratorPerformance> respirator_performance;
    // Only in the overview's form of the answer; written last when present.
    std::optional<DueDateSummary> due_date_summary;
};

// Percentage of part in whole, one decimal: (part / whole * 100 * 10) rounded half away from zero, / 10;
// 0 when whole is below 1.
double rounded_rate(double part, double whole);

std::string to_json(const Statistics& s);
std::string to_json(const AnalyticsData& a);

}  // namespace velnor::database::models

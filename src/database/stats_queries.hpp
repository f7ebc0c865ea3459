#pragma once
// Dashboard statistics and analytics, computed in SQL over the stored text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.hpp"
#include "database/stats_models.hpp"

namespace velnor::database::queries {

// Registers the SQL functions the statements below use (ungroup_digits: "1,250" reads as 1250); run
// once on every connection that opens the store.
Result<void> register_stats_functions(Connection& conn);

Result<models::Statistics> get_statistics(Connection& conn);

// The WHERE-clause suffix of every windowed statement: live records, and with days = n those whose
// normalised test date is not earlier than today minus n days.
std::string analytics_filter_clause(std::optional<std::int32_t> days);

Result<models::AnalyticsData> get_analytics(Connection& conn, std::optional<std::int32_t> days);

// Never fail: a statement failure counts as zero.
std::vector<models::ExerciseStats> get_exercise_stats(Connection& conn, std::string_view filter);
std::vector<models::FailureBreakdown> get_failure_breakdown(Connection& conn, std::string_view filter);

Result<std::vector<models::OperatorStats>> get_operator_stats(Connection& conn, std::string_view filter);
Result<std::vector<models::RespiratorPerformance>> get_respirator_performance(Connection& conn, std::string_view filter);
Result<std::vector<models::FitFactorBucket>> get_fit_factor_distribution(Connection& conn, std::string_view filter);
// The due-date lists cover every live record, whatever the window.
Result<std::vector<models::DueDateEntry>> get_due_dates(Connection& conn);
Result<std::vector<models::DueDateRecord>> get_due_date_records(Connection& conn);

}  // namespace velnor::database::queries

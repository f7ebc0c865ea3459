#pragma once
// The statistics and analytics computed by one SQL statement per figure, as reference answers.
#include <cstdint>
#include <optional>
#include <string>

#include "database/sqlite.hpp"
#include "database/stats_models.hpp"

namespace velnor::testing::stats_reference {

// The WHERE-clause suffix of the windowed statements: live records, and with days = n those whose normalised
// test date is not earlier than today minus n days.
std::string analytics_filter_clause(std::optional<std::int32_t> days);

Result<database::models::Statistics> get_statistics(database::Connection& conn);
Result<database::models::AnalyticsData> get_analytics(database::Connection& conn, std::optional<std::int32_t> days);

}  // namespace velnor::testing::stats_reference

#pragma once
// Dashboard statistics and analytics over the stored text.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "database/sqlite.hpp"
#include "database/stats_models.hpp"

namespace velnor::database::queries {

// Registers the SQL functions the statistics use (ungroup_digits: "1,250" reads as 1250); run once on
// every connection that opens the store.
Result<void> register_stats_functions(Connection& conn);

// Live records only. Reads the grouped columns through their indexes: five statements at most.
Result<models::Statistics> get_statistics(Connection& conn);
// The same, its statements spread over the views, which must all see the store as it stood at one moment.
Result<models::Statistics> get_statistics_side_by_side(std::span<Connection* const> views);

// One pass over the live records computes every figure. With days = n only tests whose normalised test
// date is not earlier than today minus n days count, except in the two due-date lists, which hold the due
// dates of current tests only (due_dates.hpp). Without `due_dates` the two lists are left empty; without
// `figures` only the two lists are made, and the figures are those of no test. Of the due-date records, at most
// `due_record_rows` whose due date reads as a day (due_day) and as many whose does not are listed, each in
// the list's order; the due dates still count every one.
Result<models::AnalyticsData> get_analytics(Connection& conn, std::optional<std::int32_t> days, bool due_dates = true,
                                            bool figures = true, std::size_t due_record_rows = SIZE_MAX);
// The same, the live records cut by id into one run for each view and the runs read side by side. The views
// must all see the store as it stood at one moment, until this answers: with few due-date records asked for,
// the names and company of those listed are read again from the first view after the scan.
Result<models::AnalyticsData> get_analytics_side_by_side(std::span<Connection* const> views, std::optional<std::int32_t> days,
                                                         bool due_dates, bool figures, std::size_t due_record_rows = SIZE_MAX);
// The figures of several windows in that one pass: an answer for each of `days` (at most eight; none: all time),
// the due-date lists, when asked for, in the first. Without any window, one answer with the figures of no test.
Result<std::vector<models::AnalyticsData>> get_analytics_of_windows(std::span<Connection* const> views,
                                                                    std::span<const std::optional<std::int32_t>> days,
                                                                    bool due_dates, std::size_t due_record_rows = SIZE_MAX);

}  // namespace velnor::database::queries

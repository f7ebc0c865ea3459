#pragma once
// The schema of the record database: table fit_tests with its indexes and the two column-probe
// migrations, and the two key/value tables.
#include <cstdint>
#include <functional>

#include "database/sqlite.hpp"

namespace velnor::database::schema {

// How far an upgrade of a stored table has come, in units of work (about one per row and step).
struct UpgradeProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
using UpgradeSink = std::function<void(const UpgradeProgress&)>;

// Creates table fit_tests and its six base indexes, then brings an older table up to date: migration 1
// adds fit_test_operator, migration 2 the four synchronisation columns and their indexes, migration 3 the
// list-order and live-record indexes and the search index (filled from the stored rows), then renews the
// planner statistics. Each migration runs in one transaction, so an interrupted one leaves the file as it was.
// The work of the migrations on stored rows is reported to `progress`, from 0 to its total.
Result<void> create_schema(Connection& conn, const UpgradeSink& progress = {});

// The condition of index idx_live_irregular (migration 3): the live rows whose test date is not a calendar day
// written YYYY-MM-DD (year 1000 or later), or whose created_at is neither NULL nor plain ASCII text. While the
// index is empty, the record list's test-date order and its counts can be read from indexes alone.
#define VELNOR_IRREGULAR_LIVE_ROW                                                                                 \
    "deleted_at IS NULL AND NOT (typeof(test_date) = 'text' AND "                                                 \
    "test_date GLOB '[1-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND date(test_date, '+0 days') IS test_date AND " \
    "(created_at IS NULL OR (typeof(created_at) = 'text' AND created_at NOT GLOB '*[^ -~]*')))"

// Whether create_schema would migrate a stored table: work that grows with its rows.
Result<bool> needs_upgrade(Connection& conn);

// Removes every row of fit_tests and empties the search index with them, all or nothing (a savepoint, so it
// may run inside a transaction); answers the number of rows removed. The index's delete trigger is set aside
// meanwhile, so the table is emptied at once instead of row by row.
Result<std::uint64_t> delete_all_records(Connection& conn);

// Creates table settings, then table sync_state.
Result<void> create_settings_tables(Connection& conn);

}  // namespace velnor::database::schema

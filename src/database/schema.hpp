#pragma once
// The schema of the record database: table fit_tests with its indexes and the two column-probe
// migrations, and the two key/value tables.
#include <cstdint>

#include "database/sqlite.hpp"

namespace velnor::database::schema {

// Creates table fit_tests and its six base indexes, then brings an older table up to date: migration 1
// adds fit_test_operator, migration 2 the four synchronisation columns and their indexes, migration 3 the
// list-order and live-record indexes and the search index (filled from the stored rows), then renews the
// planner statistics. Each migration runs in one transaction, so an interrupted one leaves the file as it was.
Result<void> create_schema(Connection& conn);

// Removes every row of fit_tests and empties the search index with them, all or nothing (a savepoint, so it
// may run inside a transaction); answers the number of rows removed. The index's delete trigger is set aside
// meanwhile, so the table is emptied at once instead of row by row.
Result<std::uint64_t> delete_all_records(Connection& conn);

// Creates table settings, then table sync_state.
Result<void> create_settings_tables(Connection& conn);

}  // namespace velnor::database::schema

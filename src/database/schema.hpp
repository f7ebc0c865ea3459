#pragma once
// The schema of the record database: table fit_tests with its indexes and the two column-probe
// migrations, and the two key/value tables.
#include "database/sqlite.hpp"

namespace velnor::database::schema {

// Creates table fit_tests and its six base indexes, then brings an older table up to date: migration 1
// adds fit_test_operator, migration 2 the four synchronisation columns and their indexes, migration 3 the
// list-order and live-record indexes and the search index (filled from the stored rows), then renews the
// planner statistics. Each migration runs in one transaction, so an interrupted one leaves the file as it was.
Result<void> create_schema(Connection& conn);

// Creates table settings, then table sync_state.
Result<void> create_settings_tables(Connection& conn);

}  // namespace velnor::database::schema

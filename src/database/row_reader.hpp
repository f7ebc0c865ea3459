#pragma once
// Reading fit_tests rows into records by column name, and binding a record's data fields; shared by the
// record and synchronisation queries.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "database/models.hpp"
#include "database/sqlite.hpp"

namespace velnor::database::detail {

using models::FitTestRecord;

const char* value_type_name(ValueType t);

// Where each field of a record stands in a result: column numbers found once per statement by name.
struct ColumnMap {
    int id = -1, created_at = -1, sync_id = -1, updated_at = -1, deleted_at = -1, is_synced = -1;
    std::array<int, models::DATA_FIELDS.size()> data{};

    explicit ColumnMap(const Statement& stmt);
};

// The current row as a record: an unreadable id or created_at fails it; unreadable data columns read as
// empty text, unreadable sync columns as absent.
Result<FitTestRecord> read_row(const Statement& row, const ColumnMap& map);
// Every readable row of a prepared, bound statement; unreadable rows are left out. A failure of the
// engine while stepping fails the whole list.
Result<std::vector<FitTestRecord>> read_rows(Statement& stmt);
// At most one record; an unreadable row fails.
Result<std::optional<FitTestRecord>> read_one(Statement& stmt);

// Binds the 48 data fields as text to parameters 1..48.
Result<void> bind_data_fields(Statement& stmt, const FitTestRecord& r);

// The 48 data column names joined by ", ", and 48 "?" joined by ", ".
const std::string& data_column_list();
const std::string& data_placeholders();

}  // namespace velnor::database::detail

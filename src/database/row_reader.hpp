#pragma once
// Reading fit_tests rows into records by column name, and binding a record's data fields; shared by the
// record and synchronisation queries.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/models.hpp"
#include "database/sqlite.hpp"

namespace velnor::database::detail {

using models::FitTestRecord;

const char* value_type_name(ValueType t);

// The ids as one JSON array, bound as one parameter and read back with json_each: one statement for any number.
std::string id_array(std::span<const std::int64_t> ids);

// Where each field of a record stands in a result: column numbers found once per statement by name.
struct ColumnMap {
    int id = -1, created_at = -1, sync_id = -1, updated_at = -1, deleted_at = -1, is_synced = -1;
    std::array<int, models::DATA_FIELDS.size()> data{};

    explicit ColumnMap(const Statement& stmt);
};

// The current row as a record: an unreadable id or created_at fails it; unreadable data columns read as
// empty text, unreadable sync columns as absent.
Result<FitTestRecord> read_row(const Statement& row, const ColumnMap& map);
// Why read_row fails the current row (its id or created_at cannot be read), or none when it reads.
std::optional<AppError> row_fault(const Statement& row, const ColumnMap& map);
// Whether column `column` of the current row reads as a created_at (NULL or valid UTF-8 text).
bool readable_created_at(const Statement& row, int column);
// Data field `field` of the current row as read_row reads it (empty when unreadable), without a copy: valid
// until the statement moves on.
std::string_view data_view(const Statement& row, const ColumnMap& map, std::size_t field);
// Column `column` of the current row as read_row reads a data field: empty when it is NULL, not text or not
// valid UTF-8; valid until the statement moves on.
std::string_view field_view(const Statement& row, int column);
// Appends the current row in the record's JSON form: the bytes models::write_json writes for read_row of
// it, taken straight from the columns. For a row that reads (row_fault gives none). With `as_string`, the
// same bytes are appended there too as the inside of a JSON string (escaped as json::append_escaped does).
void append_row_json(std::string& out, const Statement& row, const ColumnMap& map, std::string* as_string = nullptr);
// Every readable row of a prepared, bound statement, appended to out (reserve_hint: the expected number
// of rows); unreadable rows are left out. A failure of the engine while stepping fails the whole list.
Result<void> read_rows_into(Statement& stmt, std::vector<FitTestRecord>& out);
Result<std::vector<FitTestRecord>> read_rows(Statement& stmt, std::size_t reserve_hint = 0);
// The same, then ordered newest first: created_at descending (absent last), ties by id descending. This
// is the order of "ORDER BY created_at DESC, id DESC" for every row that can be read.
Result<std::vector<FitTestRecord>> read_rows_newest_first(Statement& stmt, std::size_t reserve_hint = 0);

// A row's place in "ORDER BY created_at DESC, id DESC", for any value created_at holds: SQLite orders
// NULL first, then numbers by value, then text and blobs bytewise (BINARY collation).
struct OrderKey {
    std::int64_t id = 0;
    int rank = 0;  // 0 NULL, 1 integer, 2 real, 3 text, 4 blob
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;
};
// The key of the current row of a statement whose columns 0 and 1 are id and created_at.
OrderKey order_key(const Statement& row);
// True when a comes before b in "ORDER BY created_at DESC, id DESC".
bool newer_first(const OrderKey& a, const OrderKey& b);

// Puts records in the order of their rank (rank[i] is the place of records[i]), in place.
void apply_order(std::vector<FitTestRecord>& records, std::vector<std::size_t> rank);
// At most one record; an unreadable row fails.
Result<std::optional<FitTestRecord>> read_one(Statement& stmt);

// Binds the 48 data fields as text to parameters 1..48.
Result<void> bind_data_fields(Statement& stmt, const FitTestRecord& r);

// The 48 data column names joined by ", ", and 48 "?" joined by ", ".
const std::string& data_column_list();
const std::string& data_placeholders();

}  // namespace velnor::database::detail

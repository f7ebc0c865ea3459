#pragma once
// Table exports of fit-test records: a CSV file and a one-sheet XLSX workbook, one column per data field.
#include <array>
#include <deque>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/outcome.hpp"
#include "database/models.hpp"

namespace velnor::commands::export_ {

// The header of both exports: the 48 data-field names in column order.
inline constexpr std::array<std::string_view, 48> EXPORT_COLUMNS = [] {
    std::array<std::string_view, 48> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = database::models::DATA_FIELDS[i].name;
    return names;
}();

// The record's 48 data fields in EXPORT_COLUMNS order, verbatim.
std::vector<std::string> record_to_csv_row(const database::models::FitTestRecord& record);

// The exported values of records, in their order: 48 texts per record, held back to back so that a large
// selection takes little more memory than its text.
class RecordTable {
public:
    static constexpr std::size_t COLUMNS = EXPORT_COLUMNS.size();

    // Appends the record's values as record_to_csv_row gives them.
    void add(const database::models::FitTestRecord& record);
    std::size_t size() const { return ends_.size(); }
    std::string_view value(std::size_t row, std::size_t column) const;

private:
    std::deque<std::string> text_;                          // one string per record: its values back to back
    std::deque<std::array<std::uint32_t, COLUMNS>> ends_;  // where each value ends in it
};

RecordTable table_of(const std::vector<database::models::FitTestRecord>& records);

// The live records named by `record_ids` (all live records when it is absent or empty), newest first, read in
// one with_connection call.
Outcome<RecordTable> select_records(const std::optional<std::vector<std::int64_t>>& record_ids);

// Write the table to the file at `path`, answering how many records were written. A regular file already at
// the path is replaced only once the whole file is written; another kind of target (a device, a pipe) is
// written directly.
Outcome<std::uint64_t> write_csv(const RecordTable& table, const std::string& path);
Outcome<std::uint64_t> write_xlsx(const RecordTable& table, const std::string& path);

}  // namespace velnor::commands::export_

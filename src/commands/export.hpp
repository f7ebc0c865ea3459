#pragma once
// Table exports of fit-test records: a CSV file and a one-sheet XLSX workbook, one column per data field.
#include <array>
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

// Write the records, in the order given, to the file at `path`, answering how many were written. A regular file
// already at the path is replaced only once the whole file is written; another kind of target (a device, a pipe)
// is written directly.
Outcome<std::uint64_t> write_csv(const std::vector<database::models::FitTestRecord>& records, const std::string& path);
Outcome<std::uint64_t> write_xlsx(const std::vector<database::models::FitTestRecord>& records,
                                  const std::string& path);

// The records named by `record_ids` (all live records when it is absent or empty), newest first.
Outcome<std::vector<database::models::FitTestRecord>> select_records(
    const std::optional<std::vector<std::int64_t>>& record_ids);

}  // namespace velnor::commands::export_

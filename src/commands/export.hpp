#pragma once
// Table exports of fit-test records: a CSV file and a one-sheet XLSX workbook, one column per data field.
#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/outcome.hpp"
#include "database/models.hpp"
#include "util/result.hpp"
#include "util/safe_write.hpp"

namespace velnor::commands::export_ {

// The header of both exports: the 48 data-field names in column order.
inline constexpr std::array<std::string_view, 48> EXPORT_COLUMNS = [] {
    std::array<std::string_view, 48> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = database::models::DATA_FIELDS[i].name;
    return names;
}();

// The record's 48 data fields in EXPORT_COLUMNS order, verbatim.
std::vector<std::string> record_to_csv_row(const database::models::FitTestRecord& record);

// One exported row: a record's 48 values in EXPORT_COLUMNS order, valid only while it is being handed on.
using Row = std::array<std::string_view, EXPORT_COLUMNS.size()>;
using RowSink = std::function<Result<void>(const Row&)>;
// The rows of an export: hands each one, in order, to the sink; the first failure of the sink or of the
// source itself ends it and is answered.
using Rows = std::function<Result<void>(const RowSink&)>;

// The given records as rows, each as record_to_csv_row gives it.
Rows table_of(std::vector<database::models::FitTestRecord> records);

// The live records named by `record_ids` (all live records when it is absent or empty), newest first, as the
// store stands now. A snapshot of the store is taken here and the statement prepared, so a store failure is
// known before any file is touched; the rows are then read one by one from that snapshot as they are handed
// on, while writes go on beside it, and the snapshot is given back once the last one has been (or when the
// rows are dropped unread).
Outcome<Rows> select_records(const std::optional<std::vector<std::int64_t>>& record_ids);

// Write the rows to the file at `path`, answering how many records were written. A regular file already at
// the path is replaced only once the whole file is written; a device of util::OutputTarget::OUTPUT_DEVICES is
// written directly. A failure of the rows themselves fails the export with their AppError text.
// A target that is neither (a pipe, a folder, a device other than OUTPUT_DEVICES) is refused before anything
// is written, with the export's failure text for a file that cannot be created.
Outcome<std::uint64_t> write_csv(const Rows& rows, const std::string& path);
Outcome<std::uint64_t> write_xlsx(const Rows& rows, const std::string& path);
// The same into a target made ready beforehand.
Outcome<std::uint64_t> write_csv(const Rows& rows, util::OutputTarget& target);
Outcome<std::uint64_t> write_xlsx(const Rows& rows, util::OutputTarget& target);

}  // namespace velnor::commands::export_

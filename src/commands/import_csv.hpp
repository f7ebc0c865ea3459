#pragma once
// The instrument's CSV export (PortaCount): reading its rows into records, previewing a file and importing it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/outcome.hpp"
#include "database/models.hpp"

namespace velnor::commands::import_csv {


using Row = std::vector<std::string>;
using Headers = std::vector<std::string>;

// ---- reading rows

// The header cell without surrounding Unicode White_Space, then without leading byte-order marks.
std::string clean_header(std::string_view cell);
// The trimmed cell of the first header equal to `column` (same byte length, ASCII case ignored); empty when
// there is no such header or the row is too short.
std::string get_value(const Row& row, const Headers& headers, std::string_view column);
// "PortaCount", "PortaCount (partial)" or "Unknown CSV Format".
std::string detect_format(const Headers& headers);
// An instrument date-time to (date, time): M/D/Y becomes Y-MM-DD, the time keeps hours and minutes, in the
// 24-hour form when an AM or PM follows it.
std::pair<std::string, std::string> parse_datetime(std::string_view value);
// "PASS" or "FAIL" for a recognised flag, else the value as given.
std::string parse_pass_value(std::string_view value);
// One data row to a new record (no id, is_synced 0).
database::models::FitTestRecord parse_csv_row(const Row& row, const Headers& headers);

// ---- commands

struct PreviewRecord {
    std::uint64_t row_number = 0;
    std::string name;
    std::string company;
    std::string test_date;
    std::string respirator;
    std::string overall_pass;
};

struct CsvPreview {
    bool success = true;
    std::string message;
    std::string format;
    std::uint64_t total_rows = 0;
    std::vector<PreviewRecord> preview_records;
    std::vector<std::string> headers;
};

struct CsvImportResult {
    bool success = true;
    std::string message;
    std::uint64_t total_rows = 0;
    std::uint64_t imported = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t errors = 0;
    std::vector<std::string> error_details;
};

std::string to_json(const CsvPreview& p);
std::string to_json(const CsvImportResult& r);

// How far an import has come: data rows saved (or counted as duplicates or errors) and the file's data rows.
struct ImportProgress {
    std::uint64_t processed = 0;
    std::uint64_t total = 0;
};
using ProgressSink = std::function<void(const ImportProgress&)>;

// The event of the command's progress: {"path", "processed", "total"}, after each saved group of rows.
inline constexpr std::string_view IMPORT_PROGRESS_EVENT = "csv-import-progress";

// Reads the file's header and rows without touching the store.
Outcome<CsvPreview> preview_csv(const std::string& path);
// Saves every readable, new row of the file, holding the store's lock for the whole file. Rows are saved in
// file order in groups of a few hundred, each group in one transaction (a group in which a store step fails
// is undone and saved row by row), so the answer is that of saving each row on its own, and an import cut
// short leaves the rows of its saved groups. With `progress`, the file's rows are counted first and each
// saved group is reported.
Outcome<CsvImportResult> import_csv(const std::string& path, const ProgressSink& progress = {});

}  // namespace velnor::commands::import_csv

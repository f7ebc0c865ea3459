#pragma once
// The instrument's CSV export (PortaCount): reading its rows into records, previewing a file and importing it.
#include <cstdint>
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

// Reads the file's header and rows without touching the store.
Outcome<CsvPreview> preview_csv(const std::string& path);
// Saves every readable, new row of the file, holding the store's lock for the whole file.
Outcome<CsvImportResult> import_csv(const std::string& path);

}  // namespace velnor::commands::import_csv

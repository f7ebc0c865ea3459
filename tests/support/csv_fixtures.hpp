#pragma once
// Instrument CSV files for tests: a header row and data rows from a table, in the instrument's layout or any other.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor::testing {

struct CsvTable {
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;  // cells in header order; a row may be shorter or longer
};

struct CsvStyle {
    bool bom = false;                // a UTF-8 byte-order mark before the header row
    std::string line_end = "\r\n";   // "\r\n", "\n" or "\r"
    bool final_line_end = true;      // a line end after the last row too
    bool quote_all = false;          // every cell in quotes, not only those that need them
};

// Every column the instrument writes, in its order.
std::vector<std::string> portacount_headers();

// A row for `headers` with the named cells set (names matched exactly) and every other cell empty.
std::vector<std::string> row_of(const std::vector<std::string>& headers,
                                std::initializer_list<std::pair<std::string_view, std::string>> cells);

// A complete, passing test of person `n` for `headers`: IdNumber "ID<n>", LastName "Last<n>", a distinct
// TestDateTime, all seven exercises and the overall result.
std::vector<std::string> sample_row(const std::vector<std::string>& headers, int n);

// The CSV text of the table; cells holding ',', '"', CR or LF are quoted, inner '"' doubled.
std::string render_csv(const CsvTable& table, const CsvStyle& style = {});

// Writes bytes to a file (created or truncated); throws std::runtime_error on failure.
void write_file(const std::string& path, std::string_view bytes);
std::string read_file(const std::string& path);

}  // namespace velnor::testing

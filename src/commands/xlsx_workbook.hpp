#pragma once
// The one-sheet workbook of the XLSX export. The workbook library makes the package with the bold header row
// and the column widths; the records' rows are written here as the library's constant-memory mode writes
// them (inline text cells), deflated as they come (on several threads) into a temporary file, and joined into the library's sheet
// when the workbook is saved.
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "util/outcome.hpp"
#include "util/zip_package.hpp"

namespace velnor::commands::export_::xlsx {

inline constexpr std::size_t COLUMNS = 48;

// Every failure text is the export's step text followed by the library's text for it.
class Workbook {
public:
    static Outcome<std::unique_ptr<Workbook>> start(const std::array<std::string_view, COLUMNS>& header, double width);
    ~Workbook();
    Workbook(const Workbook&) = delete;
    Workbook& operator=(const Workbook&) = delete;

    // The next row, from row 1 (under the header) on; an empty value writes no cell.
    Outcome<void> add_row(const std::array<std::string_view, COLUMNS>& values);
    // Writes the workbook to `path` (created or truncated now).
    Outcome<void> save(const std::string& path);

private:
    Workbook() = default;
    Outcome<void> deflate_rows();

    std::string package_;  // the library's workbook: the header row alone
    std::string sheet_head_, sheet_tail_;  // its sheet's text up to and from the end of the header row
    std::FILE* rows_file_ = nullptr;  // the deflated rows
    std::unique_ptr<util::zip::ParallelDeflater> rows_;
    std::string xml_;  // rows not deflated yet
    std::uint32_t row_ = 1;
    std::uint32_t last_row_ = 0;  // the last row holding a cell
    bool rows_failed_ = false;
};

}  // namespace velnor::commands::export_::xlsx

#pragma once
// Saving the rows of a CSV import in groups: each group of rows in one transaction (one disk sync for the
// group), and a group in which a store step fails undone and saved row by row, so that the counts and texts
// are those of saving every row on its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/models.hpp"
#include "database/sqlite.hpp"

namespace velnor::commands::import_csv {

// Rows per group: a few hundred, so an import cut short loses little and its progress moves often.
inline constexpr std::size_t GROUP_ROWS = 256;

// One data row of a group: its number in messages, and its record or the text of its read error.
struct PendingRow {
    std::string row_no;
    std::optional<database::models::FitTestRecord> record;
    std::string read_error;
};

// What a run of rows adds to the answer: its counts and the first ten failure texts.
struct Tally {
    std::uint64_t imported = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t errors = 0;
    std::vector<std::string> error_details;

    void fail(std::string text);
    // Adds the tally of the rows that follow these.
    void add(Tally&& later);
};

// Saves the rows in order: a duplicate of a live stored row (or of a row saved before it) is counted, any
// other record inserted; a read error, a failing duplicate test or insert is counted with its text.
Tally save_group(database::Connection& conn, const std::vector<PendingRow>& rows);

}  // namespace velnor::commands::import_csv

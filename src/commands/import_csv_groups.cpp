#include "commands/import_csv_groups.hpp"

#include "database/queries.hpp"

namespace velnor::commands::import_csv {

namespace {

using database::Connection;

constexpr std::size_t MAX_ERROR_DETAILS = 10;

enum class Saved { Imported, Duplicate };

// How saving one row went: saved, or the row's error text.
struct SaveOutcome {
    std::optional<Saved> saved;
    std::string failure;
};

// The duplicate test and, for a new record, the insert.
SaveOutcome save_record(Connection& conn, const PendingRow& row) {
    Result<bool> dup = database::queries::is_live_duplicate(conn, *row.record);
    if (!dup) return {std::nullopt, "Row " + row.row_no + ": Duplicate check failed - " + dup.error().to_string()};
    if (*dup) return {Saved::Duplicate, {}};
    Result<std::int64_t> id = database::queries::insert_record(conn, *row.record);
    if (!id) return {std::nullopt, "Row " + row.row_no + ": " + id.error().to_string()};
    return {Saved::Imported, {}};
}

void count(Tally& t, Saved saved) { ++(saved == Saved::Imported ? t.imported : t.duplicates); }

// Each row on its own, every insert committed alone: a failed row is counted and described, the next follows.
Tally save_one_by_one(Connection& conn, const std::vector<PendingRow>& rows) {
    Tally t;
    for (const auto& row : rows) {
        if (!row.record) {
            t.fail(row.read_error);
            continue;
        }
        auto outcome = save_record(conn, row);
        if (outcome.saved) count(t, *outcome.saved);
        else t.fail(std::move(outcome.failure));
    }
    return t;
}

}  // namespace

void Tally::fail(std::string text) {
    ++errors;
    if (error_details.size() < MAX_ERROR_DETAILS) error_details.push_back(std::move(text));
}

void Tally::add(Tally&& later) {
    imported += later.imported;
    duplicates += later.duplicates;
    errors += later.errors;
    for (auto& text : later.error_details) {
        if (error_details.size() < MAX_ERROR_DETAILS) error_details.push_back(std::move(text));
    }
}

// The rows of a group in one transaction. When any duplicate test, insert or the commit fails, the group is
// undone and saved one by one instead, so the answer is the same as if no row had been grouped.
Tally save_group(Connection& conn, const std::vector<PendingRow>& rows) {
    if (auto tx = database::Transaction::begin(conn)) {
        Tally t;
        bool whole = true;
        for (const auto& row : rows) {
            if (!row.record) {
                t.fail(row.read_error);
                continue;
            }
            auto outcome = save_record(conn, row);
            if (!outcome.saved) {
                whole = false;
                break;
            }
            count(t, *outcome.saved);
        }
        if (whole && tx->commit()) return t;
    }
    return save_one_by_one(conn, rows);
}

}  // namespace velnor::commands::import_csv

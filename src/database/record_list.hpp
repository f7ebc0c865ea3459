#pragma once
// The Database page's list over every live record: the page's search, the test-date range read as dates,
// the status and company filters and the four sort orders, computed in the core so that a store of any size
// is searched whole. The ordered row ids of a query are kept for the pages that follow (scrolling), until
// the store changes.
//
// Rules, those the page applied to its in-memory list:
// - search: the text of id_number, first_name, last_name, company, respirator and manufacturer joined by
//   single spaces, lower-cased (full Unicode mapping), contains the lower-cased search; not trimmed.
// - dates: a test date reads as a date in the forms YYYY-M-D and M/D/YYYY (a real calendar day); both bounds
//   are inside; a test date that cannot be read is never hidden by them (it is counted in `undated`).
// - status: pass when the upper-cased overall_pass is "Y" or "PASS"; company: exact equality.
// - order: test date (unreadable dates after readable ones in either direction), or last name, company or
//   location compared by the locale's collation; ties, and the list order itself, newest first
//   (created_at DESC, id DESC), as get_records lists.
// Fields read as get_records reads them: NULL or unreadable text is empty; rows it cannot read are left out.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/models.hpp"
#include "database/sqlite.hpp"

namespace velnor::database::queries {

enum class StatusFilter { All, Pass, Fail };
enum class ListOrder { Newest, TestDate, LastName, Company, Location };

struct RecordQuery {
    std::string search;     // empty: none
    std::string date_from;  // YYYY-MM-DD or empty
    std::string date_to;
    StatusFilter status = StatusFilter::All;
    std::string company;  // empty: none
    ListOrder order = ListOrder::Newest;
    bool descending = true;  // for the four sort keys; the list order is always newest first
    std::string locale;      // of the collation (BCP 47 or ICU form); empty: the root collation
    std::optional<std::vector<std::int64_t>> ids;  // only these records
    std::vector<std::int64_t> except_ids;          // not these
    std::vector<std::int64_t> also_ids;            // these live records too, whatever the filters (not with `ids`)

    bool operator==(const RecordQuery&) const = default;
};

struct RecordList {
    std::vector<std::int64_t> ids;  // the matching records in order
    std::int64_t undated = 0;       // of them, kept by a date bound although their test date cannot be read
};

// A test date as a day number (days since 1970-01-01), or none when it is no calendar date.
std::optional<std::int32_t> test_date_day(std::string_view text);

// Counts the store's commits on `conn`, the store's one writing connection (its commit, rollback, row-change
// and write-ahead-log hooks), and of them those that changed records; only those drop the kept lists. Run once
// on the connection when the store opens.
Result<void> watch_commits(Connection& conn);

// For a change of records that the row-change hook does not see (a DELETE without WHERE emptying the table
// at once): counts the writer's open transaction as one that changed records.
void note_records_changed();

// The commits counted so far: all of them, and those that changed records.
struct Generation {
    std::uint64_t commits = 0;
    std::uint64_t record_commits = 0;
    bool operator==(const Generation&) const = default;
};
// None while a commit is under way.
std::optional<Generation> commit_generation();

// An epoch of the commits of other connections to the store's file (another process on the same data folder),
// raised whenever one has come since the last look; the kept lists' keys share it. None while a write holds the
// store, when it cannot be told.
std::optional<std::uint64_t> outside_commits();

// The ordered list of `query` over the store as `conn` sees it. `as_of` is commit_generation() read before
// the view of `conn` began. A list is kept for the state of the records the view sees: this process's record
// commits, and commits of any other connection to the file (seen by the view's PRAGMA data_version). A list
// kept for the same query and state is answered again; a list made is kept only when no commit began
// meanwhile. Without `as_of` the list is made and not kept. Fails with Database.
Result<std::shared_ptr<const RecordList>> record_list(Connection& conn, const RecordQuery& query,
                                                      std::optional<Generation> as_of);

// One page of a query's list read straight from the indexes, without making the whole list.
struct DirectPage {
    std::vector<std::int64_t> ids;
    std::int64_t total = 0;  // the list's length; no row is undated where a page is read so
};
// Applies to the list order and the test-date order (with or without a date range) of every live record, while
// every live row is regular (schema.hpp: VELNOR_IRREGULAR_LIVE_ROW) and the page ends within the first
// DIRECT_ROWS rows; none where it does not apply. The page is exactly that of record_list's list.
inline constexpr std::uint64_t DIRECT_ROWS = 10'000;
Result<std::optional<DirectPage>> direct_page(Connection& conn, const RecordQuery& query, std::uint64_t offset,
                                              std::uint32_t limit);

// The live records with these ids in this order; ids without a readable live row are left out.
Result<std::vector<models::FitTestRecord>> records_in_order(Connection& conn, std::span<const std::int64_t> ids);

// The distinct non-empty companies of the live records in character-code (UTF-16) order.
Result<std::vector<std::string>> company_choices(Connection& conn);

}  // namespace velnor::database::queries

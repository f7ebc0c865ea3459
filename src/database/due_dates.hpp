#pragma once
// The due-date rule of the analytics: a record's due date counts only while it belongs to the person's
// current test of that respirator, and the overview's share of the due-date lists.
//
// Same person: the same id_number when both are non-empty, else the same last and first name (trimmed,
// case-insensitive). Same respirator: the same respirator text (trimmed, case-insensitive). A test is later
// than another when its test date, read as a date (YYYY-M-D or M/D/YYYY), is later; a test date that cannot
// be read comes before every one that can; ties go by created_at (text order, NULL first), then by id.
// A test is current when no later live test of the same person and respirator exists.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "database/stats_models.hpp"

namespace velnor::database::queries {

// Collects the live tests (every one, with a due date or not) and tells which are current.
class CurrentTests {
public:
    CurrentTests();
    ~CurrentTests();
    CurrentTests(CurrentTests&&) noexcept;
    CurrentTests& operator=(CurrentTests&&) noexcept;

    // Adds one test; answers its number (0, 1, ...). created_at is none for NULL.
    std::uint32_t add(std::int64_t id, std::string_view id_number, std::string_view last_name,
                      std::string_view first_name, std::string_view respirator, std::string_view test_date,
                      std::optional<std::string_view> created_at);
    // Room for `n` more tests.
    void reserve(std::size_t n);
    // An empty one for another run of the same tests, to be taken over by append() (which it costs least).
    CurrentTests beside() const;
    // Takes over the tests of `other` as the next ones here; answers the number the first of them gets.
    std::uint32_t append(CurrentTests&& other);
    // current(workers)[n] != 0: whether test n is current; found by up to `workers` threads side by side.
    std::vector<std::uint8_t> current(std::size_t workers = 1) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A due date in the strict form YYYY-MM-DD naming a real day, as a day number (days since 1970-01-01).
std::optional<std::int32_t> due_day(std::string_view text);

// The overview's share of the full lists, for the day `today` (a day number): the due dates of the heatmap's
// six months (today's month and the five after it), the first `rows` records most overdue first (those whose
// due date reads as no day last, each group in the lists' own order) and the summary of all of them. The
// records may be only the first `rows` of each group (get_analytics' due_record_rows): the summary is taken
// from the due dates.
void keep_overview(models::AnalyticsData& a, std::int32_t today, std::size_t rows);

}  // namespace velnor::database::queries

#include "database/stats_queries.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <thread>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/due_dates.hpp"
#include "database/models.hpp"
#include "database/record_text.hpp"
#include "database/row_reader.hpp"
#include "database/text_numbers.hpp"

namespace velnor::database::queries {
namespace {

using namespace models;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text with the "," group separators of its leading number removed ("1,250 x" gives "1250 x"), so
// that CAST reads the number the text writes. A leading number counts as grouped only when its first
// group has one to three digits and every later one exactly three; any other text comes back unchanged.
std::string ungroup_leading_number(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t first = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == first || i - first > 3) return std::string(t);
    std::string out(t.substr(0, i));
    bool grouped = false;
    while (i + 3 < t.size() && t[i] == ',' && is_digit(t[i + 1]) && is_digit(t[i + 2]) && is_digit(t[i + 3]) &&
           (i + 4 == t.size() || !is_digit(t[i + 4]))) {
        out.append(t.substr(i + 1, 3));
        i += 4;
        grouped = true;
    }
    if (!grouped) return std::string(t);
    out.append(t.substr(i));
    return out;
}

// SQL function ungroup_digits(x): ungroup_leading_number for text, any other value unchanged.
void ungroup_digits(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int n = sqlite3_value_bytes(argv[0]);
    std::string out = ungroup_leading_number(std::string_view(text ? text : "", static_cast<std::size_t>(n)));
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// ---- Reading the stored text
//
// Every column read here has TEXT affinity and every writer binds text, so a value is text or NULL. The
// rules that SQLite applies to a text (date forms, LIKE, CAST, printf, UPPER) are left to SQLite: each
// distinct text is put to it once, and the answer is reused for every row that holds the same text.

using detail::TextMap;

// A statement over the bound text ?1 (other parameters bound once by the caller), run once per distinct
// text; `read` turns its first row (or none: no row) into the value kept for that text.
template <class T, class Read>
class PerText {
public:
    PerText(Statement stmt, Read read) : stmt_(std::move(stmt)), read_(std::move(read)) {}

    Statement& statement() { return stmt_; }

    Result<T> get(std::string_view text) {
        const std::uint64_t hash = detail::text_hash(text);
        if (const auto n = seen_.find(text, hash); n != detail::TextNumbers::NONE) return values_[n];
        VELNOR_TRY(stmt_.reset());
        VELNOR_TRY(stmt_.bind_text(1, text));
        auto row = stmt_.step();
        if (!row) return std::unexpected(std::move(row).error());
        values_.push_back(read_(*row ? &stmt_ : nullptr));
        seen_.add(text, hash);
        return values_.back();
    }

private:
    Statement stmt_;
    Read read_;
    detail::TextNumbers seen_;
    std::vector<T> values_;
};

template <class T, class Read>
Result<PerText<T, Read>> per_text(Connection& conn, const std::string& sql, Read read) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    return PerText<T, Read>(std::move(*stmt), std::move(read));
}

// Month-first text (M/D/YYYY) of ?1 to YYYY-MM-DD; anything else unchanged.
constexpr std::string_view NORMALISED_DATE =
    "CASE WHEN ?1 LIKE '%/%/%' THEN substr(?1, -4) || '-' || "
    "printf('%02d', CAST(substr(?1, 1, instr(?1, '/') - 1) AS INTEGER)) || '-' || "
    "printf('%02d', CAST(substr(?1, instr(?1, '/') + 1, instr(substr(?1, instr(?1, '/') + 1), '/') - 1) AS INTEGER)) "
    "ELSE ?1 END";

// The month of test date ?1 (YYYY-MM for a well-formed date, NULL for a text of neither form), and its
// normalised date as date() reads it (NULL when it reads none), which is inside a window when not before the
// window's first day.
const std::string TEST_DATE_SQL =
    "SELECT CASE WHEN ?1 LIKE '%/%/%' THEN substr(?1, -4) || '-' || "
    "printf('%02d', CAST(substr(?1, 1, instr(?1, '/') - 1) AS INTEGER)) "
    "WHEN ?1 LIKE '____-__-__' THEN substr(?1, 1, 7) ELSE NULL END, date(" +
    std::string(NORMALISED_DATE) + ")";

const std::string DUE_DATE_SQL = "SELECT " + std::string(NORMALISED_DATE);

// The fit-factor range (0 to 5) of the overall fit factor ?1, taken as an integer.
constexpr std::string_view FIT_FACTOR_SQL =
    "SELECT CASE WHEN CAST(ungroup_digits(?1) AS INTEGER) < 100 THEN 0 "
    "WHEN CAST(ungroup_digits(?1) AS INTEGER) < 200 THEN 1 "
    "WHEN CAST(ungroup_digits(?1) AS INTEGER) < 500 THEN 2 "
    "WHEN CAST(ungroup_digits(?1) AS INTEGER) < 1000 THEN 3 "
    "WHEN CAST(ungroup_digits(?1) AS INTEGER) < 2000 THEN 4 ELSE 5 END";
constexpr std::array<std::string_view, 6> FIT_FACTOR_RANGES = {"0-99",    "100-199",   "200-499",
                                                               "500-999", "1000-1999", "2000+"};

// A pass flag: pass is UPPER(flag) IN ('Y', 'YES', 'PASS'), fail UPPER(flag) IN ('N', 'NO', 'FAIL').
enum class Flag : std::uint8_t { Other, Pass, Fail };

constexpr std::string_view FLAG_SQL =
    "SELECT CASE WHEN UPPER(?1) IN ('Y', 'YES', 'PASS') THEN 1 WHEN UPPER(?1) IN ('N', 'NO', 'FAIL') THEN 2 "
    "ELSE 0 END";

Flag read_flag(Statement* s) {
    if (!s) return Flag::Other;
    const auto v = s->column_int64(0);
    return v == 1 ? Flag::Pass : v == 2 ? Flag::Fail : Flag::Other;
}

// UPPER folds the ASCII letters only, so an ASCII flag is judged here; any other is put to SQLite.
template <class Other>
Result<Flag> flag_of(std::optional<std::string_view> text, Other& other) {
    if (!text) return Flag::Other;
    const std::string_view t = *text;
    char up[4];
    bool ascii = true;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c >= 0x80) {
            ascii = false;
            break;
        }
        if (i < 4) up[i] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    if (!ascii) {
        return other.get(t);
    }
    if (t.size() > 4) return Flag::Other;
    const std::string_view u(up, t.size());
    if (u == "Y" || u == "YES" || u == "PASS") return Flag::Pass;
    if (u == "N" || u == "NO" || u == "FAIL") return Flag::Fail;
    return Flag::Other;
}

// The text of a column, none when it is NULL. An empty text may come as none too: every use here takes the two
// alike. Two calls into SQLite, where asking for the type first takes three.
std::optional<std::string_view> text_of(const Statement& s, int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.handle(), column));
    if (!p) return std::nullopt;
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s.handle(), column)));
}

bool non_empty(const std::optional<std::string_view>& t) { return t && !t->empty(); }

// created_at as the due-date rule orders it: none unless it is text.
std::optional<std::string_view> created_at_of(const Statement& s, int column) {
    if (s.column_type(column) != ValueType::Text) return std::nullopt;
    return s.column_text(column);
}

// ---- Grouped counts

struct Tally {
    std::int64_t count = 0;
    std::int64_t passed = 0;
};
using Group = std::pair<std::string, Tally>;

using Groups = detail::ByText<Tally>;

// Groups in the order GROUP BY gives them: binary order of the text.
std::vector<Group> in_text_order(const Groups& groups) {
    std::vector<Group> out;
    out.reserve(groups.size());
    for (std::uint32_t n = 0; n < groups.size(); ++n) out.emplace_back(std::string(groups.text(n)), groups.value(n));
    std::sort(out.begin(), out.end(), [](const Group& a, const Group& b) { return a.first < b.first; });
    return out;
}

// "ORDER BY count DESC LIMIT n" over grouped rows: the largest counts, and among equal counts the groups
// that came first.
std::vector<const Group*> largest(const std::vector<Group>& groups, std::size_t limit, std::int64_t at_least = 1) {
    std::vector<const Group*> out;
    for (const auto& g : groups)
        if (g.second.count >= at_least) out.push_back(&g);
    std::stable_sort(out.begin(), out.end(),
                     [](const Group* a, const Group* b) { return a->second.count > b->second.count; });
    if (out.size() > limit) out.resize(limit);
    return out;
}

void add(Groups& groups, std::string_view key, bool passed) {
    Tally& t = groups.at(key);
    ++t.count;
    t.passed += passed ? 1 : 0;
}

std::vector<NameCount> name_counts(const std::vector<const Group*>& groups) {
    std::vector<NameCount> out;
    out.reserve(groups.size());
    for (const auto* g : groups) out.emplace_back(g->first, g->second.count);
    return out;
}

// Every (text, count) row of a grouping statement, in the order it answers them.
Result<std::vector<Group>> grouped_rows(Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    std::vector<Group> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) break;
        if (stmt->column_type(0) != ValueType::Text) continue;
        out.push_back({std::string(stmt->column_text(0)), Tally{stmt->column_int64(1), 0}});
    }
    return out;
}

// One text value (MIN or MAX), none when NULL.
Result<std::optional<std::string>> single_text(Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row || stmt->column_type(0) != ValueType::Text) return std::optional<std::string>();
    return std::optional<std::string>(std::string(stmt->column_text(0)));
}

}  // namespace

Result<void> register_stats_functions(Connection& conn) {
    return conn.check(sqlite3_create_function_v2(conn.handle(), "ungroup_digits", 1,
                                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                                 ungroup_digits, nullptr, nullptr, nullptr));
}

Result<Statistics> get_statistics(Connection& conn) {
    Connection* views[] = {&conn};
    return get_statistics_side_by_side(views);
}

Result<Statistics> get_statistics_side_by_side(std::span<Connection* const> views) {
    Statistics s;
    // The three groupings each read an index of their own, on views of their own where there are several.
    Result<void> totals;
    Result<std::vector<Group>> companies, respirators;
    auto read = [&](std::size_t query) {
        Connection& conn = *views[query % views.size()];
        if (query == 0) {
            // Total and passed from the live results grouped by their upper-case form (read from its index).
            totals = [&]() -> Result<void> {
                auto stmt = conn.prepare("SELECT UPPER(overall_pass), COUNT(*) FROM fit_tests WHERE deleted_at IS NULL "
                                         "GROUP BY UPPER(overall_pass)");
                if (!stmt) return std::unexpected(std::move(stmt).error());
                for (;;) {
                    auto row = stmt->step();
                    if (!row) return std::unexpected(std::move(row).error());
                    if (!*row) return {};
                    const std::int64_t n = stmt->column_int64(1);
                    s.total_records += n;
                    if (auto up = text_of(*stmt, 0); up && (*up == "Y" || *up == "YES" || *up == "PASS")) s.passed_tests += n;
                }
            }();
        } else if (query == 1) {
            companies = grouped_rows(
                conn, "SELECT company, COUNT(*) FROM fit_tests WHERE deleted_at IS NULL AND company != '' GROUP BY company");
        } else {
            respirators = grouped_rows(conn, "SELECT respirator, COUNT(*) FROM fit_tests WHERE deleted_at IS NULL AND "
                                             "respirator != '' GROUP BY respirator");
        }
    };
    {
        std::vector<std::jthread> others;
        for (std::size_t query = 1; query < std::min<std::size_t>(views.size(), 3); ++query) others.emplace_back(read, query);
        read(0);
        for (std::size_t query = others.size() + 1; query < 3; ++query) read(query);
    }
    if (!totals) return std::unexpected(std::move(totals).error());
    if (!companies) return std::unexpected(std::move(companies).error());
    if (!respirators) return std::unexpected(std::move(respirators).error());
    if (s.total_records == 0) return Statistics{};
    s.pass_rate = rounded_rate(static_cast<double>(s.passed_tests), static_cast<double>(s.total_records));
    s.failed_tests = s.total_records - s.passed_tests;
    s.unique_companies = static_cast<std::int64_t>(companies->size());
    s.top_companies = name_counts(largest(*companies, 5));
    s.unique_respirators = static_cast<std::int64_t>(respirators->size());
    s.top_respirators = name_counts(largest(*respirators, 5));

    // Each bound is one step of the test-date index.
    Connection& conn = *views.front();
    auto first = single_text(conn, "SELECT MIN(test_date) FROM fit_tests WHERE deleted_at IS NULL AND test_date != ''");
    if (!first) return std::unexpected(std::move(first).error());
    auto last = single_text(conn, "SELECT MAX(test_date) FROM fit_tests WHERE deleted_at IS NULL AND test_date != ''");
    if (!last) return std::unexpected(std::move(last).error());
    if (*first && *last) s.date_range = **first + " - " + **last;
    return s;
}

namespace {

// The figures' counts over a run of rows; the counts of several runs add up.
struct Tallies {
    std::map<std::string, Tally> months;  // in text order, as GROUP BY month gives them; the nodes stay put
    Groups companies, respirators, operators;
    std::array<std::int64_t, 7> exercise_total{}, exercise_passed{}, exercise_failed{};
    std::array<std::int64_t, 6> ranges{};
    std::int64_t failed_tests = 0;

    void merge(Tallies&& o) {
        for (auto& [month, t] : o.months) add_to(months[month], t);
        auto merge_groups = [](Groups& to, const Groups& from) {
            for (std::uint32_t n = 0; n < from.size(); ++n) add_to(to.at(from.text(n)), from.value(n));
        };
        merge_groups(companies, o.companies);
        merge_groups(respirators, o.respirators);
        merge_groups(operators, o.operators);
        for (std::size_t i = 0; i < exercise_total.size(); ++i) {
            exercise_total[i] += o.exercise_total[i];
            exercise_passed[i] += o.exercise_passed[i];
            exercise_failed[i] += o.exercise_failed[i];
        }
        for (std::size_t i = 0; i < ranges.size(); ++i) ranges[i] += o.ranges[i];
        failed_tests += o.failed_tests;
    }

    static void add_to(Tally& to, const Tally& t) {
        to.count += t.count;
        to.passed += t.passed;
    }
};

// The due-date records of the live tests in id order, their names and company kept side by side in one
// buffer when `keep_texts` (else read again for the records listed), and every live test for the rule of
// current tests.
struct DueLists {
    struct Record {
        std::int64_t id;
        std::uint32_t test;  // number in `tests`
        std::uint32_t date;  // number in `due_texts`
    };
    // Where a record's first name, last name and company stand in `texts`.
    struct Texts {
        std::size_t at;
        std::uint32_t first_size, last_size, company_size;
    };
    bool keep_texts = true;
    CurrentTests tests;
    std::vector<Record> records;
    std::vector<Texts> record_texts;  // beside `records`, when the texts are kept
    std::string texts;
    // Due dates by their normalised text, numbered in order of first sight.
    detail::TextNumbers due_texts;

    // Takes over the records of `o`, which come after these in id order.
    void append(DueLists&& o) {
        const std::uint32_t first_test = tests.append(std::move(o.tests));
        const std::vector<std::uint32_t> dates = due_texts.take(std::move(o.due_texts));
        records.reserve(records.size() + o.records.size());
        for (auto r : o.records) {
            r.test += first_test;
            r.date = dates[r.date];
            records.push_back(r);
        }
        const std::size_t first_text = texts.size();
        texts += o.texts;
        record_texts.reserve(record_texts.size() + o.record_texts.size());
        for (auto t : o.record_texts) {
            t.at += first_text;
            record_texts.push_back(t);
        }
    }
};

// The tests a figures' window counts: every one, or those whose normalised date is not before `start`, the
// first day as date('now', '-n days') gives it (none for a negative n: nothing is inside).
struct Window {
    bool all = true;
    std::optional<std::string> start;

    bool holds(std::optional<std::string_view> date) const { return all || (date && start && *date >= *start); }
};

// The most windows one pass counts.
constexpr std::size_t MAX_WINDOWS = 8;

Result<Window> window_of(Connection& conn, std::optional<std::int32_t> days) {
    if (!days) return Window{};
    auto stmt = conn.prepare("SELECT date('now', ?1)");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    VELNOR_TRY(stmt->bind_text(1, "-" + std::to_string(*days) + " days"));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (*row && stmt->column_type(0) == ValueType::Text) return Window{false, std::string(stmt->column_text(0))};
    return Window{false, std::nullopt};
}

// Up to this many due-date records listed of each kind, their texts are read again for those listed only.
constexpr std::size_t TEXTS_READ_AGAIN_UP_TO = 1000;

// The most records a run makes room for before it reads them.
constexpr std::uint64_t ROOM_AT_MOST = 1 << 22;

constexpr std::int64_t ALL_IDS_FROM = std::numeric_limits<std::int64_t>::min(), ALL_IDS_TO = std::numeric_limits<std::int64_t>::max();

// One pass over the live records whose id is in [from, to]: their figures into `figures` (figures[k] counting
// the tests of windows[k]; none without windows) and their due-date records into `due`, when given. Room is made
// for `rows_hint` records.
Result<void> scan(Connection& conn, std::span<const Window> windows, std::int64_t from, std::int64_t to,
                  std::size_t rows_hint, Tallies* figures, DueLists* due) {
    if (windows.empty()) figures = nullptr;
    // Which windows hold a test, a bit for each.
    using Windows = std::uint8_t;
    static_assert(MAX_WINDOWS <= 8 * sizeof(Windows));
    Windows without_date = 0;
    for (std::size_t k = 0; k < windows.size(); ++k)
        if (windows[k].holds(std::nullopt)) without_date |= static_cast<Windows>(1u << k);
    struct TestDate {
        std::array<Tally*, MAX_WINDOWS> month{};  // of each window's figures
        Windows in = 0;
    };
    std::vector<TestDate> date_info;  // by the number test_dates answers for a text
    auto test_dates = per_text<std::uint32_t>(conn, TEST_DATE_SQL, [&](Statement* s) {
        TestDate& d = date_info.emplace_back();
        d.in = without_date;
        if (s) {
            const auto date = text_of(*s, 1);
            d.in = 0;
            for (std::size_t k = 0; k < windows.size(); ++k) {
                if (s->column_type(0) == ValueType::Text) d.month[k] = &figures[k].months[std::string(s->column_text(0))];
                if (windows[k].holds(date)) d.in |= static_cast<Windows>(1u << k);
            }
        }
        return static_cast<std::uint32_t>(date_info.size() - 1);
    });
    if (!test_dates) return std::unexpected(std::move(test_dates).error());
    DueLists unused;
    DueLists& d = due ? *due : unused;
    auto due_dates = per_text<std::uint32_t>(conn, DUE_DATE_SQL, [&](Statement* s) {
        return d.due_texts.add(s && s->column_type(0) == ValueType::Text ? s->column_text(0) : std::string_view()).first;
    });
    if (!due_dates) return std::unexpected(std::move(due_dates).error());
    auto fit_factors = per_text<int>(conn, std::string(FIT_FACTOR_SQL),
                                     [](Statement* s) { return s ? static_cast<int>(s->column_int64(0)) : 0; });
    if (!fit_factors) return std::unexpected(std::move(fit_factors).error());
    auto other_flags = per_text<Flag>(conn, std::string(FLAG_SQL), read_flag);
    if (!other_flags) return std::unexpected(std::move(other_flags).error());

    // Columns that nothing asked for are not read (SQLite copies out every column named): without the figures
    // theirs, without the lists theirs, and the company without either the figures or the lists' kept texts.
    auto figure = [&](std::string column) { return figures ? column : std::string("NULL"); };
    auto listed = [&](std::string column) { return due ? column : std::string("NULL"); };
    const std::string company = figures || (due && d.keep_texts) ? "company" : "NULL";
    std::string sql = "SELECT id, test_date, " + figure("overall_pass") + ", " + company + ", respirator, " +
                      figure("fit_test_operator") + ", " + figure("overall_fit_factor") + ", " + listed("due_date") + ", " +
                      listed("first_name") + ", " + listed("last_name");
    for (const auto& ex : EXERCISES) sql += ", " + figure(std::string(ex.prefix) + "_pass");
    sql += ", " + listed("id_number") + ", " + listed("created_at") +
           " FROM fit_tests NOT INDEXED WHERE deleted_at IS NULL AND id BETWEEN ?1 AND ?2 ORDER BY id";
    constexpr int FIRST_EXERCISE = 10, ID_NUMBER = 17, CREATED_AT = 18;
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    VELNOR_TRY(stmt->bind_int64(1, from));
    VELNOR_TRY(stmt->bind_int64(2, to));

    if (due) {
        d.records.reserve(rows_hint);
        d.tests.reserve(rows_hint);
        if (d.keep_texts) {
            d.record_texts.reserve(rows_hint);
            d.texts.reserve(rows_hint * 32);
        }
    }

    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) break;
        const Statement& r = *stmt;

        if (due) {
            const std::uint32_t test =
                d.tests.add(r.column_int64(0), detail::field_view(r, ID_NUMBER), detail::field_view(r, 9),
                            detail::field_view(r, 8), detail::field_view(r, 4), detail::field_view(r, 1),
                            created_at_of(r, CREATED_AT));
            auto due_date = text_of(r, 7);
            if (non_empty(due_date)) {
                auto n = due_dates->get(*due_date);
                if (!n) return std::unexpected(n.error());
                d.records.push_back({r.column_int64(0), test, *n});
                if (d.keep_texts) {
                    const std::string_view first = text_of(r, 8).value_or(""), last = text_of(r, 9).value_or(""),
                                           company = text_of(r, 3).value_or("");
                    d.record_texts.push_back({d.texts.size(), static_cast<std::uint32_t>(first.size()),
                                              static_cast<std::uint32_t>(last.size()),
                                              static_cast<std::uint32_t>(company.size())});
                    d.texts.append(first).append(last).append(company);
                }
            }
        }

        if (!figures) continue;
        const TestDate* date = nullptr;
        if (auto t = text_of(r, 1)) {
            auto dt = test_dates->get(*t);
            if (!dt) return std::unexpected(std::move(dt).error());
            date = &date_info[*dt];
        }
        const Windows in = date ? date->in : without_date;
        if (in == 0) continue;

        auto overall = flag_of(text_of(r, 2), *other_flags);
        if (!overall) return std::unexpected(std::move(overall).error());
        const bool passed = *overall == Flag::Pass, failed = *overall == Flag::Fail;
        const auto company = text_of(r, 3), respirator = text_of(r, 4), operator_ = text_of(r, 5);
        std::optional<int> range;
        if (auto ff = text_of(r, 6); non_empty(ff)) {
            auto n = fit_factors->get(*ff);
            if (!n) return std::unexpected(std::move(n).error());
            range = *n;
        }
        // Per exercise: whether it was taken, and its flag.
        std::array<bool, EXERCISES.size()> taken{};
        std::array<Flag, EXERCISES.size()> flags{};
        for (std::size_t i = 0; i < EXERCISES.size(); ++i) {
            auto v = text_of(r, FIRST_EXERCISE + static_cast<int>(i));
            auto fl = flag_of(v, *other_flags);
            if (!fl) return std::unexpected(fl.error());
            taken[i] = non_empty(v);
            flags[i] = *fl;
        }
        for (std::size_t k = 0; k < windows.size(); ++k) {
            if (!(in & (1u << k))) continue;
            Tallies& f = figures[k];
            if (date && date->month[k]) {
                ++date->month[k]->count;
                date->month[k]->passed += passed ? 1 : 0;
            }
            if (non_empty(company)) add(f.companies, *company, passed);
            if (non_empty(respirator)) add(f.respirators, *respirator, passed);
            if (non_empty(operator_)) add(f.operators, *operator_, passed);
            if (range) ++f.ranges[static_cast<std::size_t>(*range)];
            f.failed_tests += failed ? 1 : 0;
            for (std::size_t i = 0; i < EXERCISES.size(); ++i) {
                if (taken[i]) {
                    ++f.exercise_total[i];
                    f.exercise_passed[i] += flags[i] == Flag::Pass ? 1 : 0;
                }
                f.exercise_failed[i] += failed && flags[i] == Flag::Fail ? 1 : 0;
            }
        }
    }
    return {};
}

void assemble_figures(AnalyticsData& a, Tallies&& f) {
    for (auto& [month, t] : f.months) {
        if (t.count == 0) continue;  // a month seen only outside the window
        a.tests_by_month.push_back({month, t.count});
        a.pass_rate_by_month.push_back({month, rounded_rate(static_cast<double>(t.passed), static_cast<double>(t.count)),
                                        t.passed, t.count - t.passed});
    }
    const auto company_groups = in_text_order(f.companies);
    a.top_companies = name_counts(largest(company_groups, 10));
    const auto respirator_groups = in_text_order(f.respirators);
    a.top_respirators = name_counts(largest(respirator_groups, 10));
    for (std::size_t i = 0; i < EXERCISES.size(); ++i) {
        const std::int64_t total = f.exercise_total[i], passed = f.exercise_passed[i];
        a.exercise_stats.push_back({std::string(EXERCISES[i].display_name), total, passed,
                                    total == 0 ? 0 : rounded_rate(static_cast<double>(passed), static_cast<double>(total))});
    }
    const auto operator_groups = in_text_order(f.operators);
    for (const auto* g : largest(operator_groups, 10)) a.operator_stats.push_back({g->first, g->second.count});

    for (std::size_t i = 0; i < f.ranges.size(); ++i)
        if (f.ranges[i] > 0) a.fit_factor_distribution.push_back({std::string(FIT_FACTOR_RANGES[i]), f.ranges[i]});

    if (f.failed_tests > 0) {
        for (std::size_t i = 0; i < EXERCISES.size(); ++i)
            a.failure_breakdown.push_back(
                {std::string(EXERCISES[i].display_name), f.exercise_failed[i],
                 rounded_rate(static_cast<double>(f.exercise_failed[i]), static_cast<double>(f.failed_tests))});
        std::stable_sort(a.failure_breakdown.begin(), a.failure_breakdown.end(),
                         [](const FailureBreakdown& x, const FailureBreakdown& y) { return x.failure_count > y.failure_count; });
    }

    for (const auto* g : largest(respirator_groups, 10, 5))
        a.respirator_performance.push_back(
            {g->first, g->second.count, g->second.passed,
             rounded_rate(static_cast<double>(g->second.passed), static_cast<double>(g->second.count))});
}

// First name, last name and company of each record, read by id from `conn`.
Result<std::vector<std::array<std::string, 3>>> texts_of(Connection& conn, const std::vector<std::int64_t>& ids) {
    auto stmt = conn.prepare("SELECT id, first_name, last_name, company FROM fit_tests WHERE id IN (SELECT value FROM json_each(?1))");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    VELNOR_TRY(stmt->bind_text(1, detail::id_array(ids)));
    std::vector<std::int64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::array<std::string, 3>> by_sorted(sorted.size());
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) break;
        const auto at = std::lower_bound(sorted.begin(), sorted.end(), stmt->column_int64(0)) - sorted.begin();
        for (int c = 0; c < 3; ++c) by_sorted[static_cast<std::size_t>(at)][c] = std::string(text_of(*stmt, c + 1).value_or(""));
    }
    std::vector<std::array<std::string, 3>> out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        out[i] = by_sorted[static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), ids[i]) - sorted.begin())];
    return out;
}

// Due dates of current tests in text order; records of one date in id order. Texts that were not kept are read
// from `conn`, which still shows the store as the scan saw it.
Result<void> assemble_due(AnalyticsData& a, DueLists&& d, std::size_t due_record_rows, Connection& conn,
                          std::size_t workers) {
    const std::vector<std::uint8_t> current = d.tests.current(workers);
    const auto& due_texts = d.due_texts;
    const std::size_t dates = due_texts.size();
    std::vector<std::int64_t> due_counts(dates, 0);
    for (const auto& r : d.records)
        if (current[r.test]) ++due_counts[r.date];
    std::vector<std::uint32_t> order(dates);
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return due_texts.text(x) < due_texts.text(y); });
    // The records listed of each date, in date order: at most due_record_rows whose due date reads as a day,
    // and as many whose does not; each date's share starts at start[date] in the list.
    std::vector<std::size_t> start(dates), end(dates);
    std::size_t listed = 0, dated_rows = 0, undated_rows = 0;
    for (auto n : order) {
        const auto count = static_cast<std::size_t>(due_counts[n]);
        start[n] = end[n] = listed;
        if (count == 0) continue;
        a.due_dates.push_back({std::string(due_texts.text(n)), due_counts[n]});
        std::size_t& rows = due_day(due_texts.text(n)) ? dated_rows : undated_rows;
        const std::size_t taken = std::min(count, due_record_rows - rows);
        rows += taken;
        end[n] += taken;
        listed += taken;
    }
    std::vector<std::uint32_t> in_order(listed);
    for (std::uint32_t i = 0; i < d.records.size(); ++i) {
        const auto& r = d.records[i];
        if (current[r.test] && start[r.date] < end[r.date]) in_order[start[r.date]++] = i;
    }
    a.due_date_records.reserve(listed);
    if (d.keep_texts) {
        for (const auto i : in_order) {
            const DueLists::Record& r = d.records[i];
            const DueLists::Texts& t = d.record_texts[i];
            const std::string_view all(d.texts.data() + t.at, t.first_size + t.last_size + t.company_size);
            a.due_date_records.push_back({r.id, std::string(all.substr(0, t.first_size)),
                                          std::string(all.substr(t.first_size, t.last_size)),
                                          std::string(all.substr(t.first_size + t.last_size)),
                                          std::string(due_texts.text(r.date))});
        }
        return {};
    }
    std::vector<std::int64_t> ids;
    ids.reserve(listed);
    for (const auto i : in_order) ids.push_back(d.records[i].id);
    auto texts = texts_of(conn, ids);
    if (!texts) return std::unexpected(std::move(texts).error());
    for (std::size_t k = 0; k < in_order.size(); ++k) {
        const DueLists::Record& r = d.records[in_order[k]];
        auto& [first, last, company] = (*texts)[k];
        a.due_date_records.push_back({r.id, std::move(first), std::move(last), std::move(company), std::string(due_texts.text(r.date))});
    }
    return {};
}

}  // namespace

Result<AnalyticsData> get_analytics(Connection& conn, std::optional<std::int32_t> days, bool due_dates_wanted,
                                    bool figures_wanted, std::size_t due_record_rows) {
    Connection* views[] = {&conn};
    return get_analytics_side_by_side(views, days, due_dates_wanted, figures_wanted, due_record_rows);
}

Result<AnalyticsData> get_analytics_side_by_side(std::span<Connection* const> views, std::optional<std::int32_t> days,
                                                bool due_dates_wanted, bool figures_wanted, std::size_t due_record_rows) {
    const std::optional<std::int32_t> window[] = {days};
    auto a = get_analytics_of_windows(views, figures_wanted ? std::span(window) : std::span<const std::optional<std::int32_t>>(),
                                      due_dates_wanted, due_record_rows);
    if (!a) return std::unexpected(std::move(a).error());
    return std::move(a->front());
}

Result<std::vector<AnalyticsData>> get_analytics_of_windows(std::span<Connection* const> views,
                                                            std::span<const std::optional<std::int32_t>> days,
                                                            bool due_dates_wanted, std::size_t due_record_rows) {
    if (days.size() > MAX_WINDOWS) return std::unexpected(AppError::database("Too many windows of figures at once"));
    Connection& first = *views.front();
    std::vector<Window> windows;
    for (const auto& d : days) {
        auto w = window_of(first, d);
        if (!w) return std::unexpected(std::move(w).error());
        windows.push_back(std::move(*w));
    }
    // The id range cut into one run a view.
    std::int64_t low = 0, high = -1;
    {
        auto stmt = first.prepare("SELECT (SELECT MIN(id) FROM fit_tests), (SELECT MAX(id) FROM fit_tests)");
        if (!stmt) return std::unexpected(std::move(stmt).error());
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row).error());
        if (*row && stmt->column_type(0) == ValueType::Integer) {
            low = stmt->column_int64(0);
            high = stmt->column_int64(1);
        }
    }
    const std::size_t runs = high < low ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(
                                                  views.size(), static_cast<std::uint64_t>(high - low) + 1));
    // tallies[k * windows + w]: run k's figures of window w.
    std::vector<Tallies> tallies(runs * std::max<std::size_t>(windows.size(), 1));
    std::vector<DueLists> due(runs);
    for (std::size_t k = 0; k < runs; ++k) {
        if (k > 0) due[k].tests = due[0].tests.beside();
        due[k].keep_texts = due_record_rows > TEXTS_READ_AGAIN_UP_TO;
    }
    std::vector<Result<void>> done(runs);
    const std::uint64_t width = high < low ? 0 : (static_cast<std::uint64_t>(high - low) + 1 + runs - 1) / runs;
    // As many records as ids in a run, up to a bound (the ids may be far apart).
    const std::size_t rows_hint = static_cast<std::size_t>(std::min<std::uint64_t>(width, ROOM_AT_MOST));
    auto run = [&](std::size_t k) {
        const std::int64_t from = k == 0 ? ALL_IDS_FROM : low + static_cast<std::int64_t>(width * k);
        const std::int64_t to = k + 1 == runs ? ALL_IDS_TO : low + static_cast<std::int64_t>(width * (k + 1)) - 1;
        done[k] = scan(*views[k], windows, from, to, rows_hint, &tallies[k * std::max<std::size_t>(windows.size(), 1)],
                       due_dates_wanted ? &due[k] : nullptr);
    };
    std::vector<std::thread> others;
    for (std::size_t k = 1; k < runs; ++k) others.emplace_back(run, k);
    run(0);
    for (auto& t : others) t.join();
    for (auto& r : done)
        if (!r) return std::unexpected(std::move(r).error());
    for (std::size_t k = 1; k < runs; ++k) {
        for (std::size_t w = 0; w < windows.size(); ++w) tallies[w].merge(std::move(tallies[k * windows.size() + w]));
        due[0].append(std::move(due[k]));
    }
    // Without windows, one answer with the figures of no test.
    std::vector<AnalyticsData> out(std::max<std::size_t>(windows.size(), 1));
    for (std::size_t w = 0; w < out.size(); ++w) assemble_figures(out[w], std::move(tallies[w]));
    if (due_dates_wanted) VELNOR_TRY(assemble_due(out.front(), std::move(due[0]), due_record_rows, first, runs));
    return out;
}

}  // namespace velnor::database::queries

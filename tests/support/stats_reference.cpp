// The statistics and analytics as the store first computed them: one SQL statement per figure, run on the
// connection given, with the due-date lists of current tests only. Tests compare the store's own answers with these; benches run the same statements through
// the sqlite3 shell.
#include "support/stats_reference.hpp"

#include <algorithm>

#include "database/models.hpp"

namespace velnor::testing::stats_reference {
namespace {

using database::Connection;
using database::Statement;
using database::ValueType;
using namespace database::models;

// Appended after UPPER(column), so 'y', 'Yes' and 'pass' all count as passes. Any other value,
// including 'N', '' and NULL, does not.
constexpr std::string_view PASS_SQL = "IN ('Y', 'YES', 'PASS')";

// Month-first text (M/D/YYYY) to YYYY-MM-DD; anything else unchanged.
std::string normalised_date(std::string_view column) {
    // Builds an SQL expression, not a value; the column text is pasted in unquoted. For M/D/YYYY
    // text the year is the last four characters, and month 5 and day 6 become '05' and '06'. Text
    // with no two slashes is returned as stored.
    std::string c(column);
    return "CASE\n"
           "    WHEN " + c + " LIKE '%/%/%' THEN\n"
           "        substr(" + c + ", -4) || '-' ||\n"
           "        printf('%02d', CAST(substr(" + c + ", 1, instr(" + c + ", '/') - 1) AS INTEGER)) || '-' ||\n"
           "        printf('%02d', CAST(substr(" + c + ", instr(" + c + ", '/') + 1,\n"
           "            instr(substr(" + c + ", instr(" + c + ", '/') + 1), '/') - 1) AS INTEGER))\n"
           "    ELSE " + c + "\n"
           "END";
}

// Runs a statement and reads every row with `read`, which answers none for a row it cannot read
// (that row is skipped). A failure while stepping fails the whole list.
template <class T, class Read>
Result<std::vector<T>> collect(Connection& conn, const std::string& sql, Read read) {
    // A failed prepare or step returns its error, and rows read before the failure are discarded.
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    std::vector<T> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row).error());
        // A false step result means no more rows.
        if (!*row) break;
        // A row the reader rejects is dropped without an error, so the list can be shorter than
        // the statement's row count.
        if (auto item = read(*stmt)) out.push_back(std::move(*item));
    }
    return out;
}

// These checks test each row's actual storage class, so a NULL or a number stored where text is
// expected is caught here.
bool is_text(const Statement& s, int c) { return s.column_type(c) == ValueType::Text; }
bool is_int(const Statement& s, int c) { return s.column_type(c) == ValueType::Integer; }

// A row whose name is not text or whose count is not an integer gives none, and collect then skips
// it.
std::optional<NameCount> read_name_count(const Statement& s) {
    if (!is_text(s, 0) || !is_int(s, 1)) return std::nullopt;
    return NameCount{std::string(s.column_text(0)), s.column_int64(1)};
}

// A single integer, or none on any failure (missing row, null, failed preparation).
std::optional<std::int64_t> single_int(Connection& conn, const std::string& sql) {
    // Errors are swallowed here, unlike in count; callers fall back to a default with value_or.
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row || !is_int(*stmt, 0)) return std::nullopt;
    return stmt->column_int64(0);
}

Result<std::int64_t> count(Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    // COUNT(*) always returns one row, so this branch only guards an unexpected empty result.
    if (!*row) return std::unexpected(AppError::database(std::string("Query returned no rows")));
    return stmt->column_int64(0);
}

// The filter is pasted after the non-empty test and must begin with "AND". Ordering by count alone
// leaves tied names in no set order.
std::string top_list_sql(std::string_view column, std::string_view filter, int limit) {
    std::string c(column);
    return "SELECT " + c + ", COUNT(*) as count\nFROM fit_tests\nWHERE " + c + " != '' " + std::string(filter) +
           "\nGROUP BY " + c + "\nORDER BY count DESC\nLIMIT " + std::to_string(limit);
}

// Gives each dated test a YYYY-MM month key. For M/D/YYYY, month 5 becomes '05' after the year; a
// ten-character ISO-shaped date keeps its first seven characters; anything else gives NULL, which
// callers drop with month IS NOT NULL. The filter applies inside the CTE, so the days window
// limits which months appear.
std::string parsed_dates_cte(std::string_view filter) {
    return "WITH parsed_dates AS (\n"
           "    SELECT\n"
           "        CASE\n"
           "            WHEN test_date LIKE '%/%/%' THEN\n"
           "                substr(test_date, -4) || '-' ||\n"
           "                printf('%02d', CAST(substr(test_date, 1, instr(test_date, '/') - 1) AS INTEGER))\n"
           "            WHEN test_date LIKE '____-__-__' THEN\n"
           "                substr(test_date, 1, 7)\n"
           "            ELSE NULL\n"
           "        END as month,\n"
           "        overall_pass\n"
           "    FROM fit_tests\n"
           "    WHERE test_date != '' AND test_date IS NOT NULL " + std::string(filter) + "\n"
           ")\n";
}

}  // namespace

// Counts live rows only (deleted_at IS NULL).
Result<Statistics> get_statistics(Connection& conn) {
    Statistics s;
    auto total = count(conn, "SELECT COUNT(*) FROM fit_tests WHERE deleted_at IS NULL");
    if (!total) return std::unexpected(std::move(total).error());
    s.total_records = *total;
    // With no live rows the early return leaves the other fields at their defaults, so no rate is
    // taken over zero records.
    if (s.total_records == 0) return s;

    auto passed = count(conn,
                        "SELECT COUNT(*) FROM fit_tests WHERE deleted_at IS NULL AND UPPER(overall_pass) IN ('Y', 'YES', 'PASS')");
    if (!passed) return std::unexpected(std::move(passed).error());
    s.passed_tests = *passed;
    s.pass_rate = rounded_rate(static_cast<double>(s.passed_tests), static_cast<double>(s.total_records));

    // DISTINCT compares text exactly, so two company names that differ only in case count as two.
    auto companies = count(conn, "SELECT COUNT(DISTINCT company) FROM fit_tests WHERE deleted_at IS NULL AND company != ''");
    if (!companies) return std::unexpected(std::move(companies).error());
    s.unique_companies = *companies;
    auto respirators =
        count(conn, "SELECT COUNT(DISTINCT respirator) FROM fit_tests WHERE deleted_at IS NULL AND respirator != ''");
    if (!respirators) return std::unexpected(std::move(respirators).error());
    s.unique_respirators = *respirators;

    {
        // MIN and MAX compare the stored text, not dates, so '10/1/2024' sorts before '9/1/2023'.
        auto stmt = conn.prepare(
            "SELECT MIN(test_date), MAX(test_date) FROM fit_tests WHERE deleted_at IS NULL AND test_date != ''");
        if (!stmt) return std::unexpected(std::move(stmt).error());
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row).error());
        // With no dated rows the aggregate still returns one row of NULLs, and these type checks
        // leave date_range unset.
        if (*row && is_text(*stmt, 0) && is_text(*stmt, 1))
            s.date_range = std::string(stmt->column_text(0)) + " - " + std::string(stmt->column_text(1));
    }

    // Only five entries here, against ten in the analytics lists.
    auto top_c = collect<NameCount>(conn,
                                    "SELECT company, COUNT(*) as count FROM fit_tests WHERE deleted_at IS NULL AND company != '' "
                                    "GROUP BY company ORDER BY count DESC LIMIT 5",
                                    read_name_count);
    if (!top_c) return std::unexpected(std::move(top_c).error());
    s.top_companies = std::move(*top_c);
    auto top_r = collect<NameCount>(conn,
                                    "SELECT respirator, COUNT(*) as count FROM fit_tests WHERE deleted_at IS NULL AND respirator != '' "
                                    "GROUP BY respirator ORDER BY count DESC LIMIT 5",
                                    read_name_count);
    if (!top_r) return std::unexpected(std::move(top_r).error());
    s.top_respirators = std::move(*top_r);

    // Derived rather than queried, so blank or unrecognised overall results count as failed here.
    // get_failure_breakdown instead counts only explicit fail values.
    s.failed_tests = s.total_records - s.passed_tests;
    return s;
}

// The clause always starts with "AND" so it can follow any condition. With days = 30 it adds
// date(<normalised test_date>) >= date('now', '-30 days'). Rows whose normalised test date date()
// cannot read give NULL and drop out.
std::string analytics_filter_clause(std::optional<std::int32_t> days) {
    if (!days) return "AND deleted_at IS NULL";
    return "AND deleted_at IS NULL AND date(" + normalised_date("test_date") + ") >= date('now', '-" +
           std::to_string(*days) + " days')";
}

// Returns one entry per exercise in EXERCISES order, even for exercises with no data. Each
// exercise's result column is named <prefix>_pass. A failed query leaves that entry's counts at
// their defaults instead of failing the list.
std::vector<ExerciseStats> get_exercise_stats(Connection& conn, std::string_view filter) {
    std::vector<ExerciseStats> out;
    for (const auto& ex : EXERCISES) {
        std::string c = std::string(ex.prefix) + "_pass";
        std::string sql = "SELECT\n    COUNT(*) as total,\n    SUM(CASE WHEN UPPER(" + c + ") " + std::string(PASS_SQL) +
                          " THEN 1 ELSE 0 END) as passed\nFROM fit_tests\nWHERE " + c + " != '' " + std::string(filter);
        ExerciseStats e;
        e.exercise = std::string(ex.display_name);
        auto stmt = conn.prepare(sql);
        if (stmt) {
            auto row = stmt->step();
            // When no row has a value, COUNT gives 0 but SUM gives NULL. The integer check then
            // fails and both counts keep their defaults.
            if (row && *row && is_int(*stmt, 0) && is_int(*stmt, 1)) {
                e.total = stmt->column_int64(0);
                e.passed = stmt->column_int64(1);
            }
        }
        // The explicit zero avoids a rate over no rows.
        e.rate = e.total == 0 ? 0 : rounded_rate(static_cast<double>(e.passed), static_cast<double>(e.total));
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<FailureBreakdown> get_failure_breakdown(Connection& conn, std::string_view filter) {
    // Failures are the explicit N/NO/FAIL values, not the complement of the pass set, so blank
    // results count as neither.
    const std::string fail = "IN ('N', 'NO', 'FAIL')";
    std::int64_t failed =
        single_int(conn, "SELECT COUNT(*) FROM fit_tests WHERE UPPER(overall_pass) " + fail + " " + std::string(filter))
            .value_or(0);
    std::vector<FailureBreakdown> out;
    // With no failures, or a failed count query, the list is empty rather than a row of zeros.
    if (failed == 0) return out;
    for (const auto& ex : EXERCISES) {
        std::string c = std::string(ex.prefix) + "_pass";
        std::int64_t n = single_int(conn, "SELECT COUNT(*) FROM fit_tests\nWHERE UPPER(overall_pass) " + fail +
                                              "\nAND UPPER(" + c + ") " + fail + " " + std::string(filter))
                             .value_or(0);
        // Each exercise's share of failed tests: with 4 failed tests of which 1 also failed this
        // exercise, the rate is rounded_rate(1, 4).
        out.push_back({std::string(ex.display_name), n, rounded_rate(static_cast<double>(n), static_cast<double>(failed))});
    }
    // A stable sort keeps EXERCISES order among exercises with equal failure counts.
    std::stable_sort(out.begin(), out.end(),
                     [](const FailureBreakdown& a, const FailureBreakdown& b) { return a.failure_count > b.failure_count; });
    return out;
}

Result<std::vector<OperatorStats>> get_operator_stats(Connection& conn, std::string_view filter) {
    // Ten busiest operators under the filter. Rows with a non-text operator or non-integer count
    // are skipped.
    return collect<OperatorStats>(
        conn,
        "SELECT fit_test_operator, COUNT(*) as test_count\nFROM fit_tests\nWHERE fit_test_operator != '' " +
            std::string(filter) + "\nGROUP BY fit_test_operator\nORDER BY test_count DESC\nLIMIT 10",
        [](const Statement& s) -> std::optional<OperatorStats> {
            auto nc = read_name_count(s);
            if (!nc) return std::nullopt;
            return OperatorStats{std::move(nc->first), nc->second};
        });
}

Result<std::vector<RespiratorPerformance>> get_respirator_performance(Connection& conn, std::string_view filter) {
    // HAVING drops respirators with fewer than five tests, so every group has rows and SUM is
    // never NULL here.
    return collect<RespiratorPerformance>(
        conn,
        "SELECT\n    respirator,\n    COUNT(*) as total,\n    SUM(CASE WHEN UPPER(overall_pass) " + std::string(PASS_SQL) +
            " THEN 1 ELSE 0 END) as passed\nFROM fit_tests\nWHERE respirator != '' " + std::string(filter) +
            "\nGROUP BY respirator\nHAVING COUNT(*) >= 5\nORDER BY total DESC\nLIMIT 10",
        [](const Statement& s) -> std::optional<RespiratorPerformance> {
            if (!is_text(s, 0) || !is_int(s, 1) || !is_int(s, 2)) return std::nullopt;
            RespiratorPerformance r{std::string(s.column_text(0)), s.column_int64(1), s.column_int64(2), 0};
            // The pass rate is computed here from the two counts, not in SQL.
            r.pass_rate = rounded_rate(static_cast<double>(r.passed), static_cast<double>(r.total));
            return r;
        });
}

Result<std::vector<FitFactorBucket>> get_fit_factor_distribution(Connection& conn, std::string_view filter) {
    // ungroup_digits must be available on the connection, or preparation fails and the error is
    // returned. A value that casts to no number becomes 0 and lands in '0-99'; 155 lands in
    // '100-199'. The ORDER BY CASE keeps buckets in numeric order, where plain text order would
    // put '1000-1999' before '200-499'. Empty buckets produce no row.
    return collect<FitFactorBucket>(
        conn,
        "SELECT\n"
        "    CASE\n"
        "        WHEN CAST(ungroup_digits(overall_fit_factor) AS INTEGER) < 100 THEN '0-99'\n"
        "        WHEN CAST(ungroup_digits(overall_fit_factor) AS INTEGER) < 200 THEN '100-199'\n"
        "        WHEN CAST(ungroup_digits(overall_fit_factor) AS INTEGER) < 500 THEN '200-499'\n"
        "        WHEN CAST(ungroup_digits(overall_fit_factor) AS INTEGER) < 1000 THEN '500-999'\n"
        "        WHEN CAST(ungroup_digits(overall_fit_factor) AS INTEGER) < 2000 THEN '1000-1999'\n"
        "        ELSE '2000+'\n"
        "    END as range_bucket,\n"
        "    COUNT(*) as count\n"
        "FROM fit_tests\n"
        "WHERE overall_fit_factor != '' AND overall_fit_factor IS NOT NULL " +
            std::string(filter) +
            "\nGROUP BY range_bucket\n"
            "ORDER BY CASE range_bucket\n"
            "    WHEN '0-99' THEN 1\n"
            "    WHEN '100-199' THEN 2\n"
            "    WHEN '200-499' THEN 3\n"
            "    WHEN '500-999' THEN 4\n"
            "    WHEN '1000-1999' THEN 5\n"
            "    ELSE 6\n"
            "END",
        [](const Statement& s) -> std::optional<FitFactorBucket> {
            auto nc = read_name_count(s);
            if (!nc) return std::nullopt;
            return FitFactorBucket{std::move(nc->first), nc->second};
        });
}

// A column as a record's field reads it: empty unless it is text.
std::string field(const std::string& c) { return "(CASE WHEN typeof(" + c + ") = 'text' THEN " + c + " ELSE '' END)"; }

// The day of a test date that reads as a date (YYYY-M-D or M/D/YYYY naming a real day) as a Julian day, else NULL.
std::string test_day(const std::string& t) {
    // Joins GLOB tests with OR; after the opening "(" the size is 1, so only the first test has no
    // " OR " before it. GLOB is exact and case-sensitive, so only 1–2 digit months and days and
    // four-digit years match.
    auto any = [&](std::initializer_list<const char*> patterns) {
        std::string out = "(";
        for (const char* p : patterns) out += std::string(out.size() > 1 ? " OR " : "") + t + " GLOB '" + p + "'";
        return out + ")";
    };
    const std::string iso = any({"[0-9][0-9][0-9][0-9]-[0-9]-[0-9]", "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9]",
                                 "[0-9][0-9][0-9][0-9]-[0-9]-[0-9][0-9]", "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"});
    const std::string us = any({"[0-9]/[0-9]/[0-9][0-9][0-9][0-9]", "[0-9][0-9]/[0-9]/[0-9][0-9][0-9][0-9]",
                                "[0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9]", "[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9]"});
    // Rewrites either accepted form as zero-padded YYYY-MM-DD: month 5 and day 6 become '05' and
    // '06' after the year. Text matching neither pattern gives NULL, since the CASE has no ELSE.
    const std::string padded =
        "(CASE WHEN " + iso + " THEN printf('%s-%02d-%02d', substr(" + t + ", 1, 4), CAST(substr(" + t +
        ", 6, instr(substr(" + t + ", 6), '-') - 1) AS INTEGER), CAST(substr(" + t + ", 6 + instr(substr(" + t +
        ", 6), '-')) AS INTEGER)) WHEN " + us + " THEN printf('%s-%02d-%02d', substr(" + t + ", -4), CAST(substr(" + t +
        ", 1, instr(" + t + ", '/') - 1) AS INTEGER), CAST(substr(" + t + ", instr(" + t + ", '/') + 1, instr(substr(" +
        t + ", instr(" + t + ", '/') + 1), '/') - 1) AS INTEGER)) END)";
    // The round trip rejects days that do not exist. Month 13 makes julianday NULL, and February
    // 30 comes back from date() as a different day, so neither equals the padded text and the
    // result is NULL.
    return "(CASE WHEN date(julianday(" + padded + ")) = " + padded + " THEN julianday(" + padded + ") END)";
}

// The live tests with what the due-date rule compares, then the statement's FROM and WHERE over those of a
// current test with a due date: no later live test of the same person (the same id number when both have
// one, else the same trimmed last and first name in any case) and the same respirator (trimmed, any case).
// Later: a test date that reads as a date before one that does not, then the later date, then created_at
// (text, NULL first), then id.
std::string current_due_dates() {
    // The CTE is materialised so the per-row fields are computed once and not again inside NOT
    // EXISTS. Callers split this text at its first "\nFROM" to insert their SELECT list, so no
    // earlier part may contain that sequence. The text ends in "\n" so clauses can follow
    // directly. Two tests whose respirators are both empty count as the same respirator. The
    // row-value comparison ranks a parsable day above none: if r has no day and s has one, s is
    // later and r is dropped.
    return "WITH tests AS MATERIALIZED (SELECT id, first_name, last_name, company, due_date, " + field("id_number") +
           " AS idn, lower(trim(" + field("last_name") + ")) AS ln, lower(trim(" + field("first_name") + ")) AS fn, "
           "lower(trim(" + field("respirator") + ")) AS rs, " + test_day(field("test_date")) + " AS day, "
           "CASE WHEN typeof(created_at) = 'text' THEN created_at END AS ca FROM fit_tests WHERE deleted_at IS NULL)\n"
           "FROM tests r\nWHERE due_date != '' AND due_date IS NOT NULL AND NOT EXISTS (SELECT 1 FROM tests s WHERE s.rs = r.rs "
           "AND s.id != r.id AND CASE WHEN r.idn != '' AND s.idn != '' THEN s.idn = r.idn ELSE s.ln = r.ln AND s.fn = r.fn END "
           "AND (s.day IS NOT NULL, COALESCE(s.day, 0), s.ca IS NOT NULL, COALESCE(s.ca, ''), s.id) > "
           "(r.day IS NOT NULL, COALESCE(r.day, 0), r.ca IS NOT NULL, COALESCE(r.ca, ''), r.id))\n";
}

Result<std::vector<DueDateEntry>> get_due_dates(Connection& conn) {
    const std::string sql = current_due_dates();
    // The first "\nFROM" is the outer one, because the FROM inside the CTE and in NOT EXISTS
    // follow a space.
    const auto from = sql.find("\nFROM");
    // The days filter is not applied, so due dates cover every current live test whatever the
    // window.
    return collect<DueDateEntry>(conn,
                                 sql.substr(0, from) + "\nSELECT\n    " + normalised_date("due_date") +
                                     " as parsed_date,\n    COUNT(*) as count" + sql.substr(from) +
                                     "GROUP BY parsed_date\nORDER BY parsed_date ASC",
                                 [](const Statement& s) -> std::optional<DueDateEntry> {
                                     auto nc = read_name_count(s);
                                     if (!nc) return std::nullopt;
                                     return DueDateEntry{std::move(nc->first), nc->second};
                                 });
}

Result<std::vector<DueDateRecord>> get_due_date_records(Connection& conn) {
    const std::string sql = current_due_dates();
    const auto from = sql.find("\nFROM");
    // One row per current test. A row with any non-text name, company or parsed due date is
    // skipped, and id breaks ties between equal dates.
    return collect<DueDateRecord>(
        conn,
        sql.substr(0, from) +
            "\nSELECT\n    id,\n    COALESCE(first_name, '') as first_name,\n    COALESCE(last_name, '') as last_name,\n"
            "    COALESCE(company, '') as company,\n    " +
            normalised_date("due_date") + " as parsed_date" + sql.substr(from) + "ORDER BY parsed_date ASC, id ASC",
        [](const Statement& s) -> std::optional<DueDateRecord> {
            if (!is_int(s, 0)) return std::nullopt;
            for (int c = 1; c <= 4; ++c)
                if (!is_text(s, c)) return std::nullopt;
            return DueDateRecord{s.column_int64(0), std::string(s.column_text(1)), std::string(s.column_text(2)),
                                 std::string(s.column_text(3)), std::string(s.column_text(4))};
        });
}

Result<AnalyticsData> get_analytics(Connection& conn, std::optional<std::int32_t> days) {
    AnalyticsData a;
    // The filter is built once and shared by every windowed query.
    const std::string filter = analytics_filter_clause(days);

    auto months = collect<MonthlyStats>(
        conn,
        parsed_dates_cte(filter) +
            "SELECT month, COUNT(*) as count\nFROM parsed_dates\nWHERE month IS NOT NULL\nGROUP BY month\nORDER BY month ASC",
        [](const Statement& s) -> std::optional<MonthlyStats> {
            auto nc = read_name_count(s);
            if (!nc) return std::nullopt;
            return MonthlyStats{std::move(nc->first), nc->second};
        });
    // The first query error aborts the whole result. Only the exercise stats and the failure
    // breakdown swallow their errors.
    if (!months) return std::unexpected(std::move(months).error());
    a.tests_by_month = std::move(*months);

    auto rates = collect<MonthlyPassRate>(
        conn,
        parsed_dates_cte(filter) + "SELECT\n    month,\n    COUNT(*) as total,\n    SUM(CASE WHEN UPPER(overall_pass) " +
            std::string(PASS_SQL) +
            " THEN 1 ELSE 0 END) as passed\nFROM parsed_dates\nWHERE month IS NOT NULL\nGROUP BY month\nORDER BY month ASC",
        [](const Statement& s) -> std::optional<MonthlyPassRate> {
            if (!is_text(s, 0) || !is_int(s, 1) || !is_int(s, 2)) return std::nullopt;
            std::int64_t total = s.column_int64(1), passed = s.column_int64(2);
            // Each month group has at least one row, so total is never zero, and failed is total
            // minus passed.
            return MonthlyPassRate{std::string(s.column_text(0)),
                                   rounded_rate(static_cast<double>(passed), static_cast<double>(total)), passed,
                                   total - passed};
        });
    if (!rates) return std::unexpected(std::move(rates).error());
    a.pass_rate_by_month = std::move(*rates);

    auto companies = collect<NameCount>(conn, top_list_sql("company", filter, 10), read_name_count);
    if (!companies) return std::unexpected(std::move(companies).error());
    a.top_companies = std::move(*companies);
    auto respirators = collect<NameCount>(conn, top_list_sql("respirator", filter, 10), read_name_count);
    if (!respirators) return std::unexpected(std::move(respirators).error());
    a.top_respirators = std::move(*respirators);

    // This result carries no error; a failed exercise query shows up only as zero counts.
    a.exercise_stats = get_exercise_stats(conn, filter);
    auto operators = get_operator_stats(conn, filter);
    if (!operators) return std::unexpected(std::move(operators).error());
    a.operator_stats = std::move(*operators);
    // Both due-date lists ignore the days window and use the current-test rule instead.
    auto due = get_due_dates(conn);
    if (!due) return std::unexpected(std::move(due).error());
    a.due_dates = std::move(*due);
    auto due_records = get_due_date_records(conn);
    if (!due_records) return std::unexpected(std::move(due_records).error());
    a.due_date_records = std::move(*due_records);
    auto distribution = get_fit_factor_distribution(conn, filter);
    if (!distribution) return std::unexpected(std::move(distribution).error());
    a.fit_factor_distribution = std::move(*distribution);
    // An empty breakdown here can mean either no failures or a failed count query.
    a.failure_breakdown = get_failure_breakdown(conn, filter);
    auto performance = get_respirator_performance(conn, filter);
    if (!performance) return std::unexpected(std::move(performance).error());
    a.respirator_performance = std::move(*performance);
    return a;
}

}  // namespace velnor::testing::stats_reference

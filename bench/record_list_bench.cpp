// The Database page's record list on stores of 100,000 and 1,000,000 records made by velnor-seed: a new
// query_records (its first after a commit that changed a record) for the first page, a one-year test-date range
// and a sort by each of the other columns, beside the sqlite3 shell running the equivalent statements (the
// count, the page of 100 and the company list) on a copy of the same file; then a delete of about 8 % of the
// records ticked (a third of them known to the server, so soft-deleted), beside the shell's two set-based
// statements on its copy; and jumps in the selection list with every record ticked, asked for by the ticked
// ids and by the query that ticked them.
//
//   record_list_bench              seeds both stores and measures each
//   record_list_bench DB...        measures copies of these database files instead (the files stay untouched)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "framework/app_handle.hpp"
#include "database/sqlite.hpp"
#include "support/bench_support.hpp"
#include "support/store_fixtures.hpp"

namespace fs = std::filesystem;
namespace conn = velnor::database::connection;
namespace h = velnor::commands::handlers;
using velnor::database::Connection;
using velnor::testing::median;
using velnor::testing::seconds_of;

namespace {

constexpr int RUNS = 5;
using O = std::optional<std::string>;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "record_list_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

void sql(const std::string& statement) {
    auto r = conn::with_connection([&](Connection& c) { return c.execute(statement); });
    if (!r) die(statement + ": " + r.error().to_string());
}

std::int64_t number(const std::string& statement) {
    auto r = conn::with_connection([&](Connection& c) { return velnor::database::query_int64(c, statement); });
    if (!r) die(statement + ": " + r.error().to_string());
    return *r;
}

// Median wall time of one round of `statements` (several, summed), RUNS rounds in one sqlite3 shell session.
double shell_seconds(const fs::path& file, const std::vector<std::string>& statements, int runs = RUNS) {
    std::string script;
    for (int i = 0; i < runs; ++i)
        for (const auto& s : statements) script += s + ";\n";
    const std::vector<double> times = velnor::testing::sqlite3_shell_times(file, script);
    std::vector<double> rounds;
    for (std::size_t i = 0; i + statements.size() <= times.size(); i += statements.size()) {
        double sum = 0;
        for (std::size_t k = 0; k < statements.size(); ++k) sum += times[i + k];
        rounds.push_back(sum);
    }
    if (rounds.empty()) die("no shell timings");
    return median(rounds);
}

std::string iso_years_ago(int years) {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d", t.tm_year + 1900 - years, t.tm_mon + 1, t.tm_mday);
    return out;
}

struct Case {
    const char* name;
    O sort_key, direction, from, to;
    std::string anchor_where, anchor_order;  // of the shell's statements
};

void measure(const fs::path& source, const std::string& label) {
    velnor::testing::TempDir dir("velnor-list-bench");
    const auto ours = dir / "velnor_database.sqlite";
    const auto theirs = dir / "anchor.sqlite";
    fs::copy_file(source, ours);
    fs::copy_file(source, theirs);
    conn::reset_for_testing();
    const double open = seconds_of([&] {
        if (auto r = conn::init_database_at(ours); !r) die("open: " + r.error().to_string());
    });
    std::printf("open_%s: %.2f s\n", label.c_str(), open);
    const auto records = number("SELECT COUNT(*) FROM fit_tests WHERE deleted_at IS NULL");

    const std::string from = iso_years_ago(2), to = iso_years_ago(1);
    const std::string live = "WHERE deleted_at IS NULL";
    const Case cases[] = {
        {"first_page", O("testDate"), O("desc"), {}, {}, live, "test_date DESC"},
        {"date_range_1y", O("testDate"), O("desc"), O(from), O(to),
         live + " AND test_date BETWEEN " + quoted(from) + " AND " + quoted(to), "test_date DESC"},
        {"sort_last_name", O("lastName"), O("asc"), {}, {}, live, "last_name"},
        {"sort_company", O("company"), O("asc"), {}, {}, live, "company"},
        {"sort_location", O("location"), O("asc"), {}, {}, live, "location"},
        {"sort_test_date_asc", O("testDate"), O("asc"), {}, {}, live, "test_date"},
    };
    for (const auto& c : cases) {
        std::vector<double> times;
        std::int64_t total = -1;
        for (int i = 0; i < RUNS; ++i) {
            // A commit that changes a record: the query is new to the core.
            sql("UPDATE fit_tests SET location = location WHERE id = (SELECT MAX(id) FROM fit_tests)");
            times.push_back(seconds_of([&] {
                auto r = h::query_records(1, 100, {}, c.from, c.to, {}, {}, c.sort_key, c.direction, O("en-US"), {}, {}, true);
                if (!r.ok()) die(std::string(c.name) + ": " + r.error_text());
                const auto at = r.json().find("\"total\":");
                total = std::stoll(r.json().substr(at + 8));
            }));
        }
        const double shell = shell_seconds(theirs, {"SELECT COUNT(*) FROM fit_tests " + c.anchor_where,
                                                    "SELECT * FROM fit_tests " + c.anchor_where + " ORDER BY " +
                                                        c.anchor_order + " LIMIT 100",
                                                    "SELECT DISTINCT company FROM fit_tests " + live});
        const double ms = median(times) * 1e3;
        std::printf("%s_%s: %.1f ms (%lld records)\n", c.name, label.c_str(), ms, static_cast<long long>(total));
        std::printf("%s_%s_sqlite3_shell: %.1f ms; goal 3x + 20 ms: %.1f ms\n", c.name, label.c_str(), shell * 1e3,
                    shell * 3e3 + 20);
    }

    // With every record ticked, jumps in the selection list (newest first): asked for by every ticked id, as the
    // page asked before, and by the query that ticked them with one id taken out, as it asks now.
    {
        auto all = h::query_records(1, 4294967295u, {}, {}, {}, {}, {}, {}, {}, {}, {}, true, {});
        if (!all.ok()) die("tick-all: " + all.error_text());
        const auto& json = all.json();
        std::vector<std::int64_t> ticked;
        for (std::size_t at = json.find("\"ids\":[") + 7; json[at] != ']';) {
            std::size_t end = 0;
            ticked.push_back(std::stoll(json.substr(at, 24), &end));
            at += end;
            if (json[at] == ',') ++at;
        }
        const auto unticked = std::vector<std::int64_t>{ticked.front()};
        ticked.erase(ticked.begin());
        const std::uint32_t pages = static_cast<std::uint32_t>(ticked.size() / 100);
        for (const bool by_ids : {true, false}) {
            std::vector<double> times;
            for (int i = 0; i <= RUNS; ++i) {
                const std::uint32_t page = 1 + (pages / (RUNS + 1)) * static_cast<std::uint32_t>(i);
                const double t = seconds_of([&] {
                    auto r = by_ids ? h::query_records(page, 100, {}, {}, {}, {}, {}, {}, {}, {}, ticked, {}, {})
                                    : h::query_records(page, 100, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, unticked, {});
                    if (!r.ok()) die("selection page: " + r.error_text());
                });
                if (i > 0) times.push_back(t);  // the first makes the list
            }
            std::printf("selection_jump_%s_%s: %.1f ms (%zu ticked)\n", by_ids ? "by_ids" : "by_query", label.c_str(),
                        median(times) * 1e3, ticked.size());
        }
    }

    // Deleting a selection of every twelfth record; every third of them has a sync id (soft-deleted).
    sql("UPDATE fit_tests SET sync_id = 'S' || id, is_synced = 1 WHERE id % 36 = 0");
    std::vector<std::int64_t> ids;
    {
        auto r = conn::with_connection([&](Connection& c) -> velnor::Result<std::vector<std::int64_t>> {
            auto s = c.prepare("SELECT id FROM fit_tests WHERE deleted_at IS NULL AND id % 12 = 0 ORDER BY id");
            if (!s) return std::unexpected(s.error());
            std::vector<std::int64_t> out;
            while (true) {
                auto row = s->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) return out;
                out.push_back(s->column_int64(0));
            }
        });
        if (!r) die("ids");
        ids = std::move(*r);
    }
    struct QuietApp : velnor::framework::AppHandle {
        void emit(std::string_view, std::string) override {}
    } app;
    const double deleting = seconds_of([&] {
        auto r = h::delete_records(app, ids);
        if (!r.ok()) die("delete_records: " + r.error_text());
    });
    std::printf("delete_selection_%s: %.2f s (%zu of %lld records)\n", label.c_str(), deleting, ids.size(),
                static_cast<long long>(records));
    (void)shell_seconds(theirs, {"UPDATE fit_tests SET sync_id = 'S' || id, is_synced = 1 WHERE id % 36 = 0"}, 1);
    const double shell = shell_seconds(
        theirs,
        {"BEGIN",
         "UPDATE fit_tests SET deleted_at = datetime('now'), is_synced = 0, updated_at = datetime('now') WHERE id % 12 = 0 "
         "AND sync_id IS NOT NULL",
         "DELETE FROM fit_tests WHERE id % 12 = 0 AND sync_id IS NULL", "COMMIT"},
        1);
    std::printf("delete_selection_%s_sqlite3_shell: %.2f s\n", label.c_str(), shell);
    conn::reset_for_testing();
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) measure(argv[i], fs::path(argv[i]).parent_path().parent_path().filename().string());
        return 0;
    }
    for (std::uint64_t records : {100'000ull, 1'000'000ull}) {
        velnor::testing::TempDir home("velnor-list-seed");
        const auto file = velnor::testing::seed_store(home.path(), records);
        measure(file, records >= 1'000'000 ? "1m" : "100k");
    }
    return 0;
}

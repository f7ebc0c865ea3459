// Record-store benchmark: seeds 100,000 records and prints medians as "name: value unit" lines; then, on stores
// of 100,000 and 1,000,000 records made by velnor-seed, the record list (first page, a search, a deep page)
// beside the sqlite3 shell running the list's plain statements on the same file.
//
//   store_bench [FOLDER]   FOLDER keeps the 100,000-record database of the first part
//   store_bench --seeded   only the part on seeded stores
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <optional>
#include <vector>

#include "database/connection.hpp"
#include "database/queries.hpp"
#include "support/store_fixtures.hpp"
#include "support/bench_support.hpp"

namespace conn = velnor::database::connection;
namespace q = velnor::database::queries;
using velnor::database::Connection;
using velnor::database::Transaction;
using velnor::database::models::FitTestRecord;

namespace {

using Clock = std::chrono::steady_clock;

// Records seeded in the first part, written as RUNS chunks of SEED / RUNS = 20,000 records, each
// chunk in one transaction.
constexpr int SEED = 100'000;
// Repeats behind every median here; it also sets the seeding chunk count and how many times the
// shell script repeats the list's statements.
constexpr int RUNS = 5;

using velnor::testing::median;
using velnor::testing::seconds_of;

// Times f once per run with seconds_of and hands all the times to median, so with RUNS = 5 each
// printed figure comes from five timings.
double median_seconds(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) t.push_back(seconds_of(f));
    return median(t);
}

// A record with values of the sizes a fit-test report gives; one in a hundred has a last name that the
// search finds.
FitTestRecord bench_record(int n) {
    // Last names cycle with n % 8 unless n is a multiple of 100, which gets "Zyxwright" instead: n
    // = 300 gives "Zyxwright", n = 301 gives LAST[5], "Fischer".
    static const char* LAST[] = {"Anderson", "Brown", "Castillo", "Dubois", "Evans", "Fischer", "Garcia", "Huang"};
    static const char* COMPANY[] = {"Northwind Mining", "Acme Fabrication", "Harbor Health", "Summit Builders"};
    FitTestRecord r;
    // Every n gives its own ID number, for example n = 42 gives "E100042", so records made from
    // different n never share one.
    r.id_number = "E" + std::to_string(100000 + n);
    r.last_name = n % 100 == 0 ? "Zyxwright" : LAST[n % 8];
    r.first_name = "Jordan";
    r.company = COMPANY[n % 4];
    r.location = "Site " + std::to_string(n % 40);
    // Month is 10 to 12 and day is 10 to 28, so both always have two digits; for n = 25 the month
    // is 10 + 1 = 11 and the day is 10 + 6 = 16, giving "2024-11-16".
    r.test_date = "2024-" + std::to_string(10 + n % 3) + "-" + std::to_string(10 + n % 19);
    // Hours run 7 to 16 with no leading zero and minutes 10 to 59; for n = 25 this gives
    // "12:35:00".
    r.test_time = std::to_string(7 + n % 10) + ":" + std::to_string(10 + n % 50) + ":00";
    r.due_date = "2025-" + std::to_string(10 + n % 3) + "-" + std::to_string(10 + n % 19);
    r.note = n % 10 == 0 ? "Re-test after facial hair" : "";
    r.fit_test_operator = "M. Keller";
    r.glasses = "N";
    r.head_wear = "N";
    r.filter = "P100";
    r.mask = "Half face";
    r.portacount_sn = "8030" + std::to_string(1000 + n % 7);
    r.n95_companion = "N";
    r.respirator = "3M 6502QL";
    r.manufacturer = "3M";
    r.model = "6502QL";
    r.mask_style = "Elastomeric";
    r.mask_size = n % 2 ? "M" : "L";
    r.protocol = "OSHA";
    r.pass_level = "100";
    r.approval = "TC-84A-8264";
    r.efficiency_99_percent = "Y";
    // f takes 25, 28, ..., 43 (seven steps), so fields 25 through 45 of DATA_FIELDS are filled in
    // threes with "60", a number from 100 to 249, and "Y".
    for (std::size_t f = 25; f < 46; f += 3) {
        r.*velnor::database::models::DATA_FIELDS[f].member = "60";
        r.*velnor::database::models::DATA_FIELDS[f + 1].member = std::to_string(100 + n % 150);
        r.*velnor::database::models::DATA_FIELDS[f + 2].member = "Y";
    }
    r.overall_fit_factor = std::to_string(150 + n % 100);
    // One record in seventeen (n = 0, 17, 34, ...) is marked as a failed test.
    r.overall_pass = n % 17 == 0 ? "N" : "Y";
    return r;
}

// Any failed step ends the whole benchmark with exit status 1 and the step's name, so no figure is
// printed from a partial run.
void must(const velnor::Result<void>& r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", what, r.error().to_string().c_str());
        std::exit(1);
    }
}

// Same as the void form, but hands back the value moved out of the result so callers can chain it.
template <class T>
T must(velnor::Result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", what, r.error().to_string().c_str());
        std::exit(1);
    }
    return std::move(*r);
}

// Inserts records [from, to) with insert_record inside one transaction.
void seed(Connection& c, int from, int to) {
    // The transaction object must outlive the loop; a failing insert exits before commit, so only
    // whole chunks are committed.
    auto tx = must(Transaction::begin(c), "begin");
    for (int n = from; n < to; ++n) must(q::insert_record(c, bench_record(n)), "insert_record");
    must(tx.commit(), "commit");
}

// The same row as insert_record writes, with the bare SQLite calls and no duplicate test.
void bare_insert(sqlite3* db, const FitTestRecord& r) {
    // Columns and "?" marks are both built in DATA_FIELDS order, and the binding loop below walks
    // the same order, so parameter i always gets the field named i-th.
    std::string sql = "INSERT INTO fit_tests (";
    std::string marks;
    for (const auto& f : velnor::database::models::DATA_FIELDS) {
        if (!marks.empty()) {
            sql += ", ";
            marks += ", ";
        }
        sql += f.name;
        marks += "?";
    }
    sql += ") VALUES (" + marks + ")";
    sqlite3_stmt* stmt = nullptr;
    // The statement is prepared and finalized on every call, so that cost is part of the bare rate
    // it is compared with.
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    int i = 1;
    for (const auto& f : velnor::database::models::DATA_FIELDS) {
        const auto& v = r.*f.member;
        // SQLITE_TRANSIENT has SQLite copy the text at bind time, so v only has to live until the
        // bind returns.
        sqlite3_bind_text(stmt, i++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        std::fprintf(stderr, "bare insert failed: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
    sqlite3_finalize(stmt);
}

// ---- Seeded stores ----

namespace fs = std::filesystem;

// The eight columns the plain statements search with LIKE, joined by OR.
const char* const SEARCH_COLUMNS[] = {"id_number", "last_name", "first_name", "company",
                                      "location",  "respirator", "manufacturer", "model"};

fs::path tool_path(const char* name) {
    std::error_code ec;
    // Looks up a tool beside the running binary through the Linux /proc/self/exe link; if reading
    // the link fails, the empty path leaves just the bare name.
    return fs::read_symlink("/proc/self/exe", ec).parent_path() / name;
}

// Builds a single-quoted SQL literal with each inner quote doubled, so O'Neil becomes 'O''Neil'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The list's plain statements: the count, then the page ordered by created_at alone.
std::string plain_statements(const std::optional<std::string>& search, std::uint64_t offset) {
    // Without a search only live rows are counted; with search "AR" each column adds a clause such
    // as "last_name LIKE '%AR%'".
    std::string filter = "WHERE deleted_at IS NULL";
    if (search) {
        filter += " AND (";
        for (std::size_t i = 0; i < std::size(SEARCH_COLUMNS); ++i) {
            filter += std::string(i ? " OR " : "") + SEARCH_COLUMNS[i] + " LIKE " + quoted("%" + *search + "%");
        }
        filter += ")";
    }
    // LIMIT 50 matches the page size of 50 that the timed get_records calls use; the caller turns
    // the page number into this offset.
    return "SELECT COUNT(*) FROM fit_tests " + filter + ";\nSELECT * FROM fit_tests " + filter +
           " ORDER BY created_at DESC LIMIT 50 OFFSET " + std::to_string(offset) + ";\n";
}

// Median wall time of the count and page statements, each pair run RUNS times in one sqlite3 shell session.
double shell_seconds(const fs::path& file, const std::string& statements) {
    // The count and page statements are repeated RUNS times in one script, and the times are
    // paired in order (count, then page) so each pair is one list request.
    std::string script;
    for (int i = 0; i < RUNS; ++i) script += statements;
    const std::vector<double> times = velnor::testing::sqlite3_shell_times(file, script);
    std::vector<double> pairs;
    // Pairs are formed two at a time; an odd last time is dropped, and no times at all give -1,
    // printed as -1000.0 ms.
    for (std::size_t i = 0; i + 1 < times.size(); i += 2) pairs.push_back(times[i] + times[i + 1]);
    return pairs.empty() ? -1 : median(pairs);
}

// Of a few digit runs of the seeded ID numbers, the one nearest to a hundredth of the records.
std::string one_percent_term(Connection& c, std::int64_t records) {
    // Each candidate is probed with a one-row page and only its total is used; with 100,000
    // records a total of 1,100 gives share 0.011 and gap 0.001.
    std::string best = "120";
    double best_gap = 1e9;
    // The gap starts at 1e9, so the first probe always replaces the default; on a tie the earlier
    // candidate stays because the test is strict.
    for (const char* t : {"120", "122", "100", "102", "1001", "1020"}) {
        auto p = must(q::get_records(c, 1, 1, std::string(t)), "probe");
        const double share = static_cast<double>(p.total) / static_cast<double>(records);
        const double gap = std::abs(share - 0.01);
        if (gap < best_gap) {
            best_gap = gap;
            best = t;
        }
    }
    return best;
}

void seeded_store(int records) {
    conn::reset_for_testing();
    velnor::testing::TempDir home("velnor-seeded");
    // 100,000 records give "100k" and 1,000,000 give "1m".
    const std::string label = records >= 1'000'000 ? std::to_string(records / 1'000'000) + "m" : std::to_string(records / 1000) + "k";
    // velnor-seed runs with XDG_DATA_HOME pointed at the temporary folder, where the store is then
    // opened (home/Velnor/velnor_database.sqlite); its stderr is discarded and a nonzero status
    // stops the benchmark.
    const std::string seed = "XDG_DATA_HOME=" + quoted(home.path().string()) + " " + quoted(tool_path("velnor-seed").string()) +
                             " " + std::to_string(records) + " 2>/dev/null";
    // The seeding time includes starting the velnor-seed process.
    const double seeding = seconds_of([&] {
        if (std::system(seed.c_str()) != 0) {
            std::fprintf(stderr, "velnor-seed %d failed\n", records);
            std::exit(1);
        }
    });
    const auto file = home / "Velnor" / "velnor_database.sqlite";
    must(conn::init_database_at(file), "init_database");
    std::printf("seed_%s: %.1f s\n", label.c_str(), seeding);
    // Bytes divided by 1e6, so MB here is decimal.
    std::printf("db_file_%s: %.0f MB\n", label.c_str(), static_cast<double>(fs::file_size(file)) / 1e6);

    const auto term = must(conn::with_connection([&](Connection& c) -> velnor::Result<std::string> {
                               return one_percent_term(c, records);
                           }),
                           "term");
    // Division runs left to right in integers: 100,000 gives 2,000 pages times 3 / 4 = 1,500, and
    // 1,000,000 gives 15,000.
    const std::uint32_t deep_page = static_cast<std::uint32_t>(records / 50 * 3 / 4);
    struct Case {
        const char* name;
        std::uint32_t page;
        std::optional<std::string> search;
    };
    // Cases are the first page, a search matching about one record in a hundred, a two-letter
    // search, and a page three quarters of the way down.
    const Case cases[] = {
        {"first_page_50", 1, std::nullopt},
        {"search_1pct_first_page", 1, term},
        {"search_2_chars_first_page", 1, std::string("AR")},
        {"deep_page_at_3_4", deep_page, std::nullopt},
    };
    for (const auto& c : cases) {
        std::int64_t total = 0;
        // Each run makes its own with_connection call, so getting the connection is part of every
        // timing; total keeps the last run's count.
        const double ours = median_seconds(RUNS, [&] {
            auto p = must(conn::with_connection([&](Connection& x) { return q::get_records(x, c.page, 50, c.search); }),
                          c.name);
            total = p.total;
        });
        // Page 1 gives offset 0 and page 1,500 gives 1,499 × 50 = 74,950, computed in 64 bits so
        // large page numbers cannot wrap.
        const double shell = shell_seconds(file, plain_statements(c.search, std::uint64_t{c.page - 1} * 50));
        std::printf("%s_%s: %.1f ms\n", c.name, label.c_str(), ours * 1e3);
        std::printf("%s_%s_sqlite3_shell: %.1f ms\n", c.name, label.c_str(), shell * 1e3);
        // Match counts are printed only for the search cases.
        if (c.search) {
            std::printf("%s_%s_matches: %lld records ('%s')\n", c.name, label.c_str(), static_cast<long long>(total),
                        c.search->c_str());
        }
    }
    conn::reset_for_testing();
}

}  // namespace

// With a folder argument the 100,000-record database is left there as velnor_database.sqlite.
int main(int argc, char** argv) {
    // "--seeded" skips the first part; any other first argument is taken as the folder for its
    // database.
    if (argc > 1 && std::string(argv[1]) == "--seeded") {
        for (int records : {100'000, 1'000'000}) seeded_store(records);
        return 0;
    }
    velnor::testing::TempDir dir("velnor-bench");
    // With no argument the database lives in the temporary folder and goes away with it.
    const auto file = argc > 1 ? std::filesystem::path(argv[1]) / "velnor_database.sqlite" : dir / "velnor_database.sqlite";
    must(conn::init_database_at(file), "init_database");
    // Running record number shared by the seeding and the single-insert loops, so every record
    // written gets a new n and a distinct ID; after seeding it is 100,000 and after the single
    // inserts 103,000.
    int next = 0;

    // Seeding, timed as the transaction rate.
    std::vector<double> tx_rates;
    // Each run seeds the next 20,000 records in one transaction, and its rate is 20,000 divided by
    // its seconds.
    const int chunk = SEED / RUNS;
    for (int run = 0; run < RUNS; ++run) {
        const double s = seconds_of([&] {
            must(conn::with_connection([&](Connection& c) -> velnor::Result<void> {
                     seed(c, next, next + chunk);
                     return {};
                 }),
                 "seed");
        });
        next += chunk;
        tx_rates.push_back(chunk / s);
    }

    // One statement at a time (autocommit, a commit per record), against the bare insert of the same row.
    constexpr int SINGLE = 300;
    std::vector<double> single_rates, bare_rates;
    for (int run = 0; run < RUNS; ++run) {
        // Every record gets its own with_connection call and no surrounding transaction, so each
        // insert commits on its own.
        single_rates.push_back(SINGLE / seconds_of([&] {
            for (int i = 0; i < SINGLE; ++i) {
                auto r = bench_record(next++);
                must(conn::with_connection([&](Connection& c) { return q::insert_record(c, r); }), "insert_record");
            }
        }));
        // One with_connection call for all 300 rows, each inserted through the raw handle with its
        // own prepare and commit.
        bare_rates.push_back(SINGLE / seconds_of([&] {
            must(conn::with_connection([&](Connection& c) -> velnor::Result<void> {
                     for (int i = 0; i < SINGLE; ++i) bare_insert(c.handle(), bench_record(next++));
                     return {};
                 }),
                 "bare insert");
        }));
    }

    // Queries on the full table.
    constexpr int DUP_CALLS = 20'000;
    // Record 50,000 was written during seeding, so is_duplicate must answer true; a false answer
    // stops the benchmark.
    const auto probe = bench_record(SEED / 2);
    const double dup = median_seconds(RUNS, [&] {
        must(conn::with_connection([&](Connection& c) -> velnor::Result<void> {
                 for (int i = 0; i < DUP_CALLS; ++i) {
                     if (!must(q::is_duplicate(c, probe), "is_duplicate")) std::exit(1);
                 }
                 return {};
             }),
             "is_duplicate");
    }) / DUP_CALLS;

    std::size_t found = 0;
    // The search term matches the "Zyxwright" records; found keeps the total from the last run.
    const double search = median_seconds(RUNS, [&] {
        auto p = must(conn::with_connection([](Connection& c) { return q::get_records(c, 1, 50, std::string("zyxw")); }),
                      "search");
        found = static_cast<std::size_t>(p.total);
    });
    const double deep = median_seconds(RUNS, [&] {
        // Page 1,500 starts at row 74,950 of the 103,000 rows written so far, so a full page of 50
        // is required.
        auto p = must(conn::with_connection([](Connection& c) { return q::get_records(c, 1500, 50, std::nullopt); }),
                      "deep page");
        if (p.records.size() != 50) std::exit(1);
    });

    // What the database view asks for: the newest 10,000 of the 100,000.
    const double first10k = median_seconds(RUNS, [&] {
        // Exactly 10,000 rows must come back, or the benchmark stops.
        auto p = must(conn::with_connection([](Connection& c) { return q::get_records(c, 1, 10'000, std::nullopt); }),
                      "first 10,000");
        if (p.records.size() != 10'000) std::exit(1);
    });

    // The export read on a store of 10,000 live records.
    conn::reset_for_testing();
    velnor::testing::TempDir dir10("velnor-bench10");
    must(conn::init_database_at(dir10 / "velnor_database.sqlite"), "init_database");
    must(conn::with_connection([&](Connection& c) -> velnor::Result<void> {
             seed(c, 0, 10'000);
             return {};
         }),
         "seed 10k");
    const double exp = median_seconds(RUNS, [&] {
        auto all = must(conn::with_connection([](Connection& c) { return q::get_all_records_for_export(c); }), "export");
        if (all.size() != 10'000) std::exit(1);
    });

    // Timings are collected first and printed together at the end.
    const double single = median(single_rates), bare = median(bare_rates);
    std::printf("insert_record_in_transaction: %.0f records/s\n", median(tx_rates));
    std::printf("insert_record_one_at_a_time: %.0f records/s\n", single);
    std::printf("bare_sqlite_insert_one_at_a_time: %.0f records/s\n", bare);
    // Ratio of rates: with a bare rate of 6,000/s and 3,000/s through insert_record, it prints
    // 2.00 x.
    std::printf("one_at_a_time_cost_vs_bare: %.2f x\n", bare / single);
    // Per-call seconds times 1e6 gives microseconds.
    std::printf("is_duplicate: %.1f us\n", dup * 1e6);
    std::printf("search_first_page_50_of_1pct: %.1f ms\n", search * 1e3);
    std::printf("search_matches: %zu records\n", found);
    std::printf("deep_page_1500_of_50: %.1f ms\n", deep * 1e3);
    std::printf("first_page_10000_of_100000: %.1f ms\n", first10k * 1e3);
    std::printf("export_all_10000: %.1f ms\n", exp * 1e3);
    conn::reset_for_testing();
    // The seeded-store part runs for both sizes after the first part's figures are printed.
    for (int records : {100'000, 1'000'000}) seeded_store(records);
    return 0;
}

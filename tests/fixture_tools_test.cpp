// The fixture programs run as the browser tests and benchmarks run them: velnor-seed into a data folder,
// velnor-report-pdfs into a folder; what they leave behind is read back with the core's own code.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "database/connection.hpp"
#include "database/queries.hpp"
#include "extractor/parser.hpp"
#include "extractor/pdf_reader.hpp"
#include "support/child_process.hpp"
#include "support/store_fixtures.hpp"

namespace {

using velnor::testing::ChildProcess;
using velnor::testing::TempDir;
namespace db = velnor::database;

// Folder the fixture programs are started from.
const std::string TOOLS = VELNOR_BINARY_DIR;

// Exit status, standard output as newline-ended lines, and standard error.
struct Run {
    int status;
    std::string out, err;
};

// Reads lines, each read allowed two minutes, until read_line yields nothing, then waits for the
// exit. A wait with no status becomes -1, which no test here expects. Each line gets its newline
// back, so the output compares against paths joined with newlines.
Run run(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env = {}) {
    ChildProcess p(TOOLS + "/" + program, args, env);
    std::string out;
    while (auto line = p.read_line(std::chrono::seconds(120))) out += *line + "\n";
    auto status = p.wait(std::chrono::seconds(120));
    return {status.value_or(-1), out, p.stderr_text()};
}

// A failed query is recorded as a test failure naming the SQL and gives -1, so the caller still
// has a number to compare.
std::int64_t count(db::Connection& c, const std::string& sql) {
    auto n = db::query_int64(c, sql);
    EXPECT_TRUE(n) << sql;
    return n ? *n : -1;
}

// CREATE text of every index and trigger, sorted by name; rows with null sql, the indexes SQLite
// makes itself for constraints, are left out.
std::vector<std::string> index_definitions(db::Connection& c) {
    std::vector<std::string> out;
    auto stmt = c.prepare("SELECT sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL "
                          "ORDER BY name");
    EXPECT_TRUE(stmt);
    while (stmt) {
        auto row = stmt->step();
        if (!row || !*row) break;
        out.emplace_back(stmt->column_text(0));
    }
    return out;
}

// Today's UTC date moved by days, as zero-padded YYYY-MM-DD, so it compares with the stored dates
// as text.
std::string iso_days_from_today(int days) {
    auto d = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
                                         std::chrono::days(days)};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
    return buf;
}

TEST(SeedTool, FillsTheStoreOfTheDataFolderWithDistinctRealisticRecords) {
    TempDir home("velnor-seed");
    // Both variables point at the temporary folder, whichever of them the tool's data folder is
    // taken from.
    auto r = run("velnor-seed", {"5000"}, {{"XDG_DATA_HOME", home.path().string()}, {"HOME", home.path().string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The tool reports on standard error how many records it wrote and at what rate.
    EXPECT_NE(r.err.find("5000 records"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("records/s"), std::string::npos) << r.err;

    // The records are in the database file itself, not left in its write-ahead log.
    const auto file = home / "Velnor" / db::connection::DATABASE_FILE_NAME;
    // file_size throws on a missing file, so this also requires the -wal file to exist.
    EXPECT_EQ(std::filesystem::file_size(file.string() + "-wal"), 0u);
    auto conn = db::connection::open_database(file);
    ASSERT_TRUE(conn);
    const std::string today = iso_days_from_today(0);
    // Two days more than five 365-day years, one for each leap day such a span can hold.
    const std::string five_years_ago = iso_days_from_today(-5 * 365 - 2);
    const std::string in_a_month = iso_days_from_today(30);
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM fit_tests WHERE deleted_at IS NULL"), 5000);
    // Over all rows, deleted ones too: no two share id number, date, time and last name.
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM (SELECT DISTINCT id_number, test_date, test_time, last_name FROM fit_tests)"),
              5000);
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM fit_tests WHERE test_date > '" + today + "' OR test_date < '" +
                               five_years_ago + "'"),
              0);
    // Every year of the five holds tests, a fifth of them in the last 365 days; people come back year after year.
    const auto last_year = count(*conn, "SELECT COUNT(*) FROM fit_tests WHERE test_date >= date('now', '-365 days')");
    // 1000 is a fifth of 5000, give or take 50 for the random spread.
    EXPECT_GE(last_year, 950);
    EXPECT_LE(last_year, 1050);
    EXPECT_GE(count(*conn, "SELECT COUNT(DISTINCT substr(test_date, 1, 4)) FROM fit_tests"), 5);
    // Five tests per id number on average.
    EXPECT_EQ(count(*conn, "SELECT COUNT(DISTINCT id_number) FROM fit_tests"), 1000);
    EXPECT_GE(count(*conn, "SELECT COUNT(DISTINCT company) FROM fit_tests"), 10);
    EXPECT_GE(count(*conn, "SELECT COUNT(DISTINCT fit_test_operator) FROM fit_tests"), 5);
    EXPECT_GE(count(*conn, "SELECT COUNT(DISTINCT respirator) FROM fit_tests"), 8);

    // A failure rate between 4 and 16 percent of 5000.
    auto failed = count(*conn, "SELECT COUNT(*) FROM fit_tests WHERE overall_pass = 'N'");
    EXPECT_GT(failed, 200);
    EXPECT_LT(failed, 800);
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM fit_tests WHERE overall_pass NOT IN ('Y', 'N')"), 0);
    // A failed test has an exercise below the pass level; a passed one has none.
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM fit_tests WHERE overall_pass = 'N' AND 'N' NOT IN (normal_breathing_1_pass,"
                           " deep_breathing_pass, head_side_to_side_pass, head_up_and_down_pass, talk_out_loud_pass,"
                           " bending_over_pass, normal_breathing_2_pass)"),
              0);
    EXPECT_GT(count(*conn, "SELECT COUNT(*) FROM fit_tests WHERE due_date BETWEEN '" + today + "' AND '" + in_a_month + "'"),
              20);
    // 365 days, not a calendar year: across a leap day the due date falls a day before the
    // anniversary.
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM fit_tests WHERE due_date != date(test_date, '+365 days')"), 0);
    // Only the HH:MM shape is checked: first digit 0 to 2, minutes 00 to 59.
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM fit_tests WHERE test_time NOT GLOB '[0-2][0-9]:[0-5][0-9]'"), 0);
    // The indexes are back as a fresh store has them.
    TempDir fresh_dir("velnor-fresh");
    // A fresh store from open_database is the reference for the seeded store's indexes and
    // triggers.
    auto fresh = db::connection::open_database(fresh_dir / "fresh.sqlite");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(index_definitions(*conn), index_definitions(*fresh));
    // At least ten, so that two empty lists cannot pass the comparison above.
    EXPECT_GE(index_definitions(*conn).size(), 10u);
    // The search index was rebuilt from the records and the planner has their statistics.
    EXPECT_TRUE(conn->execute("INSERT INTO fit_tests_search(fit_tests_search) VALUES ('integrity-check')"));
    // The search index's answer must equal a plain LIKE scan over company.
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM fit_tests_search WHERE fit_tests_search MATCH '\"ACM\" AND \"CME\"'"),
              count(*conn, "SELECT COUNT(*) FROM fit_tests WHERE company LIKE '%ACME%'"));
    // sqlite_stat1 rows are written by ANALYZE.
    EXPECT_GT(count(*conn, "SELECT COUNT(*) FROM sqlite_stat1 WHERE idx = 'idx_list_order'"), 0);

    // A store that holds records is left as it is.
    auto again = run("velnor-seed", {"10"}, {{"XDG_DATA_HOME", home.path().string()}, {"HOME", home.path().string()}});
    // Status 1, unlike the 2 of a usage error; all rows, deleted ones included, stay at 5000.
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "velnor-seed: Database error: the store already holds 5000 records\n");
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM fit_tests"), 5000);
}

// No arguments, a non-number, a negative, two counts, the flag alone, or a trailing extra.
TEST(SeedTool, RefusesAMissingOrBadCount) {
    for (auto args : std::vector<std::vector<std::string>>{
             {}, {"x"}, {"-3"}, {"12", "13"}, {"--previous-schema"}, {"12", "--previous-schema", "x"}}) {
        auto r = run("velnor-seed", args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "usage: velnor-seed <count> [--previous-schema]\n");
    }
}

// The older layout: no search tables, idx_list_order, idx_live_company or statistics, but
// idx_sync_id, and the delete journal mode.
TEST(SeedTool, LeavesAStoreOfThePreviousVersionWhenAsked) {
    TempDir home("velnor-seed");
    auto r = run("velnor-seed", {"40", "--previous-schema"},
                 {{"XDG_DATA_HOME", home.path().string()}, {"HOME", home.path().string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    auto conn = db::Connection::open(home / "Velnor" / db::connection::DATABASE_FILE_NAME);
    ASSERT_TRUE(conn);
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM fit_tests"), 40);
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'fit_tests_search%' OR "
                           "name IN ('idx_list_order', 'idx_live_company', 'sqlite_stat1')"),
              0);
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_sync_id'"), 1);
    auto mode = conn->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && *mode->step());
    EXPECT_EQ(mode->column_text(0), "delete");
}

TEST(ReportPdfsTool, WritesDistinctReadableReportsADamagedOneAMultiPageOneAndAFastProtocolOne) {
    TempDir dir("velnor-pdfs");
    auto folder = dir / "in" / "reports";
    // --first 40 with a count of 3 gives reports 10040 to 10042, inside a nested folder the tool
    // has to create.
    auto r = run("velnor-report-pdfs", {folder.string(), "3", "--first", "40", "--damaged", "--pages", "20", "--fast"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Paths one per line: the numbered reports, then the damaged, multi-page and fast-protocol
    // files.
    EXPECT_EQ(r.out, (folder / "report-10040.pdf").string() + "\n" + (folder / "report-10041.pdf").string() + "\n" +
                         (folder / "report-10042.pdf").string() + "\n" + (folder / "damaged.pdf").string() + "\n" +
                         (folder / "multi-page.pdf").string() + "\n" + (folder / "fast-protocol.pdf").string() + "\n");

    // Read back through the core's own extractor and parser; report-10041 is not read back.
    for (auto [file, id, last] : {std::tuple{"report-10040.pdf", "10040", "DOE"}, {"report-10042.pdf", "10042", "DOE"},
                                  {"multi-page.pdf", "19999", "DOE"}, {"fast-protocol.pdf", "20417", "OKAFOR"}}) {
        auto text = velnor::extractor::pdf_reader::extract_text_from_pdf((folder / file).string());
        ASSERT_TRUE(text) << file;
        auto record = velnor::extractor::parser::parse_fit_test_data(*text);
        ASSERT_TRUE(record) << file;
        EXPECT_EQ(record->id_number, id) << file;
        EXPECT_EQ(record->last_name, last) << file;
    }
    auto multi = velnor::extractor::pdf_reader::extract_text_from_pdf((folder / "multi-page.pdf").string());
    ASSERT_TRUE(multi);
    // The last page's footer shows that all twenty pages were extracted.
    EXPECT_NE(multi->find("Page 20 of 20"), std::string::npos);
    EXPECT_FALSE(velnor::extractor::pdf_reader::extract_text_from_pdf((folder / "damaged.pdf").string()));

    // No arguments, no count, --pages 1 or an unknown flag are each usage errors.
    for (auto args : std::vector<std::vector<std::string>>{{}, {folder.string()}, {folder.string(), "2", "--pages", "1"},
                                                            {folder.string(), "2", "--bogus"}}) {
        EXPECT_EQ(run("velnor-report-pdfs", args).status, 2);
    }
}

}  // namespace

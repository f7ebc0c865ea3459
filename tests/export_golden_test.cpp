// The table exports and the backup document of one fixed store, compared byte for byte with the files in
// tests/golden: the order of the rows (ties, missing and unreadable creation times), which rows are left
// out (soft-deleted, unreadable) and how every awkward value is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "commands/backup.hpp"
#include "commands/export.hpp"
#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "support/child_process.hpp"
#include "support/csv_fixtures.hpp"
#include "support/store_fixtures.hpp"

namespace handlers = velnor::commands::handlers;
namespace backup = velnor::commands::backup;
using velnor::testing::exec_sql;
using velnor::testing::read_file;
using velnor::testing::TempDir;
using velnor::testing::write_file;

namespace {

const std::string GOLDEN_DIR = VELNOR_SOURCE_DIR "/tests/golden/";

std::string golden(const std::string& name) { return read_file(GOLDEN_DIR + name); }

#define EXPECT_GOLDEN(actual, name) EXPECT_EQ(actual, golden(name))

// Fourteen rows: ties in created_at broken by id, a NULL created_at (last), two unreadable creation times
// (left out), soft-deleted rows (left out), unreadable data values (empty), and values that need quoting or
// escaping in each format.
void fill_fixed_store() {
    for (int n = 1; n <= 14; ++n) velnor::testing::insert(velnor::testing::sample_record(n));
    exec_sql("UPDATE fit_tests SET created_at = '2024-05-0' || (id % 4) || ' 09:00:00'");
    exec_sql("UPDATE fit_tests SET created_at = '2024-05-01T09:00:00' WHERE id = 5");
    exec_sql("UPDATE fit_tests SET created_at = NULL WHERE id = 6");
    exec_sql("UPDATE fit_tests SET created_at = 20240501 WHERE id = 7");
    exec_sql("UPDATE fit_tests SET created_at = CAST(X'32303234FF' AS TEXT) WHERE id = 8");
    exec_sql("UPDATE fit_tests SET deleted_at = '2024-06-01 00:00:00', sync_id = 'gone-' || id WHERE id IN (9, 10)");
    exec_sql("UPDATE fit_tests SET sync_id = 'srv-1', updated_at = '2024-05-02T00:00:00+00:00', is_synced = 1 "
             "WHERE id = 1");
    exec_sql("UPDATE fit_tests SET is_synced = NULL, note = NULL, model = 42 WHERE id = 2");
    exec_sql("UPDATE fit_tests SET is_synced = 'x', company = CAST(X'41FE' AS TEXT), mask = X'00' WHERE id = 3");
    exec_sql("UPDATE fit_tests SET company = 'Acme, Inc.', last_name = 'O\"Brien', note = 'line one' || char(10) || "
             "'line two' || char(13) || char(10) || 'three' WHERE id = 4");
    exec_sql("UPDATE fit_tests SET first_name = 'Jos' || char(233) || ' ' || char(252), location = ' spaced ', "
             "head_wear = 'cr' || char(13) || 'only', glasses = 'tab' || char(9) || 'here' WHERE id = 11");
    exec_sql("UPDATE fit_tests SET note = '_x0041_ and _x263a__x005F_', filter = 'back\\slash /', "
             "mask_style = 'unit' || char(31) || 'sep' || char(127), respirator = '' WHERE id = 12");
    exec_sql("UPDATE fit_tests SET overall_fit_factor = '00183', test_date = '03/07/2024', note = '\"' WHERE id = 13");
}

std::string run(const std::string& command) { return velnor::testing::command_output(command); }

// Every part of the workbook package but the document properties (which carry the time it was made), in
// name order, each after a "== name ==" line.
std::string xlsx_parts(const std::string& path) {
    return run("/usr/bin/python3 -c 'import sys, zipfile\n"
               "z = zipfile.ZipFile(sys.argv[1])\n"
               "for n in sorted(z.namelist()):\n"
               "    if n != \"docProps/core.xml\":\n"
               "        sys.stdout.buffer.write(b\"== \" + n.encode() + b\" ==\\n\" + z.read(n) + b\"\\n\")\n' '" +
               path + "'");
}

struct Selection {
    const char* name;
    std::optional<std::vector<std::int64_t>> ids;
};

// All records, and a choice with a repeated, a soft-deleted, an unreadable, a missing and a NULL-dated id.
const Selection SELECTIONS[] = {
    {"all", std::nullopt},
    {"chosen", std::vector<std::int64_t>{13, 3, 9, 7, 3, 999, 6, 1, 11}},
};

}  // namespace

TEST(GoldenExports, CsvAndXlsxOfAFixedStore) {
    velnor::testing::TempStore store;
    TempDir dir;
    fill_fixed_store();
    for (const auto& s : SELECTIONS) {
        SCOPED_TRACE(s.name);
        const std::string csv = (dir / (std::string(s.name) + ".csv")).string();
        auto c = handlers::export_records_csv(s.ids, csv);
        ASSERT_TRUE(c.ok()) << c.error_text();
        EXPECT_GOLDEN(read_file(csv), std::string(s.name) + ".csv");

        const std::string xlsx = (dir / (std::string(s.name) + ".xlsx")).string();
        auto x = handlers::export_records_xlsx(s.ids, xlsx);
        ASSERT_TRUE(x.ok()) << x.error_text();
        EXPECT_EQ(x.json(), c.json());
        EXPECT_GOLDEN(xlsx_parts(xlsx), std::string(s.name) + ".xlsx.txt");
    }
}

TEST(GoldenExports, BackupDocumentOfAFixedStore) {
    velnor::testing::TempStore store;
    fill_fixed_store();
    const backup::TimePoint at = std::chrono::sys_days{std::chrono::year{2024} / 6 / 2} + std::chrono::hours(8) +
                                 std::chrono::microseconds(250);
    auto r = backup::create_local_backup(at);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_GOLDEN(r->json_string, "backup.json");
    EXPECT_EQ(r->record_count, 10u);
    EXPECT_EQ(r->checksum, backup::calculate_checksum(golden("backup.json")));
    EXPECT_GOLDEN(backup::to_json(*r), "backup_answer.json");
    // The command's answer, built with the document written straight into it.
    auto answer = backup::local_backup_answer(at);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_GOLDEN(*answer, "backup_answer.json");
}

namespace {

namespace ex = velnor::commands::export_;
namespace conn = velnor::database::connection;
namespace q = velnor::database::queries;
using velnor::database::models::FitTestRecord;

// The live records the list queries answer (get_all_records_for_export, ordered in C++), those among `ids`
// when given.
std::vector<FitTestRecord> listed(const std::optional<std::vector<std::int64_t>>& ids) {
    auto all = conn::with_connection([](velnor::database::Connection& c) { return q::get_all_records_for_export(c); });
    EXPECT_TRUE(all.has_value());
    if (!all) return {};
    if (!ids || ids->empty()) return *all;
    std::vector<FitTestRecord> chosen;
    for (auto& r : *all)
        if (std::find(ids->begin(), ids->end(), *r.id) != ids->end()) chosen.push_back(std::move(r));
    return chosen;
}

}  // namespace

// On randomised stores (creation times drawn from a few values, so most rows tie; NULL and unreadable
// creation times; soft-deleted rows) the streamed exports write exactly the files that the store's record
// lists give.
TEST(GoldenExports, StreamedExportsMatchTheRecordLists) {
    std::mt19937 rng(24);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        velnor::testing::TempStore store;
        TempDir dir;
        const int rows = 150 + round * 100;
        exec_sql("BEGIN");
        for (int n = 1; n <= rows; ++n) velnor::testing::insert(velnor::testing::sample_record(n));
        for (int id = 1; id <= rows; ++id) {
            const std::string at = "UPDATE fit_tests SET created_at = ";
            switch (rng() % 9) {
                case 0: exec_sql(at + "NULL WHERE id = " + std::to_string(id)); break;
                case 1: exec_sql(at + std::to_string(rng() % 3) + " WHERE id = " + std::to_string(id)); break;
                default:
                    exec_sql(at + "'2024-0" + std::to_string(1 + rng() % 3) + "-01 0" + std::to_string(rng() % 2) +
                             ":00:00' WHERE id = " + std::to_string(id));
            }
            if (rng() % 7 == 0) exec_sql("UPDATE fit_tests SET deleted_at = 'x', sync_id = 's' || id WHERE id = " + std::to_string(id));
        }
        exec_sql("COMMIT");
        std::vector<std::int64_t> some;
        for (int k = 0; k < 60; ++k) some.push_back(1 + static_cast<std::int64_t>(rng() % (rows + 20)));
        for (const auto& ids : {std::optional<std::vector<std::int64_t>>(), std::optional(some)}) {
            SCOPED_TRACE(ids ? "chosen" : "all");
            const auto expected = listed(ids);
            auto csv = handlers::export_records_csv(ids, (dir / "s.csv").string());
            ASSERT_TRUE(csv.ok()) << csv.error_text();
            EXPECT_EQ(csv.json(), std::to_string(expected.size()));
            ASSERT_TRUE(ex::write_csv(ex::table_of(expected), (dir / "l.csv").string()).has_value());
            EXPECT_EQ(read_file((dir / "s.csv").string()), read_file((dir / "l.csv").string()));

            ASSERT_TRUE(handlers::export_records_xlsx(ids, (dir / "s.xlsx").string()).ok());
            ASSERT_TRUE(ex::write_xlsx(ex::table_of(expected), (dir / "l.xlsx").string()).has_value());
            EXPECT_EQ(xlsx_parts((dir / "s.xlsx").string()), xlsx_parts((dir / "l.xlsx").string()));
        }
    }
}

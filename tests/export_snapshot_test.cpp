// The table exports read their rows from a snapshot: writes sent while an export is under way are answered
// before it ends, and the export holds exactly the rows of its start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "commands/export.hpp"
#include "support/child_process.hpp"
#include "support/csv_fixtures.hpp"
#include "support/dispatch_calls.hpp"
#include "support/store_fixtures.hpp"
#include "util/csv.hpp"

namespace ex = velnor::commands::export_;
using velnor::testing::deliver;
using velnor::testing::TempDir;
using velnor::testing::text_of;
using Json = nlohmann::json;

namespace {

constexpr auto GUARD = std::chrono::seconds(60);  // only against a hang; never a timing assertion

// "<id_number> <last_name>" of every row of an exported CSV file after its header.
std::vector<std::string> csv_people(const std::string& path) {
    auto reader = velnor::util::csv::Reader::open(path);
    EXPECT_TRUE(reader.has_value());
    std::vector<std::string> out, fields;
    std::string error;
    std::size_t id = 0, last = 0;
    for (bool header = true; reader->next(fields, error) == velnor::util::csv::Reader::Status::Record; header = false) {
        if (header) {
            auto column = [&](const char* name) {
                return static_cast<std::size_t>(std::find(fields.begin(), fields.end(), name) - fields.begin());
            };
            id = column("id_number");
            last = column("last_name");
            EXPECT_LT(std::max(id, last), fields.size());
        } else if (std::max(id, last) < fields.size()) {
            out.push_back(fields[id] + " " + fields[last]);
        }
    }
    return out;
}

// The same of the first sheet of an exported workbook, as openpyxl reads it.
std::vector<std::string> xlsx_people(const std::string& path) {
    const std::string text = velnor::testing::command_output(
        "/usr/bin/python3 -c 'import sys, openpyxl\n"
        "rows = list(openpyxl.load_workbook(sys.argv[1]).worksheets[0].iter_rows(values_only=True))\n"
        "id, last = rows[0].index(\"id_number\"), rows[0].index(\"last_name\")\n"
        "for row in rows[1:]: print(row[id], row[last])' '" + path + "' 2>&1");
    std::vector<std::string> out;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        out.push_back(text.substr(at, end - at));
    return out;
}

}  // namespace

TEST(ExportSnapshot, WritesDuringAnExportAreAnsweredAndTheExportKeepsTheRowsOfItsStart) {
    using Writer = velnor::Outcome<std::uint64_t> (*)(const ex::Rows&, const std::string&);
    struct Case {
        const char* name;
        Writer write;
        std::vector<std::string> (*people)(const std::string&);
    } cases[] = {{"csv", &ex::write_csv, &csv_people}, {"xlsx", &ex::write_xlsx, &xlsx_people}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velnor::testing::TempStore store;
        TempDir dir;
        std::vector<std::int64_t> ids;
        for (int n = 1; n <= 3; ++n) ids.push_back(velnor::testing::insert(velnor::testing::sample_record(n)));
        velnor::testing::exec_sql("UPDATE fit_tests SET created_at = '2024-01-0' || id || ' 08:00:00'");

        const std::string import = (dir / "import.csv").string();
        const auto headers = velnor::testing::portacount_headers();
        velnor::testing::write_file(import, velnor::testing::render_csv({headers, {velnor::testing::sample_row(headers, 9)}}));

        auto selected = ex::select_records(std::nullopt);
        ASSERT_TRUE(selected) << selected.error();
        // At its first row the export stops until a settings write, a deletion and an import are answered.
        std::vector<std::string> during;
        ex::Rows rows = [&](const ex::RowSink& sink) {
            return (*selected)([&](const ex::Row& row) {
                if (during.empty()) {
                    auto saved = deliver("save_setting", Json{{"key", "theme"}, {"value", "dark"}});
                    during.push_back(text_of(saved, GUARD));
                    auto deleted = deliver("delete_records", Json{{"ids", {ids[0]}}});
                    during.push_back(text_of(deleted, GUARD));
                    auto imported = deliver("import_csv", Json{{"path", import}});
                    const std::string answer = text_of(imported, GUARD);
                    during.push_back(answer.find(R"("imported":1,)") != std::string::npos ? "imported" : answer);
                    auto count = deliver("get_record_count", Json::object());
                    during.push_back(text_of(count, GUARD));
                }
                return sink(row);
            });
        };
        const std::string out = (dir / (std::string("out.") + c.name)).string();
        auto written = c.write(rows, out);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(during, (std::vector<std::string>{"null", "1", "imported", "3"}));
        EXPECT_EQ(*written, 3u);
        // The three of the start, newest first: the deleted one kept, the imported one not there.
        EXPECT_EQ(c.people(out), (std::vector<std::string>{"ID3 Smith3", "ID2 Smith2", "ID1 Smith1"}));

        auto setting = deliver("get_setting", Json{{"key", "theme"}});
        EXPECT_EQ(text_of(setting, GUARD), "\"dark\"");
    }
}

// CSV import benchmark: import_csv of an instrument file of 10,000 new rows (unless a count is given) into an
// empty store, beside the sqlite3 shell inserting the same records into an empty store of the same schema
// (indexes and search-index triggers included) in one transaction. Each side runs three times on fresh
// stores; prints medians and their ratio as "name: value unit" lines.
//
//   csv_import_bench [ROWS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/import_csv.hpp"
#include "database/connection.hpp"
#include "database/models.hpp"
#include "database/row_reader.hpp"
#include "support/csv_fixtures.hpp"
#include "support/store_fixtures.hpp"
#include "support/bench_support.hpp"

namespace fs = std::filesystem;
namespace conn = velnor::database::connection;
namespace ic = velnor::commands::import_csv;
using velnor::database::models::DATA_FIELDS;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int RUNS = 3;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "csv_import_bench: %s\n", what.c_str());
    std::exit(1);
}

using velnor::testing::median;
using velnor::testing::seconds_of;

void append_literal(std::string& out, const std::string& value) {
    out += '\'';
    for (char c : value) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
}

// The records of the file's rows as one transaction of INSERT statements for the shell.
std::string insert_script(const velnor::testing::CsvTable& table) {
    std::string sql = "BEGIN;\n";
    const std::string head = "INSERT INTO fit_tests (" + velnor::database::detail::data_column_list() + ") VALUES (";
    for (const auto& row : table.rows) {
        const auto record = ic::parse_csv_row(row, table.headers);
        sql += head;
        for (std::size_t f = 0; f < DATA_FIELDS.size(); ++f) {
            if (f) sql += ", ";
            append_literal(sql, record.*DATA_FIELDS[f].member);
        }
        sql += ");\n";
    }
    sql += "COMMIT;\n";
    return sql;
}

// An empty store of the application's schema in its own folder.
fs::path empty_store(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path file = dir / "velnor_database.sqlite";
    auto opened = conn::open_database(file);
    if (!opened) die("cannot create a store: " + opened.error().to_string());
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc == 2 ? std::atoi(argv[1]) : 10'000;
    if (rows <= 0) die("usage: csv_import_bench [ROWS]");
    velnor::testing::TempDir dir("velnor-csv-import-bench");

    velnor::testing::CsvTable table{velnor::testing::portacount_headers(), {}};
    for (int n = 1; n <= rows; ++n) table.rows.push_back(velnor::testing::sample_row(table.headers, n));
    const std::string csv = (dir / "instrument.csv").string();
    velnor::testing::write_file(csv, velnor::testing::render_csv(table));
    const std::string script = (dir / "insert.sql").string();
    velnor::testing::write_file(script, insert_script(table));

    std::vector<double> imports, shell;
    for (int run = 0; run < RUNS; ++run) {
        {
            velnor::testing::TempStore store;
            imports.push_back(seconds_of([&] {
                auto r = ic::import_csv(csv);
                if (!r) die(r.error());
                if (r->imported != static_cast<std::uint64_t>(rows)) die("import stored too few rows: " + r->message);
            }));
        }
        const fs::path db = empty_store(dir / ("shell-" + std::to_string(run)));
        const std::string cmd = "sqlite3 '" + db.string() + "' < '" + script + "'";
        shell.push_back(seconds_of([&] {
            if (std::system(cmd.c_str()) != 0) die("sqlite3 shell failed");
        }));
        fs::remove_all(db.parent_path());
    }
    std::printf("csv_import_rows: %d rows\n", rows);
    std::printf("csv_import_seconds: %.3f s\n", median(imports));
    std::printf("sqlite3_shell_one_transaction_seconds: %.3f s\n", median(shell));
    std::printf("csv_import_vs_shell: %.2f x\n", median(imports) / median(shell));
    return 0;
}

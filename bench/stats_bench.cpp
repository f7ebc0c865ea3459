// Statistics and analytics over 100,000 records, medians; the same statements run through the sqlite3
// shell on the same file as the reference.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/queries.hpp"
#include "database/stats_queries.hpp"
#include "support/store_fixtures.hpp"

using namespace velnor;
using database::Connection;
namespace conn = database::connection;
namespace q = database::queries;

namespace {

double median_ms(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

std::vector<std::string> captured;

int trace(unsigned, void*, void* stmt, void*) {
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql) captured.emplace_back(sql);
    sqlite3_free(sql);
    return 0;
}

// The statements one operation runs, captured from the connection.
std::vector<std::string> statements_of(const std::function<void(Connection&)>& op) {
    captured.clear();
    (void)conn::with_connection([&](Connection& c) -> Result<void> {
        sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, trace, nullptr);
        op(c);
        sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
        return ok();
    });
    return captured;
}

double shell_ms(const std::string& file, const std::vector<std::string>& statements, const std::string& sql_path) {
    {
        std::ofstream out(sql_path);
        for (const auto& s : statements) out << s << ";\n";
    }
    std::string run = "sqlite3 '" + file + "' < '" + sql_path + "' > /dev/null";
    std::string empty = "sqlite3 '" + file + "' < /dev/null > /dev/null";
    double with = median_ms(5, [&] { (void)std::system(run.c_str()); });
    double without = median_ms(5, [&] { (void)std::system(empty.c_str()); });
    return with - without;
}

}  // namespace

int main() {
    testing::TempStore store;
    (void)conn::with_connection([](Connection& c) -> Result<void> {
        auto tx = database::Transaction::begin(c);
        if (!tx) return tx.take_error();
        for (int i = 0; i < 100000; ++i) {
            // a record of realistic size: short values as the instrument prints them
            database::models::FitTestRecord r;
            r.id_number = "E" + std::to_string(100000 + i);
            r.last_name = "Surname" + std::to_string(i % 5000);
            r.first_name = "Given" + std::to_string(i % 300);
            r.test_time = std::to_string(8 + i % 9) + ":" + std::to_string(10 + i % 50);
            r.due_date = "2025-05-" + std::to_string(10 + i % 18);
            r.mask = "Half face";
            r.portacount_sn = "8030" + std::to_string(i % 7);
            r.protocol = "OSHA";
            r.pass_level = "100";
            for (const auto& ex : database::models::EXERCISES) {
                std::string p(ex.prefix);
                for (const auto& f : database::models::DATA_FIELDS) {
                    if (f.name == p + "_duration") r.*f.member = "60";
                    if (f.name == p + "_fit_factor") r.*f.member = std::to_string(50 + i % 300);
                    if (f.name == p + "_pass") r.*f.member = i % 7 ? "Y" : "N";
                }
            }
            r.overall_pass = i % 3 ? "Y" : "N";
            r.company = "Company" + std::to_string(i % 200);
            r.respirator = "Resp" + std::to_string(i % 40);
            r.fit_test_operator = "Op" + std::to_string(i % 15);
            r.overall_fit_factor = std::to_string(i % 2500);
            r.test_date = (i % 2 ? "3/" + std::to_string(1 + i % 28) + "/2024" : "2024-05-" + std::to_string(10 + i % 18));
            VELNOR_TRY(q::insert_record(c, r));
        }
        return tx->commit();
    });

    struct Op {
        const char* name;
        std::function<void(Connection&)> run;
    };
    const Op ops[] = {
        {"get_statistics", [](Connection& c) { (void)q::get_statistics(c); }},
        {"get_analytics(None)", [](Connection& c) { (void)q::get_analytics(c, std::nullopt); }},
        {"get_analytics(30)", [](Connection& c) { (void)q::get_analytics(c, 30); }},
    };
    for (const auto& op : ops) {
        double ours = median_ms(5, [&] {
            (void)conn::with_connection([&](Connection& c) {
                op.run(c);
                return Result<int>(0);
            });
        });
        auto statements = statements_of(op.run);
        double shell = shell_ms(store.file().string(), statements, (store.dir() / "stmts.sql").string());
        std::printf("%s: %.1f ms\n", op.name, ours);
        std::printf("%s sqlite3 shell: %.1f ms\n", op.name, shell);
    }
    return 0;
}

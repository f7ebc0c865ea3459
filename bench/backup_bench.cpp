// Backup benchmark: builds the backup document for 100,000 records and restores it (merged into an
// empty store, and replacing a full one). Prints medians and peak memory as "name: value unit" lines.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "commands/backup.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "support/store_fixtures.hpp"

namespace backup = velnor::commands::backup;
namespace conn = velnor::database::connection;
namespace q = velnor::database::queries;
using velnor::database::Connection;
using velnor::database::Transaction;
using velnor::database::models::DATA_FIELDS;
using velnor::database::models::FitTestRecord;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int RECORDS = 100'000;
constexpr int DOCUMENT_RUNS = 5;
constexpr int RESTORE_RUNS = 3;

double seconds_of(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double peak_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// A record with values of the sizes a fit-test report gives; its duplicate identity is unique.
FitTestRecord bench_record(int n) {
    static const char* LAST[] = {"Anderson", "Brown", "Castillo", "Dubois", "Evans", "Fischer", "Garcia", "Huang"};
    static const char* COMPANY[] = {"Northwind Mining", "Acme Fabrication", "Harbor Health", "Summit Builders"};
    FitTestRecord r;
    r.id_number = "E" + std::to_string(100000 + n);
    r.last_name = LAST[n % 8];
    r.first_name = "Jordan";
    r.company = COMPANY[n % 4];
    r.location = "Site " + std::to_string(n % 40);
    r.test_date = "2024-" + std::to_string(10 + n % 3) + "-" + std::to_string(10 + n % 19);
    r.test_time = std::to_string(7 + n % 10) + ":" + std::to_string(10 + n % 50) + ":00";
    r.due_date = "2025-" + std::to_string(10 + n % 3) + "-" + std::to_string(10 + n % 19);
    r.note = n % 10 == 0 ? "Re-test after facial hair, \"beard\" noted" : "";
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
    for (std::size_t f = 25; f < 46; f += 3) {
        r.*DATA_FIELDS[f].member = "60";
        r.*DATA_FIELDS[f + 1].member = std::to_string(100 + n % 150);
        r.*DATA_FIELDS[f + 2].member = "Y";
    }
    r.overall_fit_factor = std::to_string(150 + n % 100);
    r.overall_pass = n % 17 == 0 ? "N" : "Y";
    return r;
}

void seed() {
    auto r = conn::with_connection([](Connection& c) -> velnor::Result<void> {
        auto tx = Transaction::begin(c);
        if (!tx) return tx.take_error();
        for (int n = 0; n < RECORDS; ++n) {
            auto id = q::insert_record(c, bench_record(n));
            if (!id) return id.take_error();
        }
        return tx->commit();
    });
    if (!r) die("seed failed: " + r.error().to_string());
}

std::int64_t count_rows() {
    auto n = conn::with_connection([](Connection& c) { return velnor::database::query_int64(c, "SELECT COUNT(*) FROM fit_tests"); });
    if (!n) die("count failed: " + n.error().to_string());
    return *n;
}

void clear_rows() {
    auto r = conn::with_connection([](Connection& c) { return c.execute("DELETE FROM fit_tests"); });
    if (!r) die("clear failed: " + r.error().to_string());
}

}  // namespace

int main() {
    velnor::testing::TempDir dir("velnor-backup-bench");
    if (auto r = conn::init_database_at(dir / "velnor_database.sqlite"); !r) die("init failed: " + r.error().to_string());
    seed();

    std::string document;
    std::vector<double> build;
    for (int i = 0; i < DOCUMENT_RUNS; ++i) {
        build.push_back(seconds_of([&] {
            auto r = backup::create_local_backup();
            if (!r.ok()) die(r.error);
            document = std::move(r.value->json_string);
        }));
    }
    const double document_peak = peak_mib();

    // The three steps of the build on their own: reading the live records, writing, hashing.
    std::vector<double> query, write, hash;
    for (int i = 0; i < DOCUMENT_RUNS; ++i) {
        std::vector<FitTestRecord> records;
        query.push_back(seconds_of([&] {
            auto r = conn::with_connection([](Connection& c) { return q::get_all_records_for_export(c); });
            if (!r) die(r.error().to_string());
            records = std::move(*r);
        }));
        auto doc = backup::make_backup_data(std::move(records), "2024-01-01T00:00:00+00:00");
        std::string text;
        write.push_back(seconds_of([&] { backup::write_json(text, doc); }));
        hash.push_back(seconds_of([&] { (void)backup::calculate_checksum(text); }));
    }

    std::vector<double> read;
    for (int i = 0; i < DOCUMENT_RUNS; ++i) {
        read.push_back(seconds_of([&] {
            auto d = backup::read_backup_data(document);
            if (!d.ok()) die(d.error());
        }));
    }

    std::vector<double> merge, replace;
    for (int i = 0; i < RESTORE_RUNS; ++i) {
        clear_rows();
        merge.push_back(seconds_of([&] {
            auto r = backup::restore_backup(document, true);
            if (!r.ok()) die(r.error);
            if (r.value->restored_count != RECORDS) die("merge restored too few records");
        }));
        replace.push_back(seconds_of([&] {
            auto r = backup::restore_backup(document, false);
            if (!r.ok()) die(r.error);
            if (r.value->restored_count != RECORDS) die("replace restored too few records");
        }));
    }
    if (count_rows() != RECORDS) die("store does not hold the restored records");
    const double restore_peak = peak_mib();

    std::printf("backup_records: %d records\n", RECORDS);
    std::printf("backup_document_size: %.1f MiB\n", static_cast<double>(document.size()) / (1024.0 * 1024.0));
    std::printf("backup_document_build_median: %.3f s\n", median(build));
    std::printf("backup_document_step_query_median: %.3f s\n", median(query));
    std::printf("backup_document_step_write_median: %.3f s\n", median(write));
    std::printf("backup_document_step_checksum_median: %.3f s\n", median(hash));
    std::printf("backup_document_read_median: %.3f s\n", median(read));
    std::printf("backup_peak_memory_after_build: %.0f MiB\n", document_peak);
    std::printf("backup_restore_merge_empty_median: %.3f s\n", median(merge));
    std::printf("backup_restore_replace_median: %.3f s\n", median(replace));
    std::printf("backup_peak_memory_after_restore: %.0f MiB\n", restore_peak);
    return 0;
}

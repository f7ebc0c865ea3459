// Backup benchmark: builds the backup document for 100,000 records and restores it (merged into an
// empty store, and replacing a full one); then builds the document of a store filled by velnor-seed
// (1,000,000 records unless a count is given), as the command's answer and as the upload's document, each in
// a fresh process with its peak memory above the process's memory once the store is open. Prints medians
// and peak memory as "name: value unit" lines.
//
//   backup_bench [COUNT]                runs everything
//   backup_bench --document KIND DB     one build (answer or upload) over DB; used by the above
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/backup.hpp"
#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "support/bench_support.hpp"
#include "support/store_fixtures.hpp"

namespace backup = velnor::commands::backup;
namespace conn = velnor::database::connection;
namespace q = velnor::database::queries;
namespace fs = std::filesystem;
using velnor::database::Connection;
using velnor::database::Transaction;
using velnor::database::models::DATA_FIELDS;
using velnor::database::models::FitTestRecord;

namespace {

using Clock = std::chrono::steady_clock;

// The in-process store gets this many records; every merge and replace restore must report exactly
// this count, and the store must hold it at the end.
constexpr int RECORDS = 100'000;
constexpr int DOCUMENT_RUNS = 5;
// Restores repeat fewer times than builds; the median of three is the middle run.
constexpr int RESTORE_RUNS = 3;

using velnor::testing::median;
using velnor::testing::seconds_of;

// Reads a peak, which never falls within a process, so every later reading also covers all that
// came before; the large builds therefore each run in a fresh process.
double peak_mib() { return velnor::testing::peak_rss_mb(); }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// A record with values of the sizes a fit-test report gives; its duplicate identity is unique.
FitTestRecord bench_record(int n) {
    static const char* LAST[] = {"Anderson", "Brown", "Castillo", "Dubois", "Evans", "Fischer", "Garcia", "Huang"};
    static const char* COMPANY[] = {"Northwind Mining", "Acme Fabrication", "Harbor Health", "Summit Builders"};
    FitTestRecord r;
    // Each n gives its own identity number, e.g. n = 0 gives E100000 and n = 99,999 gives E199999.
    r.id_number = "E" + std::to_string(100000 + n);
    r.last_name = LAST[n % 8];
    r.first_name = "Jordan";
    r.company = COMPANY[n % 4];
    r.location = "Site " + std::to_string(n % 40);
    // Month 10 to 12 and day 10 to 28 always take two digits; n = 25 gives month 11 and day 16, so
    // "2024-11-16".
    r.test_date = "2024-" + std::to_string(10 + n % 3) + "-" + std::to_string(10 + n % 19);
    // Hour runs 7 to 16 and minute 10 to 59; n = 25 gives "12:35:00", n = 0 gives "7:10:00".
    r.test_time = std::to_string(7 + n % 10) + ":" + std::to_string(10 + n % 50) + ":00";
    r.due_date = "2025-" + std::to_string(10 + n % 3) + "-" + std::to_string(10 + n % 19);
    // Every tenth record carries a note with a comma and double quotes, so the written text holds
    // characters that need quoting.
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
    // Seven groups, at indexes 25, 28 and so on up to 43, each fill three consecutive fields with
    // "60", a number from 100 to 249 and "Y"; the last index touched is 45.
    for (std::size_t f = 25; f < 46; f += 3) {
        r.*DATA_FIELDS[f].member = "60";
        r.*DATA_FIELDS[f + 1].member = std::to_string(100 + n % 150);
        r.*DATA_FIELDS[f + 2].member = "Y";
    }
    r.overall_fit_factor = std::to_string(150 + n % 100);
    // Every seventeenth record, n = 0 included, fails overall.
    r.overall_pass = n % 17 == 0 ? "N" : "Y";
    return r;
}

// All inserts share one transaction with one commit; the first failed insert returns its error
// before the commit, and die reports it.
void seed() {
    auto r = conn::with_connection([](Connection& c) -> velnor::Result<void> {
        auto tx = Transaction::begin(c);
        if (!tx) return std::unexpected(std::move(tx).error());
        for (int n = 0; n < RECORDS; ++n) {
            auto id = q::insert_record(c, bench_record(n));
            if (!id) return std::unexpected(std::move(id).error());
        }
        return tx->commit();
    });
    if (!r) die("seed failed: " + r.error().to_string());
}

std::int64_t count_rows() {
    // Counts every row, with no filter on deleted_at.
    auto n = conn::with_connection([](Connection& c) { return velnor::database::query_int64(c, "SELECT COUNT(*) FROM fit_tests"); });
    if (!n) die("count failed: " + n.error().to_string());
    return *n;
}

void clear_rows() {
    // Empties the table so the next merge restores into an empty store.
    auto r = conn::with_connection([](Connection& c) { return c.execute("DELETE FROM fit_tests"); });
    if (!r) die("clear failed: " + r.error().to_string());
}

// In the child: opens the store, then builds the document once; prints seconds, idle MB, peak MB and the
// bytes built (the command's answer, or the document the upload sends).
int run_document(const std::string& kind, const std::string& db) {
    // Memory is read right after the store opens, so peak minus idle is what the build itself
    // added.
    if (auto r = conn::init_database_at(db); !r) die("init failed: " + r.error().to_string());
    const double idle = peak_mib();
    std::size_t bytes = 0;
    const double t = seconds_of([&] {
        if (kind == "answer") {
            auto answer = velnor::commands::handlers::create_local_backup();
            if (!answer.ok()) die(answer.error_text());
            bytes = answer.json().size();
        } else {
            auto r = backup::create_local_backup();
            if (!r.has_value()) die(r.error());
            bytes = r->json_string.size();
        }
    });
    // Four space-separated values, which large_document parses in this order.
    std::printf("%.3f %.1f %.1f %zu\n", t, idle, peak_mib(), bytes);
    return 0;
}

// The document of a store of `count` seeded records, built in fresh processes.
void large_document(std::uint64_t count) {
    velnor::testing::TempDir dir("velnor-backup-bench-large");
    const fs::path db = velnor::testing::seed_store(dir.path(), count);
    std::printf("backup_large_records: %llu records\n", static_cast<unsigned long long>(count));
    double document_mb = 0;
    for (const char* kind : {"upload", "answer"}) {
        // Each kind runs in its own process with a limit of 1800 seconds, so one build's peak
        // never shows in the other's reading.
        const std::string line = velnor::testing::run_self({"--document", kind, db.string()}, std::chrono::seconds(1800));
        double seconds = 0, idle = 0, peak = 0;
        unsigned long long bytes = 0;
        // The line must yield all four values, or the run stops.
        if (std::sscanf(line.c_str(), "%lf %lf %lf %llu", &seconds, &idle, &peak, &bytes) != 4) die("bad line " + line);
        const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
        // The upload runs first, so document_mb already holds its size when the goal is printed.
        if (std::strcmp(kind, "upload") == 0) {
            document_mb = mb;
            std::printf("backup_large_document_size: %.1f MiB\n", mb);
        } else {
            std::printf("backup_large_answer_size: %.1f MiB\n", mb);
        }
        std::printf("backup_large_%s_build: %.3f s\n", kind, seconds);
        std::printf("backup_large_%s_peak_above_idle: %.1f MiB\n", kind, peak - idle);
    }
    // The goal grows with the upload document: a 400 MiB document gives 1.5 × 400 + 50 = 650 MiB.
    std::printf("backup_large_peak_goal: %.1f MiB\n", 1.5 * document_mb + 50);
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode: four arguments with --document run one build and print its line.
    if (argc == 4 && std::strcmp(argv[1], "--document") == 0) return run_document(argv[2], argv[3]);
    // One argument sets the large store's record count; text that is not a number gives 0.
    const std::uint64_t large = argc == 2 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    velnor::testing::TempDir dir("velnor-backup-bench");
    if (auto r = conn::init_database_at(dir / "velnor_database.sqlite"); !r) die("init failed: " + r.error().to_string());
    seed();

    std::string document;
    std::vector<double> build;
    // The document of the last build is kept; the read and restore runs below all use it.
    for (int i = 0; i < DOCUMENT_RUNS; ++i) {
        build.push_back(seconds_of([&] {
            auto r = backup::create_local_backup();
            if (!r.has_value()) die(r.error());
            document = std::move(r->json_string);
        }));
    }
    // Taken after the builds and before the step runs, so it reflects the builds alone.
    const double document_peak = peak_mib();

    // The three steps of the build on their own: reading the live records, writing, hashing.
    std::vector<double> query, write, hash;
    for (int i = 0; i < DOCUMENT_RUNS; ++i) {
        std::vector<FitTestRecord> records;
        query.push_back(seconds_of([&] {
            // Only the reading of live records is timed here; assembling the document from them is
            // not.
            auto r = conn::with_connection([](Connection& c) { return q::get_all_records_for_export(c); });
            if (!r) die(r.error().to_string());
            records = std::move(*r);
        }));
        // A fixed timestamp string is passed, so every run assembles the same document.
        auto doc = backup::make_backup_data(std::move(records), "2024-01-01T00:00:00+00:00");
        std::string text;
        // Writing and hashing are timed apart, the hash over the text just written.
        write.push_back(seconds_of([&] { backup::write_json(text, doc); }));
        hash.push_back(seconds_of([&] { (void)backup::calculate_checksum(text); }));
    }

    std::vector<double> read;
    for (int i = 0; i < DOCUMENT_RUNS; ++i) {
        read.push_back(seconds_of([&] {
            auto d = backup::read_backup_data(document);
            if (!d.has_value()) die(d.error());
        }));
    }

    std::vector<double> merge, replace;
    for (int i = 0; i < RESTORE_RUNS; ++i) {
        // Each round empties the store, merges into it, then replaces the records the merge just
        // stored, so the replace always meets a full store.
        clear_rows();
        merge.push_back(seconds_of([&] {
            auto r = backup::restore_backup(document, true);
            if (!r.has_value()) die(r.error());
            // A restore that stores fewer or more records than were built stops the run.
            if (r->restored_count != RECORDS) die("merge restored too few records");
        }));
        replace.push_back(seconds_of([&] {
            auto r = backup::restore_backup(document, false);
            if (!r.has_value()) die(r.error());
            if (r->restored_count != RECORDS) die("replace restored too few records");
        }));
    }
    // After the last replace the table must hold exactly RECORDS rows, deleted ones included.
    if (count_rows() != RECORDS) die("store does not hold the restored records");
    // Covers the builds, steps, reads and restores, since the peak only grows.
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
    // Runs last; its builds happen in child processes, so they add nothing to the readings above.
    large_document(large);
    return 0;
}

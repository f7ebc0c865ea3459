// PDF report export: median time of one report, and a batch of 1,000 stored records.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/export_pdf.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "support/store_fixtures.hpp"

namespace fs = std::filesystem;
using velnor::database::models::FitTestRecord;

namespace {

// Every data field gets the first twelve characters of its own field name, then name, test date
// and note are overwritten with fixed text; only the last name depends on i, so record(0) has
// "Lastname0".
FitTestRecord record(int i) {
    FitTestRecord r;
    for (const auto& f : velnor::database::models::DATA_FIELDS) r.*(f.member) = std::string(f.name).substr(0, 12);
    r.last_name = "Lastname" + std::to_string(i);
    r.first_name = "First";
    r.test_date = "2024-03-15";
    r.note = "Second attempt after strap adjustment; the subject wore safety glasses during the test.";
    return r;
}

// Milliseconds as a double on the steady clock, so changes to the system clock do not skew the
// times.
double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "velnor-report-bench-XXXXXX").string();
    fs::path dir = ::mkdtemp(tmpl.data());

    const FitTestRecord r = record(0);
    const std::string path = (dir / "single.pdf").string();
    // Five untimed exports first, so that one-off start-up costs stay out of the median; their
    // results are ignored.
    for (int i = 0; i < 5; ++i) (void)velnor::commands::export_::export_single_record_pdf(r, path);
    std::vector<double> times;
    // Each of the 200 timed exports is checked, and the first failure ends the program with status
    // 1.
    for (int i = 0; i < 200; ++i) {
        auto t = std::chrono::steady_clock::now();
        auto s = velnor::commands::export_::export_single_record_pdf(r, path);
        times.push_back(ms_since(t));
        if (!s.has_value()) {
            std::fprintf(stderr, "export failed: %s\n", s.error().c_str());
            return 1;
        }
    }
    // Sorting and taking index size / 2 gives the median: with 200 times that is index 100, the
    // upper of the two middle values.
    std::sort(times.begin(), times.end());
    std::printf("single_record_pdf_median: %.2f ms\n", times[times.size() / 2]);

    {
        // The store lives only inside this block, so the 1,000 inserts and the batch export use a
        // fresh store.
        velnor::testing::TempStore store;
        std::vector<std::int64_t> ids;
        // All inserts share one connection call; the first failed insert returns its error at
        // once, so ids then holds only the records inserted before it.
        auto inserted = velnor::database::connection::with_connection([&](velnor::database::Connection& conn) {
            for (int i = 0; i < 1000; ++i) {
                auto id = velnor::database::queries::insert_record(conn, velnor::testing::sample_record(i));
                if (!id) return velnor::Result<void>(std::unexpected(std::move(id).error()));
                ids.push_back(id.value());
            }
            return velnor::Result<void>();
        });
        if (!inserted) {
            std::fprintf(stderr, "insert failed: %s\n", inserted.error().to_string().c_str());
            return 1;
        }
        const fs::path out = dir / "batch";
        fs::create_directory(out);
        auto t = std::chrono::steady_clock::now();
        // The batch is timed as one call and must report exactly 1,000 exported records, otherwise
        // the program exits with status 1.
        auto count = velnor::commands::export_::export_records_pdf_batch(ids, out.string());
        double ms = ms_since(t);
        if (!count || count.value() != 1000) {
            std::fprintf(stderr, "batch failed: %s\n", count ? "wrong count" : count.error().c_str());
            return 1;
        }
        std::printf("batch_1000_records_pdf: %.2f s\n", ms / 1000);
    }

    // Removes the temporary folder, the single export and the batch folder with it.
    fs::remove_all(dir);
    return 0;
}

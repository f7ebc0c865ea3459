/*
 * Sets up the process's record store for tests: temporary folders, a store opened on a copy of a
 * once-made template database with an in-memory credential store, sample records, and helpers that
 * run SQL or insert a record through the process's connection. TempStore resets the connection
 * both when it is made and when it is destroyed, so each store starts from the template and the
 * next one finds no connection open.
 */
#include "support/store_fixtures.hpp"

#include <stdlib.h>

#include <stdexcept>

#include "database/connection.hpp"
#include "database/queries.hpp"
#include "platform/credential_store.hpp"

namespace velnor::testing {

TempDir::TempDir(std::string_view prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so path_ takes the name only
    // after it succeeds.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

namespace {

// A database file with the full schema, made once per process; each store starts from a copy of it, which
// spares every test the commits of creating the schema.
const std::filesystem::path& template_database() {
    static TempDir dir("velnor-template");
    // Made on the first call only; the static folder, and with it the template, lasts until the
    // process exits.
    static const std::filesystem::path file = [] {
        auto f = dir / "template.sqlite";
        auto c = database::connection::open_database(f);
        if (!c) throw std::runtime_error("creating the template store failed: " + c.error().to_string());
        return f;
    }();
    return file;
}

}  // namespace

TempStore::TempStore() : dir_("velnor-store") {
    // Dropped before copying, so the copy is not opened beside a connection left from an earlier
    // store.
    database::connection::reset_for_testing();
    std::filesystem::copy_file(template_database(), file());
    // Installed before init_database_at opens the store, which may reach the credential store.
    platform::set_credential_store_for_testing(std::make_unique<platform::MemoryCredentialStore>());
    auto r = database::connection::init_database_at(file());
    if (!r) throw std::runtime_error("opening the test store failed: " + r.error().to_string());
}

TempStore::~TempStore() {
    database::connection::reset_for_testing();
    platform::set_credential_store_for_testing(nullptr);
}

database::models::FitTestRecord sample_record(int n) {
    database::models::FitTestRecord r;
    // Each data field first gets "<name>-<n>", then the identity fields are overwritten; for n = 5
    // the test is dated 2024-03-15 at 10:15 and passes, while n = 3 fails.
    for (const auto& f : database::models::DATA_FIELDS) r.*f.member = std::string(f.name) + "-" + std::to_string(n);
    r.id_number = "ID" + std::to_string(n);
    r.last_name = "Smith" + std::to_string(n);
    r.first_name = "Ann";
    r.company = "Acme";
    r.test_date = "2024-03-" + std::to_string(10 + n % 18);
    r.test_time = "10:" + std::to_string(10 + n % 50);
    r.overall_pass = n % 3 == 0 ? "FAIL" : "PASS";
    return r;
}

Result<void> make_previous_schema(database::Connection& conn) {
    // The triggers go before the search table they write to, and the journal mode is switched
    // last.
    for (std::string_view sql : {
             "DROP INDEX IF EXISTS idx_list_order", "DROP INDEX IF EXISTS idx_live_company",
             "DROP INDEX IF EXISTS idx_live_respirator", "DROP INDEX IF EXISTS idx_live_test_date",
             "DROP INDEX IF EXISTS idx_live_operator", "DROP INDEX IF EXISTS idx_live_overall_pass",
             "DROP INDEX IF EXISTS idx_live_irregular",
             "DROP TRIGGER IF EXISTS fit_tests_search_insert", "DROP TRIGGER IF EXISTS fit_tests_search_delete",
             "DROP TRIGGER IF EXISTS fit_tests_search_update", "DROP TABLE IF EXISTS fit_tests_search",
             "DROP TABLE IF EXISTS sqlite_stat1", "PRAGMA journal_mode = DELETE"}) {
        VELNOR_TRY(conn.execute(sql));
    }
    return {};
}

void exec_sql(std::string_view sql) {
    auto r = database::connection::with_connection([&](database::Connection& c) { return c.execute(sql); });
    if (!r) throw std::runtime_error(r.error().to_string() + " for " + std::string(sql));
}

}  // namespace velnor::testing

namespace velnor::testing {

std::int64_t insert(const database::models::FitTestRecord& record) {
    // Answers the id that insert_record gives the new row.
    auto r = database::connection::with_connection(
        [&](database::Connection& c) { return database::queries::insert_record(c, record); });
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
}

}  // namespace velnor::testing

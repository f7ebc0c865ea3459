#pragma once
// Record-store fixtures for tests: a fresh temporary folder, the process's store opened on a database
// file inside one, and sample records.
#include <filesystem>
#include <string>
#include <string_view>

#include "database/models.hpp"
#include "database/sqlite.hpp"

namespace velnor::testing {

// A new empty folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "velnor-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Opens the process's store (init_database_at) on velnor_database.sqlite in a fresh temporary folder,
// with an in-memory credential store; on destruction resets both and removes the folder. Only one may
// exist at a time.
class TempStore {
public:
    TempStore();
    ~TempStore();
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path file() const { return dir_ / "velnor_database.sqlite"; }

private:
    TempDir dir_;
};

// A record whose duplicate identity (id_number, test_date, test_time, last_name) is unique for each n,
// with every data field filled.
database::models::FitTestRecord sample_record(int n);

// Inserts a record into the process's store with insert_record and answers its id; throws on error.
std::int64_t insert(const database::models::FitTestRecord& record);

// Runs one SQL statement on the process's store (for setting up row states directly); throws on error.
void exec_sql(std::string_view sql);

// Turns a store of the current schema into one the previous version left: without the list-order and
// live-record indexes, the search index and its triggers and the planner statistics, in rollback-journal mode.
// Its records stay; the next open upgrades it again. `conn` must be the file's only connection.
Result<void> make_previous_schema(database::Connection& conn);

}  // namespace velnor::testing

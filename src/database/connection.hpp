#pragma once
// The store's writer connection and its lock (with_connection), the data folder and the file's opening,
// and read snapshots on a pool of read-only connections.
//
// with_connection holds the lock for the whole operation and does not nest. An operation that throws
// poisons the lock until the process ends; from then on, as when the store never opened, every call
// fails with the Database error "Query is not read-only".
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

#include "database/sqlite.hpp"

namespace velnor::database::connection {

inline constexpr std::string_view DATABASE_FILE_NAME = "velnor_database.sqlite";

// The data folder, created with any missing parents; "." when the platform knows no home directory.
// A folder that cannot be created fails with Io. The folder itself is left (or made) accessible to its owner only.
Result<std::filesystem::path> get_db_directory();
// The same for a given data folder (none: no home directory, answers "." and creates nothing).
Result<std::filesystem::path> db_directory_in(const std::optional<std::filesystem::path>& data_dir);

// Opens (creating if missing) the database file in write-ahead-log mode with full syncs, and brings its
// schema and tables up to date.
Result<Connection> open_database(const std::filesystem::path& file);

// Opens the store in the data folder and makes it the process's one connection. Called once, at start-up.
Result<void> init_database();
// The same for an explicit database file, which is left (or made) readable and writable by its owner only.
Result<void> init_database_at(const std::filesystem::path& file);

// Opens the store as init_database does, except that a file whose schema must be upgraded (work that grows
// with its rows) is upgraded on a thread of its own: the call answers once the file is open and the store is
// the process's connection when the upgrade ends. Meanwhile lock_connection, and so every store operation,
// waits for the upgrade; with_settings_reader reads the file as it stood before it; store_status reports its
// progress. A failed upgrade leaves the store not open, wakes the waiters (who fail as with a store that is
// not open) and calls `failed` with its error on that thread.
Result<void> start_database(std::function<void(const AppError&)> failed);
Result<void> start_database_at(const std::filesystem::path& file, std::function<void(const AppError&)> failed);

// Whether an upgrade started by start_database is running, and how far it has come.
struct StoreStatus {
    bool upgrading = false;
    std::uint64_t done = 0;   // units of the upgrade's work done
    std::uint64_t total = 0;  // units in all; 0 until known
};
StoreStatus store_status();

// A hold of the store's lock with the open connection. Destroyed while an exception is propagating,
// it poisons the lock.
class ConnectionGuard {
public:
    ConnectionGuard(ConnectionGuard&&) noexcept;
    ConnectionGuard& operator=(ConnectionGuard&&) = delete;
    ~ConnectionGuard();

    Connection& connection() { return *conn_; }

private:
    friend Result<ConnectionGuard> lock_connection();
    friend std::optional<ConnectionGuard> try_lock_connection();
    ConnectionGuard(std::unique_lock<std::mutex> lock, std::atomic<bool>* poisoned, Connection* conn);
    std::unique_lock<std::mutex> lock_;
    std::atomic<bool>* poisoned_;
    Connection* conn_;
    int uncaught_at_start_;
};

// Takes the store's lock directly, waiting as long as it takes (for callers that must hold it across
// their own loop), and first for an upgrade that start_database runs. Fails with "Query is not read-only"
// when the store is not open or the lock is poisoned.
Result<ConnectionGuard> lock_connection();
// The same when the lock is free at once; none while it is held (or the store is not open, or poisoned).
// The thread must not hold the lock itself.
std::optional<ConnectionGuard> try_lock_connection();

// Runs op(Connection&) -> Result<T> while holding the store's lock and answers exactly its result.
template <class F>
auto with_connection(F&& op) -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    auto guard = lock_connection();
    if (!guard) return R(std::unexpect, std::move(guard).error());
    return std::invoke(op, guard->connection());
}

// Copies every committed change from the write-ahead log into the database file and empties the log, so the
// file alone holds the store; run when the application ends cleanly. Waits for a running operation.
Result<void> checkpoint();

// A view of the store as it stood at one moment, for read-only operations: one of a small pool (4 to 8, as the
// processor has cores) of read-only connections with a read transaction begun on it, taken without the
// store's lock, so that reads never wait for a write (nor a write for them) and see every write committed
// before they began. Writes keep the one
// connection and the lock, and so their order. Only a store in write-ahead-log mode can be read so; for any
// other the view keeps the lock and the store's own connection for its
// whole life. While all readers are in use, a view waits for one, for at most a few seconds. A reader that
// fails to begin its transaction, or to end it, is closed and its place taken by a fresh one.
class Snapshot {
public:
    Snapshot(Snapshot&&) noexcept;
    Snapshot& operator=(Snapshot&&) = delete;
    ~Snapshot();

    Connection& connection() { return reader_ ? *reader_ : guard_->connection(); }
    // Whether the view runs on a connection of its own (the lock is not held).
    bool detached() const { return reader_.has_value(); }

private:
    friend Result<Snapshot> take_snapshot();
    explicit Snapshot(ConnectionGuard guard) : guard_(std::move(guard)) {}
    explicit Snapshot(Connection reader) : reader_(std::move(reader)) {}
    std::optional<ConnectionGuard> guard_;
    std::optional<Connection> reader_;
    void* pool_ = nullptr;  // where the reader goes back to
};

// Fails like lock_connection, and with the store's error when no reader can be had: the one met opening a
// reader or beginning its transaction, or "no reader of the store became free within 5 seconds".
Result<Snapshot> take_snapshot();

// The number of readers of the pool: as many as reads can run at once on the worker pool, 4 to 8.
std::size_t reader_pool_size();

// Runs a read-only op(Connection&) -> Result<T> on a snapshot and answers exactly its result.
template <class F>
auto with_snapshot(F&& op) -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    auto view = take_snapshot();
    if (!view) return R(std::unexpect, std::move(view).error());
    return std::invoke(op, view->connection());
}

// While an upgrade runs: a read-only connection of its own to the file, which sees the store as it stood
// before the upgrade began (the settings tables are not touched by it). None when no upgrade runs.
std::optional<Connection> upgrade_reader();

// Runs a read-only op(Connection&) -> Result<T> on the settings at once: during an upgrade on upgrade_reader,
// otherwise as with_snapshot.
template <class F>
auto with_settings_reader(F&& op) -> std::invoke_result_t<F&, Connection&> {
    if (auto reader = upgrade_reader()) return std::invoke(op, *reader);
    return with_snapshot(std::forward<F>(op));
}

#ifdef VELNOR_TESTING
// Closes and forgets the process's connection, and clears a poisoned lock, so the next test can open a
// store of its own. No operation may be running.
void reset_for_testing();
#endif

}  // namespace velnor::database::connection

#include "database/connection.hpp"
#include "util/cores.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "database/record_list.hpp"
#include "database/schema.hpp"
#include "database/stats_queries.hpp"
#include "platform/data_dir.hpp"
#include "util/database_target.hpp"

namespace velnor::database::connection {
namespace {

// The process-wide cell: empty until init_database succeeds, never emptied afterwards (outside tests).
// Read-only connections of a store in write-ahead-log mode, opened on first need and kept for the next.
class ReaderPool {
public:
    const std::size_t size = reader_pool_size();

    // A reader, waiting up to READER_WAIT while all `size` are in use; none when the store cannot be read so
    // (not in WAL mode). Fails with the store's error when a fresh reader cannot be opened, or none became free.
    Result<std::optional<Connection>> take(const std::filesystem::path& file);
    void give_back(Connection reader);
    // Closes a reader that failed, so that its place goes to a fresh one.
    void discard(Connection reader);

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<Connection> idle_;
    std::size_t opened_ = 0;
};

struct Cell {
    std::mutex mutex;
    std::atomic<bool> poisoned{false};  // set while mutex is held
    Connection conn;
    std::filesystem::path file;
    ReaderPool readers;
};

std::atomic<Cell*> g_cell{nullptr};

AppError not_usable() { return AppError::database(std::string("Query is not read-only")); }

// The records are personal data: the data folder is the owner's alone (0700), the database file too (0600).
// Looser modes left by an earlier start are narrowed; a mode that cannot be changed is left to the open to judge.
constexpr mode_t GROUP_AND_OTHERS = S_IRWXG | S_IRWXO;

void restrict_folder(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & GROUP_AND_OTHERS) != 0) {
        ::chmod(dir.c_str(), st.st_mode & 07700);
    }
}

// Narrows the mode of a regular file; `create` makes it empty with mode 0600 when missing.
void restrict_file(const std::filesystem::path& file, bool create) {
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0), S_IRUSR | S_IWUSR);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & GROUP_AND_OTHERS) != 0) {
        ::fchmod(fd, st.st_mode & 07700);
    }
    ::close(fd);
}

// The database file is created 0600 when missing (SQLite would create it with the umask's mode); SQLite gives
// a log and shared-memory file it creates the database file's mode, but keeps the mode of ones an earlier
// start left, so those are narrowed too.
void restrict_database_file(const std::filesystem::path& file) {
    restrict_file(file, true);
    for (const char* suffix : {"-wal", "-shm"}) restrict_file(file.string() + suffix, false);
}

}  // namespace

Result<std::filesystem::path> db_directory_in(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) return std::filesystem::path(".");
    std::error_code ec;
    std::filesystem::create_directories(*data_dir, ec);
    if (ec) return std::unexpected(AppError::io_errno(ec.value()));
    restrict_folder(*data_dir);
    return *data_dir;
}

Result<std::filesystem::path> get_db_directory() { return db_directory_in(platform::data_directory()); }

namespace {

// The file opened with the connection's settings, before its schema is looked at.
Result<Connection> open_file(const std::filesystem::path& file) {
    auto conn = Connection::open(file);
    if (!conn) return conn;
    // Write-ahead log: readers never wait for a writer, and each commit is one sync of the log (FULL keeps
    // every commit durable). The mode stays with the file; the log is folded back by checkpoint().
    VELNOR_TRY(conn->execute("PRAGMA journal_mode = WAL"));
    VELNOR_TRY(conn->execute("PRAGMA synchronous = FULL"));
    // After a large transaction (an import, a restore) the log is cut back to this size once checkpointed.
    VELNOR_TRY(conn->execute("PRAGMA journal_size_limit = 67108864"));
    return conn;
}

Result<void> finish_open(Connection& conn, const schema::UpgradeSink& progress) {
    VELNOR_TRY(schema::create_schema(conn, progress));
    VELNOR_TRY(schema::create_settings_tables(conn));
    VELNOR_TRY(queries::register_stats_functions(conn));
    return queries::watch_commits(conn);
}

// Makes the connection the process's one; refused when a store is open already.
Result<void> install(Connection conn, const std::filesystem::path& file) {
    auto cell = std::make_unique<Cell>();
    cell->conn = std::move(conn);
    cell->file = file;
    Cell* expected = nullptr;
    if (!g_cell.compare_exchange_strong(expected, cell.get())) {
        // Already open: the new connection closes with the cell; the open store is untouched.
        return std::unexpected(AppError::database("Invalid path: " + file.string()));
    }
    cell.release();
    return {};
}

// The upgrade start_database runs on its own thread.
struct Upgrade {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;  // guarded by mutex
    std::filesystem::path file;  // written before running is set
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
};

Upgrade& upgrade() {
    static Upgrade* u = new Upgrade();  // never destroyed: the upgrade thread may outlive main
    return *u;
}

// The store once a running upgrade has ended (null when it failed or none was started).
Cell* await_upgrade() {
    Upgrade& u = upgrade();
    std::unique_lock lock(u.mutex);
    u.ended.wait(lock, [&] { return !u.running; });
    return g_cell.load();
}

#ifdef VELNOR_TESTING
// Browser tests keep an upgrade from starting while the file VELNOR_UPGRADE_HOLD names exists, so its screen
// can be looked at.
void hold_for_testing() {
    const char* hold = std::getenv("VELNOR_UPGRADE_HOLD");
    if (!hold || !*hold) return;
    std::error_code ec;
    while (std::filesystem::exists(hold, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
#else
void hold_for_testing() {}
#endif

}  // namespace

Result<Connection> open_database(const std::filesystem::path& file) {
    auto conn = open_file(file);
    if (!conn) return conn;
    VELNOR_TRY(finish_open(*conn, {}));
    return conn;
}

Result<void> init_database_at(const std::filesystem::path& file) {
    restrict_database_file(file);
    util::protect_database_file(file);  // no export or saved file may replace it
    auto conn = open_database(file);
    if (!conn) return std::unexpected(std::move(conn).error());
    return install(std::move(*conn), file);
}

Result<void> init_database() {
    auto dir = get_db_directory();
    if (!dir) return std::unexpected(std::move(dir).error());
    return init_database_at(*dir / DATABASE_FILE_NAME);
}

Result<void> start_database_at(const std::filesystem::path& file, std::function<void(const AppError&)> failed) {
    restrict_database_file(file);
    util::protect_database_file(file);  // no export or saved file may replace it
    auto conn = open_file(file);
    if (!conn) return std::unexpected(std::move(conn).error());
    auto needed = schema::needs_upgrade(*conn);
    if (!needed) return std::unexpected(std::move(needed).error());
    if (!*needed) {
        VELNOR_TRY(finish_open(*conn, {}));
        return install(std::move(*conn), file);
    }
    // The settings stay readable while the upgrade holds the file (the start-up reads the theme first).
    VELNOR_TRY(schema::create_settings_tables(*conn));
    Upgrade& u = upgrade();
    {
        std::lock_guard lock(u.mutex);
        // A store open already, or being opened by another upgrade, is left as it is.
        if (g_cell.load() || u.running) return std::unexpected(AppError::database("Invalid path: " + file.string()));
        u.file = file;
        u.done = 0;
        u.total = 0;
        u.running = true;
    }
    std::thread([conn = std::move(*conn), file, failed = std::move(failed)]() mutable {
        Upgrade& u = upgrade();
        hold_for_testing();
        Result<void> r = finish_open(conn, [&u](const schema::UpgradeProgress& p) {
            u.total = p.total;
            u.done = p.done;
        });
        if (r) r = install(std::move(conn), file);
        {
            std::lock_guard lock(u.mutex);
            u.running = false;
        }
        u.ended.notify_all();
        if (!r && failed) failed(r.error());
    }).detach();
    return {};
}

Result<void> start_database(std::function<void(const AppError&)> failed) {
    auto dir = get_db_directory();
    if (!dir) return std::unexpected(std::move(dir).error());
    return start_database_at(*dir / DATABASE_FILE_NAME, std::move(failed));
}

StoreStatus store_status() {
    Upgrade& u = upgrade();
    std::lock_guard lock(u.mutex);
    return StoreStatus{u.running, u.done.load(), u.total.load()};
}

Result<void> checkpoint() {
    return with_connection([](Connection& c) { return c.execute("PRAGMA wal_checkpoint(TRUNCATE)"); });
}

ConnectionGuard::ConnectionGuard(std::unique_lock<std::mutex> lock, std::atomic<bool>* poisoned, Connection* conn)
    : lock_(std::move(lock)), poisoned_(poisoned), conn_(conn), uncaught_at_start_(std::uncaught_exceptions()) {}

ConnectionGuard::ConnectionGuard(ConnectionGuard&& other) noexcept
    : lock_(std::move(other.lock_)),
      poisoned_(other.poisoned_),
      conn_(other.conn_),
      uncaught_at_start_(other.uncaught_at_start_) {}

ConnectionGuard::~ConnectionGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_) *poisoned_ = true;
}

Result<ConnectionGuard> lock_connection() {
    Cell* cell = g_cell.load();
    if (!cell) cell = await_upgrade();
    if (!cell) return std::unexpected(not_usable());
    std::unique_lock lock(cell->mutex);
    if (cell->poisoned) return std::unexpected(not_usable());
    return ConnectionGuard(std::move(lock), &cell->poisoned, &cell->conn);
}

std::optional<ConnectionGuard> try_lock_connection() {
    Cell* cell = g_cell.load();
    if (!cell) return std::nullopt;
    std::unique_lock lock(cell->mutex, std::try_to_lock);
    if (!lock.owns_lock() || cell->poisoned) return std::nullopt;
    return ConnectionGuard(std::move(lock), &cell->poisoned, &cell->conn);
}

namespace {

// A second connection to the store's file for reading a snapshot: none unless the file is in WAL mode.
Result<std::optional<Connection>> open_reader(const std::filesystem::path& file) {
    auto conn = Connection::open(file);
    if (!conn) return std::unexpected(std::move(conn).error());
    {
        auto mode = conn->prepare("PRAGMA journal_mode");
        if (!mode) return std::unexpected(std::move(mode).error());
        auto row = mode->step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row || mode->column_text(0) != "wal") return std::nullopt;
    }
    // Pages are read in place from the mapped file rather than copied through the page cache of a fresh
    // connection.
    VELNOR_TRY(conn->execute("PRAGMA query_only = 1"));
    VELNOR_TRY(conn->execute("PRAGMA mmap_size = 2147418112"));
    VELNOR_TRY(queries::register_stats_functions(*conn));
    return std::optional<Connection>(std::move(*conn));
}

// Reads are short: a view that finds every reader in use for this long fails rather than queue behind them.
constexpr auto READER_WAIT = std::chrono::seconds(5);

}  // namespace

std::size_t reader_pool_size() { return std::clamp<std::size_t>(util::usable_cores(), 4, 8); }

Result<std::optional<Connection>> ReaderPool::take(const std::filesystem::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + READER_WAIT;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!idle_.empty()) {
            Connection reader = std::move(idle_.back());
            idle_.pop_back();
            return std::optional<Connection>(std::move(reader));
        }
        if (opened_ < size) break;
        if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && opened_ >= size) {
            return std::unexpected(AppError::database("no reader of the store became free within " +
                                                      std::to_string(READER_WAIT.count()) + " seconds"));
        }
    }
    ++opened_;
    lock.unlock();
    auto reader = open_reader(file);
    lock.lock();
    if (!reader || !*reader) {
        --opened_;
        freed_.notify_one();
    }
    return reader;
}

void ReaderPool::give_back(Connection reader) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(reader));
    freed_.notify_one();
}

void ReaderPool::discard(Connection reader) {
    { Connection closing = std::move(reader); }  // closed (its transaction undone) outside the lock
    std::lock_guard lock(mutex_);
    --opened_;
    freed_.notify_one();
}

Snapshot::Snapshot(Snapshot&& other) noexcept
    : guard_(std::move(other.guard_)), reader_(std::move(other.reader_)), pool_(other.pool_) {
    other.guard_.reset();
    other.reader_.reset();
}

Snapshot::~Snapshot() {
    if (!reader_) return;
    // A reader whose transaction cannot be ended is closed rather than handed on; either way its place is free.
    auto* pool = static_cast<ReaderPool*>(pool_);
    if (reader_->execute("ROLLBACK")) pool->give_back(std::move(*reader_));
    else pool->discard(std::move(*reader_));
}

Result<Snapshot> take_snapshot() {
    Cell* cell = g_cell.load();
    if (!cell) cell = await_upgrade();
    if (!cell) return std::unexpected(not_usable());
    if (cell->poisoned) return std::unexpected(not_usable());
    // The store's lock is not taken: in write-ahead-log mode a read transaction sees the last commit and never
    // waits for the writer, nor the writer for it. The file name never changes once open.
    auto reader = cell->readers.take(cell->file);
    if (!reader) return std::unexpected(std::move(reader).error());
    if (*reader) {
        Connection& conn = **reader;
        auto begun = conn.execute("BEGIN");
        if (begun) begun = conn.execute("SELECT COUNT(*) FROM sqlite_master");
        if (!begun) {
            // A reader that cannot begin is closed; the next view opens a fresh one.
            cell->readers.discard(std::move(conn));
            return std::unexpected(std::move(begun).error());
        }
        Snapshot view(std::move(conn));
        view.pool_ = &cell->readers;
        return view;
    }
    auto guard = lock_connection();
    if (!guard) return std::unexpected(std::move(guard).error());
    return Snapshot(std::move(*guard));
}

std::optional<Connection> upgrade_reader() {
    Upgrade& u = upgrade();
    std::filesystem::path file;
    {
        std::lock_guard lock(u.mutex);
        if (!u.running) return std::nullopt;
        file = u.file;
    }
    auto reader = open_reader(file);
    if (!reader) return std::nullopt;
    return std::move(*reader);
}

#ifdef VELNOR_TESTING
void reset_for_testing() {
    (void)await_upgrade();
    delete g_cell.exchange(nullptr);
}
#endif

}  // namespace velnor::database::connection

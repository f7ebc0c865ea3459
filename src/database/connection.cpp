#include "database/connection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <system_error>

#include "database/schema.hpp"
#include "database/stats_queries.hpp"
#include "platform/data_dir.hpp"

namespace velnor::database::connection {
namespace {

// The process-wide cell: empty until init_database succeeds, never emptied afterwards (outside tests).
struct Cell {
    std::mutex mutex;
    bool poisoned = false;  // guarded by mutex
    Connection conn;
    std::filesystem::path file;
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

// Creates the file empty with mode 0600 when missing (SQLite would create it with the umask's mode, and its
// journals copy the file's mode), or narrows an existing regular file's mode.
void restrict_database_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, S_IRUSR | S_IWUSR);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & GROUP_AND_OTHERS) != 0) {
        ::fchmod(fd, st.st_mode & 07700);
    }
    ::close(fd);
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

Result<Connection> open_database(const std::filesystem::path& file) {
    auto conn = Connection::open(file);
    if (!conn) return conn;
    // Write-ahead log: readers never wait for a writer, and each commit is one sync of the log (FULL keeps
    // every commit durable). The mode stays with the file; the log is folded back by checkpoint().
    VELNOR_TRY(conn->execute("PRAGMA journal_mode = WAL"));
    VELNOR_TRY(conn->execute("PRAGMA synchronous = FULL"));
    // After a large transaction (an import, a restore) the log is cut back to this size once checkpointed.
    VELNOR_TRY(conn->execute("PRAGMA journal_size_limit = 67108864"));
    VELNOR_TRY(schema::create_schema(*conn));
    VELNOR_TRY(schema::create_settings_tables(*conn));
    VELNOR_TRY(queries::register_stats_functions(*conn));
    return conn;
}

Result<void> init_database_at(const std::filesystem::path& file) {
    restrict_database_file(file);
    auto conn = open_database(file);
    if (!conn) return std::unexpected(std::move(conn).error());
    auto cell = std::make_unique<Cell>();
    cell->conn = std::move(*conn);
    cell->file = file;
    Cell* expected = nullptr;
    if (!g_cell.compare_exchange_strong(expected, cell.get())) {
        // Already open: the new connection closes with the cell; the open store is untouched.
        return std::unexpected(AppError::database("Invalid path: " + file.string()));
    }
    cell.release();
    return {};
}

Result<void> init_database() {
    auto dir = get_db_directory();
    if (!dir) return std::unexpected(std::move(dir).error());
    return init_database_at(*dir / DATABASE_FILE_NAME);
}

Result<void> checkpoint() {
    return with_connection([](Connection& c) { return c.execute("PRAGMA wal_checkpoint(TRUNCATE)"); });
}

ConnectionGuard::ConnectionGuard(std::unique_lock<std::mutex> lock, bool* poisoned, Connection* conn)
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
    if (!cell) return std::unexpected(not_usable());
    std::unique_lock lock(cell->mutex);
    if (cell->poisoned) return std::unexpected(not_usable());
    return ConnectionGuard(std::move(lock), &cell->poisoned, &cell->conn);
}

namespace {

// A second connection to the store's file for reading a snapshot: none unless the file is in WAL mode.
std::optional<Connection> open_reader(const std::filesystem::path& file) {
    auto conn = Connection::open(file);
    if (!conn) return std::nullopt;
    {
        auto mode = conn->prepare("PRAGMA journal_mode");
        if (!mode) return std::nullopt;
        auto row = mode->step();
        if (!row || !*row || mode->column_text(0) != "wal") return std::nullopt;
    }
    // Pages are read in place from the mapped file rather than copied through the page cache of a fresh
    // connection.
    if (!conn->execute("PRAGMA query_only = 1") || !conn->execute("PRAGMA mmap_size = 2147418112") ||
        !queries::register_stats_functions(*conn)) {
        return std::nullopt;
    }
    return std::move(*conn);
}

}  // namespace

Snapshot::Snapshot(Snapshot&& other) noexcept : guard_(std::move(other.guard_)), reader_(std::move(other.reader_)) {
    other.guard_.reset();
    other.reader_.reset();
}

Snapshot::~Snapshot() {
    if (reader_) (void)reader_->execute("ROLLBACK");
}

Result<Snapshot> take_snapshot() {
    Cell* cell = g_cell.load();
    if (!cell) return std::unexpected(not_usable());
    // Opened, and its schema read, before the lock is taken; the file name never changes once open.
    auto reader = open_reader(cell->file);
    auto guard = lock_connection();
    if (!guard) return std::unexpected(std::move(guard).error());
    // The read transaction's first read fixes what it sees: no write is in progress while the lock is held.
    if (reader && reader->execute("BEGIN") && reader->execute("SELECT COUNT(*) FROM sqlite_master")) {
        return Snapshot(std::move(*reader));
    }
    return Snapshot(std::move(*guard));
}

#ifdef VELNOR_TESTING
void reset_for_testing() { delete g_cell.exchange(nullptr); }
#endif

}  // namespace velnor::database::connection

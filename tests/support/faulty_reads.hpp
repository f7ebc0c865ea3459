#pragma once
// A SQLite file system over the default one whose file reads fail with an I/O error (SQLITE_IOERR_READ, as EIO
// from pread gives) while failing() is set. Made the default while it lives, so every connection opened
// meanwhile reads through it; memory-mapped reads are off for them, so every page read goes through it too.
#include <atomic>

struct sqlite3_vfs;

namespace velnor::testing {

class FaultyReads {
public:
    FaultyReads();
    ~FaultyReads();
    FaultyReads(const FaultyReads&) = delete;
    FaultyReads& operator=(const FaultyReads&) = delete;

    void fail(bool on) { failing_ = on; }
    bool failing() const { return failing_; }
    // Reads refused so far.
    int refused() const { return refused_; }
    // For the file system: whether a read is to fail now (counted when it is).
    bool refuse_read() {
        if (!failing_) return false;
        ++refused_;
        return true;
    }

    struct Vfs;

private:
    Vfs* vfs_;
    std::atomic<bool> failing_{false};
    std::atomic<int> refused_{0};
};

}  // namespace velnor::testing

/*
 * Wraps SQLite's default file system so that file reads can be made to fail on demand. The
 * constructor copies the default sqlite3_vfs, puts in its own open, delete, access and
 * full-pathname functions, and registers the copy as the new default. v_open opens the real file
 * inside a larger File and gives it METHODS, whose functions pass each call on to the real file;
 * x_read alone first asks the owning FaultyReads whether to refuse. The destructor makes the
 * original default again.
 */
#include "support/faulty_reads.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace velnor::testing {
namespace {

// A file of the faulty system: its methods, then the default system's own file.
struct File {
    // base must come first so of() can treat SQLite's sqlite3_file pointer as the File; the real
    // file's storage follows the File in the same block.
    sqlite3_file base;
    FaultyReads* owner;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return of(f)->real(); }

int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
    // Only reads fail; writes, locks and shared memory go on working, so a refused read leaves the
    // file itself intact.
    if (of(f)->owner->refuse_read()) return SQLITE_IOERR_READ;
    return real(f)->pMethods->xRead(real(f), buf, n, at);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
    return real(f)->pMethods->xWrite(real(f), buf, n, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int x_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), offset, n, flags); }
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }

// Version 2: shared memory for the write-ahead log, but no memory-mapped pages (those are version 3).
const sqlite3_io_methods METHODS = {2,          x_close,   x_read,           x_write,        x_truncate,
                                    x_sync,     x_file_size, x_lock,         x_unlock,       x_check_reserved,
                                    x_file_control, x_sector_size, x_device, x_shm_map,      x_shm_lock,
                                    x_shm_barrier, x_shm_unmap, nullptr,     nullptr};

}  // namespace

struct FaultyReads::Vfs {
    sqlite3_vfs vfs;
    sqlite3_vfs* base;
    FaultyReads* owner;
};

namespace {

FaultyReads::Vfs* vfs_of(sqlite3_vfs* v) { return static_cast<FaultyReads::Vfs*>(v->pAppData); }

int v_open(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    auto* self = vfs_of(v);
    File* file = of(f);
    // pMethods stays null unless the real open succeeded and set methods, so SQLite does not call
    // x_close on a file that was never opened.
    file->base.pMethods = nullptr;
    file->owner = self->owner;
    int rc = self->base->xOpen(self->base, name, file->real(), flags, out_flags);
    if (rc == SQLITE_OK && file->real()->pMethods) file->base.pMethods = &METHODS;
    return rc;
}
int v_delete(sqlite3_vfs* v, const char* name, int sync) { return vfs_of(v)->base->xDelete(vfs_of(v)->base, name, sync); }
int v_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
    return vfs_of(v)->base->xAccess(vfs_of(v)->base, name, flags, out);
}
int v_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
    return vfs_of(v)->base->xFullPathname(vfs_of(v)->base, name, n, out);
}

}  // namespace

FaultyReads::FaultyReads() : vfs_(new Vfs{}) {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (!base) throw std::runtime_error("no default SQLite file system");
    vfs_->base = base;
    vfs_->owner = this;
    vfs_->vfs = *base;
    vfs_->vfs.pNext = nullptr;
    vfs_->vfs.zName = "velnor-faulty-reads";
    // SQLite allocates szOsFile bytes for each open file: here room for the File header plus the
    // default system's file right after it.
    vfs_->vfs.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
    // pAppData is how vfs_of finds this Vfs again from the sqlite3_vfs pointer SQLite passes in.
    vfs_->vfs.pAppData = vfs_;
    vfs_->vfs.xOpen = v_open;
    vfs_->vfs.xDelete = v_delete;
    vfs_->vfs.xAccess = v_access;
    vfs_->vfs.xFullPathname = v_full_pathname;
    // The second argument 1 makes it the default for connections that name no file system.
    if (sqlite3_vfs_register(&vfs_->vfs, 1) != SQLITE_OK) throw std::runtime_error("cannot register the file system");
}

// Connections opened through it must be closed before this runs, since their files call back into
// owner.
FaultyReads::~FaultyReads() {
    sqlite3_vfs_unregister(&vfs_->vfs);
    // Registering the base again with 1 restores it as the default.
    sqlite3_vfs_register(vfs_->base, 1);
    delete vfs_;
}

}  // namespace velnor::testing

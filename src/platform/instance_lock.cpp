#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velnor::platform {
namespace {

enum class Taken { Yes, Busy, Failed };

// flock without waiting; errno tells why when it failed.
Taken take(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return Taken::Yes;
    return errno == EWOULDBLOCK ? Taken::Busy : Taken::Failed;
}

// What stands at `name` in the folder when it is not a regular file; empty when it is one (or is not there).
std::string wrong_kind(int folder, const char* name) {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return {};
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    return "it is not a regular file";
}

LockAttempt refused(const std::string& what, const std::string& reason) {
    return {InstanceLock::Unavailable, what + ": " + reason};
}

LockAttempt held_elsewhere() { return {InstanceLock::HeldElsewhere, std::string(ALREADY_RUNNING)}; }

}  // namespace

LockAttempt lock_data_folder(const std::filesystem::path& folder) {
    const std::string folder_text = "Cannot lock the data folder " + folder.string();
    int dir;
    do {
        dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (dir < 0 && errno == EINTR);
    if (dir < 0) return refused(folder_text, std::strerror(errno));
    switch (take(dir)) {
        case Taken::Yes: break;
        case Taken::Busy: ::close(dir); return held_elsewhere();
        case Taken::Failed: {
            const int err = errno;
            ::close(dir);
            return refused(folder_text, std::strerror(err));
        }
    }

    // Opened in the folder just locked, never through a link, and without waiting on whatever stands there.
    const std::string name(INSTANCE_LOCK_FILE);
    const std::string file_text = "Cannot take the lock file " + (folder / INSTANCE_LOCK_FILE).string();
    if (std::string reason = wrong_kind(dir, name.c_str()); !reason.empty()) {
        ::close(dir);
        return refused(file_text, reason);
    }
    int fd;
    do {
        fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        std::string reason = wrong_kind(dir, name.c_str());
        ::close(dir);
        return refused(file_text, reason.empty() ? std::strerror(err) : reason);
    }
    struct stat st {};
    LockAttempt attempt;
    if (::fstat(fd, &st) != 0) {
        attempt = refused(file_text, std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        attempt = refused(file_text, "it is not a regular file");
    } else {
        switch (take(fd)) {
            case Taken::Yes: return {InstanceLock::Held, {}};  // both descriptors stay open until the process ends
            case Taken::Busy: attempt = held_elsewhere(); break;  // an earlier version holds the file alone
            case Taken::Failed: attempt = refused(file_text, std::strerror(errno)); break;
        }
    }
    ::close(fd);
    ::close(dir);
    return attempt;
}

}  // namespace velnor::platform

#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace velnor::platform {

InstanceLock lock_data_folder(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / INSTANCE_LOCK_FILE;
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return InstanceLock::Unavailable;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return InstanceLock::Held;  // the descriptor stays open, and the lock held, until the process ends
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? InstanceLock::HeldElsewhere : InstanceLock::Unavailable;
}

}  // namespace velnor::platform

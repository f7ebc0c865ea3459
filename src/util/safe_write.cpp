#include "util/safe_write.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace velnor::util {

Result<void> write_via_temp(const std::string& target, const std::function<Result<void>(const std::string&)>& write) {
    struct stat st {};
    bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return write(target);

    std::random_device rd;
    std::string temp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    auto r = write(temp);
    if (!r) {
        ::unlink(temp.c_str());
        return r;
    }
    if (exists) ::chmod(temp.c_str(), st.st_mode & 07777);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return AppError::io_errno(err);
    }
    return ok();
}

}  // namespace velnor::util

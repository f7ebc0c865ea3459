/*
 * Stats the path, following links, and gives a reason to refuse it only for a non-regular file or
 * one over the byte limit; a failed stat yields empty.
 */
#include "util/input_file.hpp"

#include <sys/stat.h>

namespace velnor::util {

std::string input_file_problem(const std::string& path, std::uint64_t max_bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return "larger than " + std::to_string(max_bytes / MIB) + " MiB";
    return {};
}

}  // namespace velnor::util

#pragma once
// Writing an output file without ever destroying what stood there when the write fails.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velnor::util {

// An output file made ready before its content is: the target is examined and the file the writer will write
// is created, so that nothing can block or be refused once the content is being made (a pipe's open waits
// for a reader). Links, regular files and protected files are taken as write_via_temp takes them; of the
// other kinds, only the devices in OUTPUT_DEVICES are written (directly), anything else (a pipe, a socket, a
// folder, another device) is refused with the Io error "not a regular file".
class OutputTarget {
public:
    static constexpr std::string_view OUTPUT_DEVICES[] = {"/dev/null", "/dev/full"};

    static Result<OutputTarget> open(const std::string& target);

    OutputTarget(OutputTarget&&) noexcept;
    OutputTarget& operator=(OutputTarget&&) = delete;
    ~OutputTarget();  // removes the temporary file unless committed

    // Where the writer writes: a temporary file of this process beside the target, or the device.
    const std::string& path() const { return write_path_; }
    // Puts the written file in place of the target (nothing to do for a device).
    Result<void> commit();

private:
    OutputTarget() = default;
    std::string target_, write_path_;
    bool temporary_ = false;
    bool existed_ = false;
    unsigned mode_ = 0;  // of the file that was there
};

// The path a chain of symbolic links at `path` ends at (the path itself when it is no link); a relative link is
// read from the folder of the link. A chain longer than the kernel's limit is left to the writer, which fails on it.
std::string through_links(const std::string& path);

// Runs `write` with the path it must write to.
// - A symbolic link is written through: the file it names (followed to the end of a chain of links, created when
//   missing) is the target, and the link stays.
// - A target that is a regular file or does not exist is written as a temporary file beside it, renamed over it
//   once `write` succeeded and removed when it failed. An existing file whose permission bits allow no writing
//   (such as 0444) is refused with EACCES before anything is written, whoever runs the program.
// - Any other target (a device, a pipe) is handed to `write` itself, so its failures are the writer's own.
// Temporary files that a killed export left in the target's folder are removed first.
// Every writer here (and OutputTarget::open) first refuses the application's own files (util/database_target.hpp)
// with that Io error, before anything is written.
Result<void> write_via_temp(const std::string& target, const std::function<Result<void>(const std::string&)>& write);

// Writes a new file in `folder` without replacing anything: `write` fills a temporary file there, which then
// takes the first of the names name(1), name(2), ... that nothing in the folder holds (a link, dangling or
// not, counts as held), also when another writer takes a name in between. `first` is told the name the file
// is meant to take before `write` runs. Answers the path written; a failed write leaves nothing behind.
Result<std::string> write_new_via_temp(const std::string& folder, const std::function<std::string(int)>& name,
                                       const std::function<Result<void>(const std::string& temp, const std::string& first)>& write);

// Writes all of `bytes` to `fd`, again after an interruption or a short write; false with errno set when a write
// fails (EIO when one writes nothing).
bool write_all(int fd, std::string_view bytes);

// The temporary-file name of process `pid` (".velnor-<pid>-<n>.tmp"), and the pid of such a name (none otherwise).
std::string temp_name(long pid, unsigned long n);
std::optional<long> temp_owner(const std::string& name);

}  // namespace velnor::util

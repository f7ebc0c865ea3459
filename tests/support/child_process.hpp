#pragma once
// Runs a program of the build as a child process: its first stdout line, its stderr, its exit status.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velnor::testing {

// Runs `command` through the shell and answers its standard output ("" when it cannot start).
std::string command_output(const std::string& command);

class ChildProcess {
public:
    // Starts `program` with `args`; `env` entries are added to (or replace) this process's environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output (without its line feed); none at end of output or after `limit`.
    std::optional<std::string> read_line(std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits for the exit; the exit status, or 128 + signal; none after `limit`.
    std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(60));
    // Everything the child wrote to standard error (after it has exited).
    std::string stderr_text();
    void kill();
    // The child's process id while it runs.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_buffer_;
    std::string err_text_;
    std::optional<int> status_;
};

}  // namespace velnor::testing

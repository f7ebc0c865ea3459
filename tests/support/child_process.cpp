/*
 * Starts child programs with posix_spawn and talks to them over two pipes: stdout is read line by
 * line through an internal buffer, and stderr is collected into text. Stdin is always /dev/null.
 * wait drains stderr while it polls for the exit, so a child never blocks on a full stderr pipe.
 * wait and kill both reap the child, store its status once, and set pid_ to -1 so later calls do
 * nothing. The destructor kills any child still running.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace velnor::testing {

// Reads the command's output in 4 KiB chunks until end of stream; its exit status is not reported.
std::string command_output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, while dup2 onto 1 and 2 gives
    // the child copies that stay open across exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    std::map<std::string, std::string> merged;
    // Builds the child environment from this process's variables; entries without '=' are dropped,
    // and `env` then overrides by name, e.g. XDG_DATA_HOME.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    // argv and envp point into env_text and all, so those strings must stay alive until
    // posix_spawn returns.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write ends lets reads see end of stream once the child and its copies
    // are gone.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
    kill();
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Lines are cut from out_buffer_ first, so extra output from one read is kept for the next
        // call.
        auto nl = out_buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = out_buffer_.substr(0, nl);
            out_buffer_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        // A poll that times out or is interrupted loops back, and the deadline check then decides
        // whether to give up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = read(out_fd_, buf, sizeof buf);
        // End of stream or a read error returns none; text after the last line feed stays in the
        // buffer and is not returned.
        if (n <= 0) return std::nullopt;
        out_buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<int> ChildProcess::wait(std::chrono::seconds limit) {
    // A status already stored by wait or kill is returned again without calling waitpid.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Drain stderr so the child never blocks on a full pipe.
        char buf[4096];
        pollfd p{err_fd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            ssize_t n = read(err_fd_, buf, sizeof buf);
            if (n > 0) err_text_.append(buf, static_cast<std::size_t>(n));
        }
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            ssize_t n;
            while ((n = read(err_fd_, buf, sizeof buf)) > 0) err_text_.append(buf, static_cast<std::size_t>(n));
            // A death by signal is encoded as 128 + signal number, e.g. SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
}

std::string ChildProcess::stderr_text() { return err_text_; }

void ChildProcess::kill() {
    // Does nothing when the child was never started or was already reaped; otherwise it reaps with
    // a blocking waitpid so no zombie remains.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        char buf[4096];
        ssize_t n;
        while ((n = read(err_fd_, buf, sizeof buf)) > 0) err_text_.append(buf, static_cast<std::size_t>(n));
        status_ = 128 + SIGKILL;
        pid_ = -1;
    }
}

}  // namespace velnor::testing

// Checking a new executable before it replaces the running one: its ELF header, then its own `--version`, run
// from a private copy (in a folder of mode 0700 beside the application, where programs may run even when the
// temporary folder may not) with its output read and a deadline, after which it and everything it started are
// killed.
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "framework/services/updater.hpp"
#include "util/safe_write.hpp"
#include "util/spawn.hpp"

extern char** environ;

namespace velnor::framework::updater {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_OUTPUT = 4096;
constexpr int SPAWN_ATTEMPTS = 50;  // against a moment's ETXTBSY while another thread's child holds the copy

struct OwnedFd {
    int fd = -1;
    OwnedFd() = default;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// A folder of mode 0700 with one program in it; both are removed when it goes.
struct PrivateCopy {
    std::string folder;
    std::string program;
    ~PrivateCopy() {
        if (!program.empty()) unlink(program.c_str());
        if (!folder.empty()) rmdir(folder.c_str());
    }
};

std::string error_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Outcome<void> check_header(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::unexpected(error_text("cannot read the new executable"));
    if (st.st_size == 0) return std::unexpected("the update's `velnor` is empty");
    Elf64_Ehdr h{};
    ssize_t n = pread(fd, &h, sizeof h, 0);
    if (n != static_cast<ssize_t>(sizeof h) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 ||
        h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_machine != EM_X86_64 ||
        (h.e_type != ET_EXEC && h.e_type != ET_DYN)) {
        return std::unexpected("the update's `velnor` is not an ELF 64-bit x86-64 executable");
    }
    return {};
}

Outcome<void> copy_into(int from, const std::string& path) {
    OwnedFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
    if (out.fd < 0) return std::unexpected(error_text("cannot copy the new executable"));
    char buffer[1 << 16];
    for (off_t at = 0;;) {
        ssize_t n = pread(from, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(error_text("cannot read the new executable"));
        if (n == 0) break;
        at += n;
        if (!util::write_all(out.fd, std::string_view(buffer, static_cast<std::size_t>(n))))
            return std::unexpected(error_text("cannot copy the new executable"));
    }
    if (close(out.fd) != 0) {
        out.fd = -1;
        return std::unexpected(error_text("cannot copy the new executable"));
    }
    out.fd = -1;
    return {};
}

// The program's own first output line, shown in a message: printable ASCII only, cut short.
std::string shown(std::string_view output) {
    output = output.substr(0, output.find('\n'));
    std::string out;
    for (char c : output.substr(0, 80)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

struct Run {
    std::string output;
    int status = 0;
    bool timed_out = false;
};

// Runs `program --version` with standard input and error on /dev/null, in a process group of its own.
Outcome<Run> run_version(const std::string& program, std::chrono::milliseconds limit) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(error_text("cannot start the new executable"));
    OwnedFd read_end(fds[0]), write_end(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    util::init_clean_spawn(attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--version"), nullptr};
    pid_t pid = -1;
    int rc = 0;
    for (int attempt = 0; attempt < SPAWN_ATTEMPTS; ++attempt) {
        rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
        if (rc != ETXTBSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string("the update's `velnor` cannot be started: ") + std::strerror(rc));
    write_end.reset();

    OwnedFd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    Run run;
    const auto deadline = Clock::now() + limit;
    bool open_output = true, running = true;
    int status = 0;
    while (open_output || running) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            run.timed_out = true;
            break;
        }
        if (running && exited.fd < 0) {  // no pidfd: look at the child now and then
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) running = false;
            left = std::min<long long>(left, 10);
        }
        pollfd watched[2] = {{open_output ? read_end.fd : -1, POLLIN, 0}, {running ? exited.fd : -1, POLLIN, 0}};
        int ready = poll(watched, 2, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return std::unexpected(error_text("cannot watch the new executable"));
        if (watched[0].revents) {
            char buffer[1024];
            ssize_t n = read(read_end.fd, buffer, sizeof buffer);
            if (n > 0 && run.output.size() < MAX_OUTPUT) run.output.append(buffer, static_cast<std::size_t>(n));
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) open_output = false;
        }
        if (watched[1].revents) running = false;  // exited; reaped below
    }
    // Whatever is left of its process group goes; the child is reaped only after, so its id cannot be reused.
    kill(-pid, SIGKILL);
    if (exited.fd >= 0 || running) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    run.status = status;
    return run;
}

}  // namespace

Outcome<void> check_executable(int fd, std::string_view version, std::chrono::milliseconds limit,
                               const std::string& folder) {
    if (auto header = check_header(fd); !header) return header;

    PrivateCopy copy;
    std::string pattern = folder + "/.velnor-check-XXXXXX";
    if (!mkdtemp(pattern.data())) return std::unexpected(error_text("cannot make a private folder for the new executable"));
    copy.folder = pattern;
    copy.program = copy.folder + "/velnor";
    if (auto copied = copy_into(fd, copy.program); !copied) return copied;

    auto run = run_version(copy.program, limit);
    if (!run) return std::unexpected(run.error());
    if (run->timed_out) {
        auto ms = limit.count();
        return std::unexpected("the update's `velnor --version` did not finish within " +
                       (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
    }
    std::string expected = "velnor " + std::string(version);
    std::string_view printed = run->output;
    while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.remove_suffix(1);
    if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) {
        return std::unexpected("the update's `velnor --version` failed");
    }
    if (printed != expected) {
        return std::unexpected("the update's `velnor --version` printed \"" + shown(printed) + "\", not \"" + expected + "\"");
    }
    return {};
}

}  // namespace velnor::framework::updater

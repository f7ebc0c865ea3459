#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "framework/permissions.hpp"
#include "framework/runtime.hpp"
#include "framework/services/common.hpp"
#include "framework/services/services.hpp"
#include "util/database_target.hpp"
#include "util/safe_write.hpp"

namespace velnor::framework::services {
namespace {

namespace stdfs = std::filesystem;
using detail::answer;
using detail::fail;

constexpr std::string_view NAME = "fs";

// The call's path, checked against the scope; none (and the call answered) when it is missing or refused.
std::optional<std::string> scoped_path(CommandRequest& request) {
    std::string error;
    auto path = detail::text_arg(detail::args(request), "path", error);
    if (!error.empty()) {
        fail(request, error);
        return std::nullopt;
    }
    if (!path || path->empty()) {
        fail(request, "invalid args `path`: a path is required");
        return std::nullopt;
    }
    if (path->rfind("file://", 0) == 0) path->erase(0, 7);
    if ((*path)[0] != '/') {
        fail(request, "the path is not absolute: " + *path);
        return std::nullopt;
    }
    if (!fs_scope().allows(*path)) {
        fail(request, path_not_allowed(*path));
        return std::nullopt;
    }
    return path;
}

void read_dir(CommandRequest& request) {
    auto path = scoped_path(request);
    if (!path) return;
    std::error_code ec;
    nlohmann::json entries = nlohmann::json::array();
    std::vector<std::pair<std::string, nlohmann::json>> found;
    for (stdfs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        bool link = it->is_symlink(e2);
        bool dir = it->is_directory(e2);
        bool file = it->is_regular_file(e2);
        std::string name = it->path().filename().string();
        found.emplace_back(name, nlohmann::json{{"name", name}, {"isDirectory", dir}, {"isFile", file}, {"isSymlink", link}});
    }
    if (ec) return fail(request, "failed to read directory " + *path + ": " + ec.message());
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [name, entry] : found) entries.push_back(std::move(entry));
    answer(request, entries);
}

void read_file(CommandRequest& request) {
    auto path = scoped_path(request);
    if (!path) return;
    std::error_code ec;
    if (stdfs::is_directory(*path, ec)) return fail(request, "failed to read file " + *path + ": it is a folder");
    std::FILE* f = std::fopen(path->c_str(), "rb");
    if (!f) return fail(request, "failed to read file " + *path + ": " + std::strerror(errno));
    std::string bytes;
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
    bool bad = std::ferror(f);
    int err = errno;
    std::fclose(f);
    if (bad) return fail(request, "failed to read file " + *path + ": " + std::strerror(err));
    request.reply(Reply::bytes(std::move(bytes)));
}

Result<void> write_bytes(const std::string& target, const std::string& bytes) {
    std::FILE* f = std::fopen(target.c_str(), "wb");
    if (!f) return std::unexpected(AppError::io_errno(errno));
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int err = errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) return std::unexpected(AppError::io_errno(err));
    return {};
}

Result<void> not_a_regular_file() { return std::unexpected(AppError::io(IoError{std::nullopt, "not a regular file"})); }

// Appends to the file at `path` (through its links, created when missing). As the exports take their targets,
// only a regular file or one of the output devices is written; anything else (a pipe, a socket, a folder,
// another device) is refused before it is opened. The open never waits (a pipe put there meanwhile fails at once
// without a reader), and the kind is judged again on what was opened, so nothing put there can block the write.
Result<void> append_bytes(const std::string& path, const std::string& bytes) {
    const std::string target = util::through_links(path);
    const bool device = std::find(std::begin(util::OutputTarget::OUTPUT_DEVICES), std::end(util::OutputTarget::OUTPUT_DEVICES),
                                  target) != std::end(util::OutputTarget::OUTPUT_DEVICES);
    auto writable_kind = [device](const struct stat& st) { return S_ISREG(st.st_mode) || (device && S_ISCHR(st.st_mode)); };
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !writable_kind(st)) return not_a_regular_file();  // not even opened
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(AppError::io_errno(errno));
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(AppError::io_errno(err));
    }
    if (!writable_kind(st)) {
        ::close(fd);
        return not_a_regular_file();
    }
    int err = util::write_all(fd, bytes) ? 0 : errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return std::unexpected(AppError::io_errno(err));
    return {};
}

// Replaces the file at `path` as the exports do: a regular file (or a new one) by a finished temporary file, an
// output device directly; any other kind is refused before anything is written.
Result<void> replace_bytes(const std::string& path, const std::string& bytes) {
    auto target = util::OutputTarget::open(path);
    if (!target) return std::unexpected(std::move(target).error());
    VELNOR_TRY(write_bytes(target->path(), bytes));
    return target->commit();
}

void write_file(CommandRequest& request) {
    if (request.body.kind != InvokeBody::Kind::Raw) {
        return fail(request, "plugin:fs|write_file takes the file's bytes as the request body");
    }
    auto path = scoped_path(request);
    if (!path) return;
    const auto& options = detail::args(request).value("options", nlohmann::json::object());
    bool append = options.is_object() && detail::bool_arg(options, "append");
    const std::string& bytes = request.body.bytes;
    Result<void> written = util::refuse_database_target(*path);
    if (written) written = append ? append_bytes(*path, bytes) : replace_bytes(*path, bytes);
    if (!written) return fail(request, "failed to write file " + *path + ": " + written.error().payload_text());
    answer(request, nullptr);
}

void exists(CommandRequest& request) {
    auto path = scoped_path(request);
    if (!path) return;
    std::error_code ec;
    answer(request, stdfs::exists(*path, ec));
}

// Disk work runs on the worker pool, so a large file never stalls the window.
void on_worker(CommandRequest& request, void (*operation)(CommandRequest&)) {
    auto shared = std::make_shared<CommandRequest>(std::move(request));
    runtime::spawn([shared, operation] { operation(*shared); });
}

}  // namespace

Service fs() {
    return Service{std::string(NAME), [](std::string_view operation, CommandRequest& request) {
                       if (operation == "read_dir") on_worker(request, read_dir);
                       else if (operation == "read_file" || operation == "read_text_file") on_worker(request, read_file);
                       else if (operation == "write_file" || operation == "write_text_file") on_worker(request, write_file);
                       else if (operation == "exists") exists(request);
                       else detail::not_supported(request, NAME, operation);
                       return true;
                   }};
}

}  // namespace velnor::framework::services

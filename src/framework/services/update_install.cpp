// Installing a downloaded update: the package's executable, once checked, replaces the target in one rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "framework/services/minisign.hpp"
#include "framework/services/updater.hpp"
#include "util/safe_write.hpp"

namespace velnor::framework::updater {
namespace {

constexpr std::string_view EXECUTABLE = "velnor";

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive reads the package through pread, so the file's offset is never shared.
struct PackageReader {
    int fd;
    off_t offset = 0;
    std::vector<char> buffer = std::vector<char>(1 << 16);

    static la_ssize_t read(archive*, void* self, const void** out) {
        auto* r = static_cast<PackageReader*>(self);
        for (;;) {
            ssize_t n = pread(r->fd, r->buffer.data(), r->buffer.size(), r->offset);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) r->offset += n;
            *out = r->buffer.data();
            return n;
        }
    }
};

bool is_executable_entry(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    if (!name || archive_entry_filetype(entry) != AE_IFREG) return false;
    std::string_view n(name);
    if (n.substr(0, 2) == "./") n.remove_prefix(2);
    return n == EXECUTABLE;
}

// Copies the package's executable into `out`, unpacking no more than `bound` bytes of the package on the way:
// the entries before it (skipped, but inflated all the same), their headers and the executable itself.
Outcome<void> extract_executable(int package_fd, int out, std::uint64_t bound) {
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    if (!a) return std::unexpected("cannot read the update package");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    PackageReader reader{package_fd};
    if (archive_read_open(a.get(), &reader, nullptr, &PackageReader::read, nullptr) != ARCHIVE_OK) {
        return std::unexpected(std::string("the update package is not a gzip tar: ") + archive_error_string(a.get()));
    }
    // Bytes unpacked so far (the decompressed stream as far as the tar reader has taken it).
    auto unpacked = [&] { return static_cast<std::uint64_t>(std::max<la_int64_t>(archive_filter_bytes(a.get(), 0), 0)); };
    // Whether `more` bytes of an entry's data would take the package past its bound.
    auto past_bound = [&](la_int64_t more) {
        const std::uint64_t at = unpacked();
        return at > bound || static_cast<std::uint64_t>(std::max<la_int64_t>(more, 0)) > bound - at;
    };
    const auto too_large = [&] {
        return std::unexpected("the update package unpacks to more than " + bytes_text(bound) + "; the update was not installed");
    };
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) return std::unexpected("the update package holds no `velnor` executable");
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            return std::unexpected(std::string("the update package cannot be read: ") + archive_error_string(a.get()));
        }
        // An entry's size is known from its header: one that would pass the bound is neither skipped nor copied.
        if (past_bound(archive_entry_size(entry))) return too_large();
        if (is_executable_entry(entry)) break;
    }
    char chunk[1 << 16];
    std::uint64_t copied = 0;
    for (;;) {
        la_ssize_t n = archive_read_data(a.get(), chunk, sizeof chunk);
        if (n == 0) return {};
        if (n < 0) return std::unexpected(std::string("the update package cannot be read: ") + archive_error_string(a.get()));
        copied += static_cast<std::uint64_t>(n);
        if (copied > bound || past_bound(0)) return too_large();
        if (!util::write_all(out, std::string_view(chunk, static_cast<std::size_t>(n)))) {
            return std::unexpected(std::string("cannot write the new executable: ") + std::strerror(errno));
        }
    }
}

}  // namespace

Outcome<void> install(const Settings& settings, const Update& update, const Package& package,
                      const std::string& target) {
    auto release = signed_release(settings, update);
    if (!release) return std::unexpected(release.error());
    if (auto verified = minisign::verify_file(package.fd(), release->key, release->signature); !verified) {
        return std::unexpected(verified.error());
    }

    std::filesystem::path parent = std::filesystem::path(target).parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    std::string temp = folder + "/.velnor-update-XXXXXX";
    int out = mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        return std::unexpected("the folder " + folder + " of the application cannot be written (" + std::strerror(errno) +
                       "); the update was not installed");
    }
    auto discard = [&](std::string why) {
        close(out);
        unlink(temp.c_str());
        return std::unexpected(std::move(why));
    };
    if (auto copied = extract_executable(package.fd(), out, settings.limits.unpacked_bytes); !copied) {
        return discard(copied.error());
    }
    if (auto usable = check_executable(out, update.version, settings.limits.version_timeout, folder); !usable) {
        return discard(usable.error() + "; the update was not installed");
    }
    struct stat old {};
    mode_t mode = stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
    if (fchmod(out, mode | S_IXUSR) != 0 || fsync(out) != 0) {
        return discard(std::string("cannot write the new executable: ") + std::strerror(errno));
    }
    if (close(out) != 0) {
        unlink(temp.c_str());
        return std::unexpected(std::string("cannot write the new executable: ") + std::strerror(errno));
    }
    if (rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        unlink(temp.c_str());
        return std::unexpected("cannot replace " + target + ": " + std::strerror(err));
    }
    if (int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return {};
}

}  // namespace velnor::framework::updater

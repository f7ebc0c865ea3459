#pragma once
// The self-updater's work, apart from the service that the page calls:
//   check     fills the endpoint's placeholders, asks the update server and answers a newer update or none
//             (204: none; 200: {"version", "notes", "pub_date", "url", "signature", "size"?}, the signature being
//             the Base64 of the minisign signature file's text); a newer update counts only when its signature's
//             trusted comment names exactly that version and this build's target;
//   download  streams the package into a private temporary file, within its size bound and deadlines,
//             reporting its progress, and verifies it against the configured key before it counts as downloaded;
//   install   verifies the package again, takes the executable `velnor` out of it (a gzip tar), makes sure it is
//             an x86-64 executable that reports the offered version, and puts it in place of the target
//             executable atomically.
// Only https addresses are accepted; a testing build also accepts http on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/context.hpp"
#include "framework/services/minisign.hpp"
#include "util/outcome.hpp"

namespace velnor::framework::updater {

inline constexpr std::string_view TARGET = "linux";
inline constexpr std::string_view ARCH = "x86_64";
// The build target a release's trusted comment names ("target:linux-x86_64").
inline constexpr std::string_view BUILD_TARGET = "linux-x86_64";

// Why a signed release is refused when its trusted comment does not bind it to the offer.
inline constexpr std::string_view OFFER_MISMATCH = "The update signature does not match the offered version";

// Why a download ended early: its handle was replaced (DownloadEvents::cancel).
inline constexpr std::string_view REPLACED = "the download was stopped: a newer check or page replaced this update";

// Bounds and deadlines; the defaults are the application's, tests lower them.
struct Limits {
    std::size_t answer_bytes = 1 << 20;                             // the update server's answer
    std::uint64_t package_bytes = std::uint64_t(256) << 20;         // a package, also when the answer's size is larger
    std::uint64_t unpacked_bytes = std::uint64_t(512) << 20;        // what a package unpacks to, all its entries
    std::chrono::milliseconds check_timeout{30'000};                // a whole check
    std::uint64_t window_bytes = 16 << 10;                          // a download moves at least this much
    std::chrono::milliseconds window{30'000};                       //   in every window of this length
    std::chrono::milliseconds download_timeout{30 * 60'000};        // a whole download
    std::chrono::milliseconds version_timeout{10'000};              // the new executable's `--version`
};

// A size as the updater's texts give it: "256 MiB", "16 KiB", "1000 bytes".
std::string bytes_text(std::uint64_t n);

struct Settings {
    std::string endpoint;         // with "{{target}}", "{{arch}}" and "{{current_version}}"
    std::string pubkey;           // Base64 of the minisign public-key file's text
    std::string current_version;  // the running version
    bool loopback_http = false;   // also accept http://127.0.0.1 addresses
    Limits limits{};
};

// The configured settings; a testing build takes VELNOR_UPDATE_ENDPOINT and VELNOR_UPDATE_PUBKEY, when set, in
// place of the configured endpoint and key, and accepts loopback http.
Settings settings_from(const AppContext& context);

// Semantic-version precedence (pre-releases before their release, build metadata ignored): negative, zero or
// positive; none when either text is no semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// An address the updater may request: https, or with `loopback_http` also http on 127.0.0.1.
Outcome<void> check_address(const std::string& url, bool loopback_http);

// The endpoint with its placeholders filled.
std::string endpoint_url(const Settings& settings);

struct Update {
    std::string current_version;
    std::string version;
    std::string notes;
    std::optional<std::string> date;  // the answer's pub_date
    std::string url;
    std::string signature;  // Base64 of the signature file
    std::string raw_json;   // the server's answer
    std::optional<std::uint64_t> size = std::nullopt;  // the package's size in bytes, when the answer gives it
};

// Asks the update server. None for "no update" and for a version that is not newer than the running one; a
// failure for a newer version whose signature is not a valid one for exactly that version and target.
Outcome<std::optional<Update>> check(const Settings& settings);

// The update's key and signature, once the signature's trusted comment verifies against the key, names exactly
// the update's version and this build's target (fails with OFFER_MISMATCH otherwise), and the version is newer
// than the running one. Legacy whole-file signatures are refused.
struct SignedRelease {
    minisign::PublicKey key;
    minisign::Signature signature;
};
Outcome<SignedRelease> signed_release(const Settings& settings, const Update& update);

// A downloaded, verified package: a private temporary file without a name, gone when the last holder closes it.
class Package {
public:
    explicit Package(int fd) : fd_(fd) {}
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct DownloadEvents {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::uint64_t chunk_length)> progress;  // together the whole package
    const std::atomic<bool>* cancel = nullptr;                 // ends the download soon after it turns true
};

// Downloads the update's package and verifies it. A package above its bound is refused as it arrives; a
// download that moves less than the window's bytes in any window, or outlasts its deadline, fails. A failed
// download or a package that does not verify leaves nothing behind.
Outcome<std::shared_ptr<Package>> download(const Settings& settings, const Update& update,
                                           const DownloadEvents& events);

// Verifies the package again and replaces `target` by the package's `velnor`: written beside it, checked (a
// non-empty ELF 64-bit x86-64 executable whose `--version`, run from a private copy within the version
// deadline, prints "velnor {version}"), flushed and renamed over it, so `target` is either the old or the new
// executable. A folder that cannot be written, an executable that fails its check, or a package that unpacks
// (up to and with its `velnor`) to more than the unpacked bound changes nothing: "the update package unpacks to
// more than 512 MiB; the update was not installed".
Outcome<void> install(const Settings& settings, const Update& update, const Package& package,
                      const std::string& target);

// Checks the executable written to `fd` (read from its start): non-empty, an ELF 64-bit little-endian x86-64
// program, whose `--version`, run from a private temporary copy (in a new folder of mode 0700 inside `folder`)
// and stopped after `limit`, prints "velnor {version}" and exits with status 0.
Outcome<void> check_executable(int fd, std::string_view version, std::chrono::milliseconds limit,
                               const std::string& folder);

}  // namespace velnor::framework::updater

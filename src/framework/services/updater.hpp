#pragma once
// The self-updater's work, apart from the service that the page calls:
//   check     fills the endpoint's placeholders, asks the update server and answers a newer update or none
//             (204: none; 200: {"version", "notes", "pub_date", "url", "signature"}, the signature being the
//             Base64 of the minisign signature file's text);
//   download  streams the package into a private temporary file, reporting its progress, and verifies it
//             against the configured key before it counts as downloaded;
//   install   verifies the package again, takes the executable `velnor` out of it (a gzip tar) and puts it in
//             place of the target executable atomically.
// Only https addresses are accepted; a testing build also accepts http on 127.0.0.1.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/context.hpp"
#include "util/outcome.hpp"

namespace velnor::framework::updater {

inline constexpr std::string_view TARGET = "linux";
inline constexpr std::string_view ARCH = "x86_64";

struct Settings {
    std::string endpoint;         // with "{{target}}", "{{arch}}" and "{{current_version}}"
    std::string pubkey;           // Base64 of the minisign public-key file's text
    std::string current_version;  // the running version
    bool loopback_http = false;   // also accept http://127.0.0.1 addresses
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
};

// Asks the update server. None for "no update" and for a version that is not newer than the running one.
Outcome<std::optional<Update>> check(const Settings& settings);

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
};

// Downloads the update's package and verifies it. A failed download or a package that does not verify leaves
// nothing behind.
Outcome<std::shared_ptr<Package>> download(const Settings& settings, const Update& update,
                                           const DownloadEvents& events);

// Verifies the package again and replaces `target` by the package's `velnor`: written beside it, flushed and
// renamed over it, so `target` is either the old or the new executable. A folder that cannot be written fails
// with a clear text and changes nothing.
Outcome<void> install(const Settings& settings, const Update& update, const Package& package,
                      const std::string& target);

}  // namespace velnor::framework::updater

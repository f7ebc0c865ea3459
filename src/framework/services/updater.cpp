/*
 * Finds and fetches updates. check reads the server's JSON offer and keeps it only when its
 * version is newer than the running one and its signed trusted comment binds it to this build.
 * download streams the package into an unnamed temporary file under size, speed and time limits,
 * then verifies the signature over it. signed_release is the gate that check, download and install
 * all call. Versions are compared by semantic-version precedence, and error texts state the
 * configured limits through bytes_text and duration_text.
 */
#include "framework/services/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "util/http_client.hpp"
#include "util/safe_write.hpp"

namespace velnor::framework::updater {

// Uses the largest unit that divides n exactly: 3145728 gives "3 MiB" and 2048 gives "2 KiB", but
// 1536 stays "1536 bytes".
std::string bytes_text(std::uint64_t n) {
    if (n >= (1 << 20) && n % (1 << 20) == 0) return std::to_string(n >> 20) + " MiB";
    if (n >= (1 << 10) && n % (1 << 10) == 0) return std::to_string(n >> 10) + " KiB";
    return std::to_string(n) + " bytes";
}
namespace {

// Progress: one event per hundredth of a known length, but never more often than every 64 KiB;
// with no known length, every 256 KiB.
constexpr std::uint64_t MIN_PROGRESS_STEP = 64 * 1024;
constexpr std::uint64_t UNKNOWN_SIZE_STEP = 256 * 1024;
constexpr int PROGRESS_UPDATES = 100;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // expanded again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// core holds major, minor and patch; pre views into the parsed text, so it is valid only while
// that text lives.
struct Version {
    unsigned long long core[3] = {0, 0, 0};
    std::vector<std::string_view> pre;  // dot-separated pre-release identifiers
};

bool numeric(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<Version> parse_version(std::string_view text) {
    // Build metadata after '+' is cut off first and never takes part in a comparison: "1.2.3+abc"
    // parses as 1.2.3.
    text = text.substr(0, text.find('+'));
    auto dash = text.find('-');
    std::string_view core = text.substr(0, dash);
    Version v;
    for (int i = 0; i < 3; ++i) {
        auto dot = i < 2 ? core.find('.') : core.size();
        if (dot == std::string_view::npos) return std::nullopt;
        auto part = core.substr(0, dot);
        // Leading zeros are refused ("01" fails, "0" passes), and from_chars fails on a number
        // beyond the range of unsigned long long.
        if (!numeric(part) || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        if (std::from_chars(part.data(), part.data() + part.size(), v.core[i]).ec != std::errc()) return std::nullopt;
        core.remove_prefix(i < 2 ? dot + 1 : dot);
    }
    if (dash != std::string_view::npos) {
        std::string_view pre = text.substr(dash + 1);
        for (;;) {
            auto dot = pre.find('.');
            auto id = pre.substr(0, dot);
            // Each pre-release identifier must be non-empty and use only letters, digits and '-':
            // "1.0.0-rc..1" and "1.0.0-" both fail.
            if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                                  std::string_view::npos) {
                return std::nullopt;
            }
            // Numeric identifiers cannot have leading zeros, which lets compare_identifiers order
            // them by length first.
            if (numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
            v.pre.push_back(id);
            if (dot == std::string_view::npos) break;
            pre.remove_prefix(dot + 1);
        }
    }
    return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
    bool na = numeric(a), nb = numeric(b);
    if (na && nb) {
        // Without leading zeros the longer number is the larger, and numbers of equal length
        // compare as text: "9" sorts below "10", and long digit runs never overflow.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
    }
    // In a mixed pair the numeric identifier sorts lower, so "1.0.0-1" is below "1.0.0-alpha".
    if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

std::string from_env(const char* name, std::string fallback) {
#ifdef VELNOR_TESTING
    if (const char* v = std::getenv(name); v && *v) return v;
#else
    (void)name;
#endif
    return fallback;
}

struct CurlUrl {
    CURLU* u = curl_url();
    ~CurlUrl() { curl_url_cleanup(u); }
    std::string part(CURLUPart p) const {
        char* v = nullptr;
        if (curl_url_get(u, p, &v, 0) != CURLUE_OK || !v) return {};
        std::string s(v);
        curl_free(v);
        return s;
    }
};

// An unnamed file only this process can reach, in the temporary folder.
Outcome<int> private_temp_file() {
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec) dir = "/tmp";
    // O_TMPFILE makes a file with no name; where the file system refuses it, a named file is
    // created and unlinked at once, so no name remains when the descriptor is returned.
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string pattern = dir + "/velnor-update-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot create a temporary file in " + dir + ": " + std::strerror(errno));
    unlink(pattern.c_str());
    return fd;
}

std::string text_member(const nlohmann::json& o, const char* name) {
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "30 minutes", "30 s", "250 ms".
std::string duration_text(std::chrono::milliseconds d) {
    auto ms = d.count();
    // 1800000 ms gives "30 minutes", 60000 gives "1 minute", 90000 gives "90 s" and 1500 gives
    // "1500 ms".
    if (ms >= 60'000 && ms % 60'000 == 0) return std::to_string(ms / 60'000) + (ms == 60'000 ? " minute" : " minutes");
    if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

std::string check_error(const http::Error& e, const Limits& limits) {
    if (e.is_too_large()) return "the update server's answer is larger than " + bytes_text(limits.answer_bytes);
    // A timeout while still connecting is reported with the client's own text, not as the check
    // running out of time.
    if (e.is_timeout() && !e.is_connect()) {
        return "the update check did not finish within " + duration_text(limits.check_timeout);
    }
    return e.to_string();
}

std::string download_error(const http::Error& e, const Limits& limits) {
    if (e.is_cancelled()) return std::string(REPLACED);
    if (e.is_too_slow()) {
        return "the update download moved less than " + bytes_text(limits.window_bytes) + " in " +
               duration_text(limits.window);
    }
    if (e.is_timeout() && !e.is_connect()) {
        return "the update download did not finish within " + duration_text(limits.download_timeout);
    }
    return e.to_string();
}

std::string too_large_text(std::uint64_t limit) {
    return "the update package is larger than " + bytes_text(limit) + "; the download was stopped";
}

}  // namespace

Package::~Package() {
    if (fd_ >= 0) close(fd_);
}

// Only the first configured endpoint is used; test builds may take the endpoint and key from the
// environment and accept plain http to 127.0.0.1.
Settings settings_from(const AppContext& context) {
    Settings s;
    s.endpoint = from_env("VELNOR_UPDATE_ENDPOINT", context.updater.endpoints.empty() ? "" : context.updater.endpoints[0]);
    s.pubkey = from_env("VELNOR_UPDATE_PUBKEY", context.updater.pubkey);
    s.current_version = context.version;
#ifdef VELNOR_TESTING
    s.loopback_http = true;
#endif
    return s;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto x = parse_version(a), y = parse_version(b);
    if (!x || !y) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        if (x->core[i] != y->core[i]) return x->core[i] < y->core[i] ? -1 : 1;
    }
    // When either side has no pre-release, a release ranks above a pre-release with the same core:
    // "1.0.0" against "1.0.0-rc.1" answers 1, and two releases answer 0.
    if (x->pre.empty() || y->pre.empty()) return x->pre.empty() == y->pre.empty() ? 0 : x->pre.empty() ? 1 : -1;
    for (std::size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i) {
        if (int c = compare_identifiers(x->pre[i], y->pre[i])) return c;
    }
    if (x->pre.size() == y->pre.size()) return 0;
    // When the shared identifiers are equal, the longer list is higher: "1.0.0-rc" is below
    // "1.0.0-rc.1".
    return x->pre.size() < y->pre.size() ? -1 : 1;
}

Outcome<void> check_address(const std::string& url, bool loopback_http) {
    CurlUrl u;
    if (!u.u || curl_url_set(u.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::unexpected("the update address is not valid: " + url);
    }
    std::string scheme = u.part(CURLUPART_SCHEME);
    if (scheme == "https") return {};
    if (scheme == "http" && loopback_http && u.part(CURLUPART_HOST) == "127.0.0.1") return {};
    return std::unexpected("update addresses must use https: " + url);
}

std::string endpoint_url(const Settings& settings) {
    std::string url = replace_all(settings.endpoint, "{{target}}", TARGET);
    url = replace_all(std::move(url), "{{arch}}", ARCH);
    return replace_all(std::move(url), "{{current_version}}", settings.current_version);
}

Outcome<std::optional<Update>> check(const Settings& settings) {
    if (settings.endpoint.empty()) return std::unexpected("no update endpoint is configured");
    std::string url = endpoint_url(settings);
    // The address is checked after the placeholders are filled in, so the substituted values count
    // toward the https rule.
    if (auto allowed = check_address(url, settings.loopback_http); !allowed) return std::unexpected(allowed.error());

    http::ClientOptions options;
    options.max_body_bytes = settings.limits.answer_bytes;
    options.total_timeout = settings.limits.check_timeout;
    http::Client client(options);
    auto answer = client.get(url).header("Accept", "application/json").send();
    if (!answer) return std::unexpected(check_error(answer.error(), settings.limits));
    // 204 means no update is offered: an empty optional, not an error.
    if (answer->status() == 204) return std::optional<Update>();
    if (answer->status() != 200) return std::unexpected("the update server answered " + http::status_text(answer->status()));
    auto body = answer->bytes();
    if (!body) return std::unexpected(check_error(body.error(), settings.limits));

    // Parsing without exceptions turns bad JSON into a discarded value, which is not an object and
    // so gives the error below.
    nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
    if (!doc.is_object()) return std::unexpected("the update server's answer is not a JSON object");
    Update u;
    u.current_version = settings.current_version;
    u.version = text_member(doc, "version");
    // A leading "v" is dropped, so "v1.2.3" compares as 1.2.3.
    if (!u.version.empty() && u.version[0] == 'v') u.version.erase(0, 1);
    u.notes = text_member(doc, "notes");
    if (auto it = doc.find("pub_date"); it != doc.end() && it->is_string()) u.date = it->get<std::string>();
    u.url = text_member(doc, "url");
    u.signature = text_member(doc, "signature");
    // A null size counts as absent; any other value that is not an unsigned whole number, such as
    // a negative or a fraction, is an error.
    if (auto it = doc.find("size"); it != doc.end() && !it->is_null()) {
        if (!it->is_number_unsigned()) return std::unexpected("the update server's `size` is not a whole number of bytes");
        u.size = it->get<std::uint64_t>();
    }
    u.raw_json = *body;
    if (u.url.empty() || u.signature.empty()) return std::unexpected("the update server's answer lacks `url` or `signature`");
    auto newer = compare_versions(u.version, settings.current_version);
    if (!newer) return std::unexpected("the update server's version is not a semantic version: " + u.version);
    // A version equal to or older than the running one means no update, not an error.
    if (*newer <= 0) return std::optional<Update>();
    // The offer is refused here if its signature or trusted comment fails, so check returns only
    // an offer that signed_release accepts.
    if (auto release = signed_release(settings, u); !release) return std::unexpected(release.error());
    return std::optional<Update>(std::move(u));
}

Outcome<SignedRelease> signed_release(const Settings& settings, const Update& update) {
    auto key = minisign::decode_public_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    auto signature = minisign::decode_signature(update.signature);
    if (!signature) return std::unexpected(signature.error());
    if (auto comment = minisign::verify_trusted_comment(*key, *signature); !comment) return std::unexpected(comment.error());

    // The comment is the signer's word: it must bind the package to this offer, or an old or foreign release
    // signed with the same key could be offered as a new one.
    auto fields = minisign::trusted_fields(signature->trusted_comment);
    // With no fields (a key appeared twice) or no such field, the view is empty, which then fails
    // the comparison below.
    auto field = [&](std::string_view name) -> std::string_view {
        if (!fields) return {};
        auto it = fields->find(name);
        return it == fields->end() ? std::string_view() : std::string_view(it->second);
    };
    std::string_view version = field("version"), target = field("target");
    auto newer = compare_versions(update.version, settings.current_version);
    // The newer-than-running test is repeated so that download and install, which call this
    // directly, also refuse an old offer.
    if (version != update.version || target != BUILD_TARGET || !newer || *newer <= 0) {
        std::string line = "updater: refused a package signed for version \"" + std::string(version) + "\", target \"" +
                           std::string(target) + "\"; offered " + update.version + " for " + std::string(BUILD_TARGET) +
                           ", running " + settings.current_version + "\n";
        // The details go to standard error; the caller gets only OFFER_MISMATCH.
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        return std::unexpected(std::string(OFFER_MISMATCH));
    }
    return SignedRelease{*key, *signature};
}

Outcome<std::shared_ptr<Package>> download(const Settings& settings, const Update& update,
                                           const DownloadEvents& events) {
    if (auto allowed = check_address(update.url, settings.loopback_http); !allowed) return std::unexpected(allowed.error());
    auto release = signed_release(settings, update);
    if (!release) return std::unexpected(release.error());
    auto fd = private_temp_file();
    if (!fd) return std::unexpected(fd.error());
    auto package = std::make_shared<Package>(*fd);
    // The download is bounded by the smaller of the configured cap and the size the offer
    // announced; without a size, only the cap applies.
    const std::uint64_t limit = std::min(settings.limits.package_bytes, update.size.value_or(UINT64_MAX));

    std::string failed;  // why the sink ended the transfer
    std::uint64_t step = UNKNOWN_SIZE_STEP, pending = 0, received = 0;
    http::BodySink sink;
    sink.on_headers = [&](int status, const std::vector<http::Header>& headers) {
        if (status < 200 || status > 299) {
            failed = "the update server answered " + http::status_text(status) + " for the package";
            return false;
        }
        std::optional<std::uint64_t> length;
        for (const auto& h : headers) {
            if (strcasecmp(h.name.c_str(), "Content-Length") != 0) continue;
            std::uint64_t n = 0;
            auto r = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
            // A Content-Length counts only when its whole value is digits that fit; otherwise the
            // length stays unknown, and there is no early size check and no sized step.
            if (r.ec == std::errc() && r.ptr == h.value.data() + h.value.size()) length = n;
        }
        if (length && *length > limit) {
            failed = too_large_text(limit);
            return false;
        }
        // For a 52428800-byte package the step is 524288, one event per percent; for a 1 MiB
        // package 10485 is raised to 65536.
        if (length) step = std::max(MIN_PROGRESS_STEP, *length / PROGRESS_UPDATES);
        if (events.started) events.started(length);
        return true;
    };
    sink.on_piece = [&](std::string_view piece) {
        // received never exceeds limit, so the subtraction cannot wrap; a piece that would pass
        // limit ends the transfer before any of it is written.
        if (piece.size() > limit - received) {
            failed = too_large_text(limit);
            return false;
        }
        if (!util::write_all(package->fd(), piece)) {
            failed = std::string("cannot write the package: ") + std::strerror(errno);
            return false;
        }
        received += piece.size();
        pending += piece.size();
        // progress gets the bytes received since the last event, not the running total.
        if (pending >= step) {
            if (events.progress) events.progress(pending);
            pending = 0;
        }
        return true;
    };
    http::ClientOptions options;
    options.total_timeout = settings.limits.download_timeout;
    options.min_rate = http::ClientOptions::MinRate{settings.limits.window_bytes, settings.limits.window};
    options.cancel = events.cancel;
    http::Client client(options);
    auto answer = client.get(update.url).stream(std::move(sink)).send();
    // A cancellation answers REPLACED ahead of every other reason, even when the sink or the
    // client also failed.
    if (events.cancel && events.cancel->load()) return std::unexpected(std::string(REPLACED));
    // The sink's own reason comes before the client error that its refusal caused.
    if (!failed.empty()) return std::unexpected(failed);
    if (!answer) return std::unexpected(download_error(answer.error(), settings.limits));
    if (auto body = answer->bytes(); !body) return std::unexpected(download_error(body.error(), settings.limits));
    // The remainder below one step is reported, so the increments add up to the bytes received.
    if (pending > 0 && events.progress) events.progress(pending);

    // verify_file reads the file from its start, so the write offset left by the download does not
    // matter.
    auto verified = minisign::verify_file(package->fd(), release->key, release->signature);
    if (!verified) return std::unexpected(verified.error());
    return package;
}

}  // namespace velnor::framework::updater

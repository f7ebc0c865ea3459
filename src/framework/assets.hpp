#pragma once
// The embedded front end: a table of Brotli-compressed files keyed by path, and the serving rule.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velnor::framework {

// The Content-Security-Policy sent with every page response.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// The MIME type of a resource key by its extension, e.g. "text/javascript" for ".js".
std::string_view mime_type(std::string_view key);

struct Asset {
    std::string key;   // the table key that answered
    std::string mime;  // its MIME type
    std::string body;  // the decoded bytes
};

class AssetStore {
public:
    // Reads the packed table written by the build's asset packer:
    //   "VLNASSET" u32 count, then per entry: u32 key length, key, u32 decoded size, u32 stored size, Brotli stream.
    // The bytes must outlive the store (they are the executable's own resource).
    static Result<AssetStore> from_pack(std::span<const unsigned char> pack);

    // The decoded bytes of exactly this key, or none.
    std::optional<std::string> get(std::string_view key) const;
    // The same, decoded once and shared by every caller after (safe from any thread); null when none.
    std::shared_ptr<const std::string> decoded(std::string_view key) const;
    // The key that answers a request path: the path, path + ".html", path + "/index.html", then "/index.html".
    std::optional<std::string> resolve(std::string_view path) const;
    // The resource answering a request path by that rule, decoded; none when not even the entry page exists.
    std::optional<Asset> serve(std::string_view path) const;

    std::size_t size() const { return entries_.size(); }
    // Stored (compressed) size of a key, for diagnostics and tests.
    std::optional<std::size_t> stored_size(std::string_view key) const;
    // The stored Brotli stream of exactly this key (to send as it is with Content-Encoding: br), or none.
    std::optional<std::span<const unsigned char>> stored(std::string_view key) const;

private:
    struct Entry {
        std::span<const unsigned char> stored;
        std::uint32_t decoded_size = 0;
    };
    struct Decoded {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<const std::string>, std::less<>> bodies;
    };
    std::map<std::string, Entry, std::less<>> entries_;
    std::shared_ptr<Decoded> decoded_ = std::make_shared<Decoded>();
};

}  // namespace velnor::framework

/*
 * Parses the packed asset table into a map from each key to a span of the pack's own Brotli bytes,
 * and decodes an entry only when it is asked for. from_pack checks every length against the
 * remaining bytes. decoded decompresses a key once and caches the body, and get and serve build on
 * it, with serve using resolve for fallbacks and adding the MIME type. The cache sits behind a
 * shared_ptr because a mutex can be neither copied nor moved, and holding one directly would keep
 * from_pack from returning the store.
 */
#include "framework/assets.hpp"

#include <array>
#include <cstring>
#include <utility>

#include <brotli/decode.h>

namespace velnor::framework {
namespace {

constexpr std::string_view MAGIC = "VLNASSET";

// Little-endian, so bytes 03 00 00 00 give 3; the span advances only when four bytes were there.
bool read_u32(std::span<const unsigned char>& in, std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
        static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
    in = in.subspan(4);
    return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

AppError bad_pack(std::string_view why) {
    return AppError::io(IoError{std::nullopt, "invalid embedded asset table: " + std::string(why)});
}

}  // namespace

std::string_view mime_type(std::string_view key) {
    // Matching is by suffix and case-sensitive, so "logo.PNG" falls through to
    // application/octet-stream.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    }};
    for (const auto& [ext, type] : types) {
        if (ends_with(key, ext)) return type;
    }
    if (ends_with(key, ".txt")) return "text/plain";
    return "application/octet-stream";
}

Result<AssetStore> AssetStore::from_pack(std::span<const unsigned char> pack) {
    if (pack.size() < MAGIC.size() || std::memcmp(pack.data(), MAGIC.data(), MAGIC.size()) != 0) {
        return std::unexpected(bad_pack("bad header"));
    }
    auto in = pack.subspan(MAGIC.size());
    std::uint32_t count = 0;
    if (!read_u32(in, count)) return std::unexpected(bad_pack("truncated"));
    AssetStore store;
    // A count larger than the entries present ends in a truncated error, bytes after the last
    // entry are ignored, and a repeated key keeps its later entry.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t key_len = 0, decoded = 0, stored = 0;
        if (!read_u32(in, key_len) || in.size() < key_len) return std::unexpected(bad_pack("truncated key"));
        std::string key(reinterpret_cast<const char*>(in.data()), key_len);
        in = in.subspan(key_len);
        if (!read_u32(in, decoded) || !read_u32(in, stored) || in.size() < stored) return std::unexpected(bad_pack("truncated entry"));
        // The entry points into the pack instead of copying it, which is why the pack must outlive
        // the store.
        store.entries_[key] = Entry{in.subspan(0, stored), decoded};
        in = in.subspan(stored);
    }
    return store;
}

std::optional<std::string> AssetStore::get(std::string_view key) const {
    auto body = decoded(key);
    if (!body) return std::nullopt;
    return *body;
}

std::shared_ptr<const std::string> AssetStore::decoded(std::string_view key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    std::lock_guard lock(decoded_->mutex);
    // operator[] inserts an empty slot on first use, keyed by the map's own string rather than the
    // caller's view; a failed decode leaves the slot empty, so the next call tries again.
    auto& body = decoded_->bodies[it->first];
    if (body) return body;
    const Entry& e = it->second;
    std::string out(e.decoded_size, '\0');
    std::size_t out_size = out.size();
    // The lock is held through decompression, so callers of any key wait for it. The buffer has
    // the declared size, and a stream that is broken or decodes to another size yields null.
    auto rc = BrotliDecoderDecompress(e.stored.size(), e.stored.data(), &out_size,
                                      reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != e.decoded_size) return nullptr;
    body = std::make_shared<const std::string>(std::move(out));
    return body;
}

std::optional<std::string> AssetStore::resolve(std::string_view path) const {
    std::string p(path);
    // For example, "/docs" tries "/docs", "/docs.html", "/docs/index.html", then "/index.html", so
    // an unknown path is answered with the entry page when that page exists.
    for (std::string key : {p, p + ".html", p + "/index.html", std::string("/index.html")}) {
        if (entries_.count(key)) return key;
    }
    return std::nullopt;
}

std::optional<Asset> AssetStore::serve(std::string_view path) const {
    auto key = resolve(path);
    if (!key) return std::nullopt;
    auto body = get(*key);
    if (!body) return std::nullopt;
    return Asset{*key, std::string(mime_type(*key)), std::move(*body)};
}

std::optional<std::size_t> AssetStore::stored_size(std::string_view key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.stored.size();
}

std::optional<std::span<const unsigned char>> AssetStore::stored(std::string_view key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.stored;
}

}  // namespace velnor::framework

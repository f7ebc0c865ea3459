/*
 * Verifies update packages against minisign-format public keys and signatures, using OpenSSL's
 * Ed25519 and BLAKE2b-512. Key and signature files are parsed from their line layout, either
 * directly or after one extra Base64 layer. `verify_file` first checks that the signature's key id
 * matches the key and that the global signature covers the signature plus its trusted comment. It
 * then hashes the package from its first byte and verifies the Ed25519 signature over that 64-byte
 * digest. Only prehashed "ED" signatures are accepted.
 */
#include "framework/services/minisign.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "util/base64.hpp"

namespace velnor::framework::minisign {
namespace {

constexpr std::string_view UNTRUSTED = "untrusted comment:";
// The prefix includes its trailing space, so the stored comment starts right after it.
constexpr std::string_view TRUSTED = "trusted comment: ";
// Reads the package in 1 MiB pieces, so memory use does not grow with the package size.
constexpr std::size_t READ_CHUNK = 1 << 20;

// The lines of a file, each without its line end ("\n" or "\r\n"); a last line without one counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Strips one '\r' so CRLF files parse alike. For example, "a\r\n\r\nb" gives "a", "" and
        // "b"; a final '\n' adds no empty last line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The signature is always read as 64 bytes. A failed key or context allocation, or a failed init,
// counts as a failed verification, not as a separate error.
bool ed25519_verify(const PublicKey& key, const unsigned char* sig, const unsigned char* message, std::size_t size) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), sig, 64, message, size) == 1;
}

// Reads the whole file from its start, handing each piece to `take`.
template <class Take>
Outcome<void> read_all(int fd, Take take) {
    std::vector<unsigned char> buffer(READ_CHUNK);
    off_t offset = 0;
    for (;;) {
        // `pread` at an explicit offset reads from byte 0 whatever the descriptor's current
        // position, and leaves that position unchanged.
        ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string("cannot read the package: ") + std::strerror(errno));
        if (n == 0) return {};
        // The callback returning false stops the read with a hashing error.
        if (!take(buffer.data(), static_cast<std::size_t>(n))) return std::unexpected("cannot hash the package");
        offset += n;
    }
}

}  // namespace

// Prints the 8 id bytes from last to first as 16 uppercase hex digits. For example, bytes
// {01,00,00,00,00,00,00,AB} give "AB00000000000001".
std::string key_id_text(const KeyId& id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 7; i >= 0; --i) {
        out += hex[id[i] >> 4];
        out += hex[id[i] & 15];
    }
    return out;
}

Outcome<PublicKey> parse_public_key(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() < 2 || lines[0].substr(0, UNTRUSTED.size()) != UNTRUSTED) {
        return std::unexpected("the update public key is not a minisign public-key file");
    }
    auto raw = util::base64_decode(lines[1]);
    // The key line decodes to 42 bytes: 2 algorithm bytes, 8 key-id bytes and the 32-byte key.
    // Lines after the second are ignored.
    if (!raw || raw->size() != 42) return std::unexpected("the update public key's key line is not valid");
    if (raw->compare(0, 2, "Ed") != 0) return std::unexpected("the update public key is not an Ed25519 key");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Outcome<Signature> parse_signature(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() < 4 || lines[0].substr(0, UNTRUSTED.size()) != UNTRUSTED ||
        lines[2].substr(0, TRUSTED.size()) != TRUSTED) {
        return std::unexpected("the update signature is not a minisign signature file");
    }
    auto raw = util::base64_decode(lines[1]);
    // The signature line decodes to 74 bytes: 2 algorithm bytes, 8 key-id bytes and the 64-byte
    // signature.
    if (!raw || raw->size() != 74) return std::unexpected("the update signature's signature line is not valid");
    // "Ed" is checked before the general algorithm check so it gets its own message.
    if (raw->compare(0, 2, "Ed") == 0) {
        return std::unexpected("the update signature uses the legacy whole-file algorithm \"Ed\"; only prehashed "
                               "\"ED\" signatures are accepted");
    }
    if (raw->compare(0, 2, "ED") != 0) return std::unexpected("the update signature uses an unknown algorithm");
    Signature s;
    std::memcpy(s.key_id.data(), raw->data() + 2, 8);
    std::memcpy(s.signature.data(), raw->data() + 10, 64);
    // The comment is kept without its prefix, exactly as `verify_trusted_comment` needs it for the
    // global signature.
    s.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
    auto global = util::base64_decode(lines[3]);
    if (!global || global->size() != 64) return std::unexpected("the update signature's global signature is not valid");
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

// The whole key file is itself Base64 text: it is decoded once, then parsed as a file.
Outcome<PublicKey> decode_public_key(std::string_view base64_text) {
    auto text = util::base64_decode(base64_text);
    if (!text) return std::unexpected("the update public key is not valid Base64");
    return parse_public_key(*text);
}

Outcome<Signature> decode_signature(std::string_view base64_text) {
    auto text = util::base64_decode(base64_text);
    if (!text) return std::unexpected("the update signature is not valid Base64");
    return parse_signature(*text);
}

// Splits tab-separated fields at their first colon; fields without a colon are skipped. For
// example, "k:1\tname:a:b" gives k="1" and name="a:b". A repeated key makes the whole comment
// rejected (none).
std::optional<std::map<std::string, std::string, std::less<>>> trusted_fields(std::string_view comment) {
    std::map<std::string, std::string, std::less<>> fields;
    for (;;) {
        auto tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        if (auto colon = field.find(':'); colon != std::string_view::npos) {
            if (!fields.emplace(field.substr(0, colon), field.substr(colon + 1)).second) return std::nullopt;
        }
        if (tab == std::string_view::npos) return fields;
        comment.remove_prefix(tab + 1);
    }
}

Outcome<void> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
    // A key mismatch is reported with both ids before any signature check.
    if (signature.key_id != key.key_id) {
        return std::unexpected("the package is signed with key " + key_id_text(signature.key_id) +
                               ", not with the update key " + key_id_text(key.key_id));
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment's bytes,
    // so changing either fails here.
    std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(key, signature.global_signature.data(), global.data(), global.size())) {
        return std::unexpected("the signature's trusted comment does not match its global signature");
    }
    return {};
}

Outcome<void> verify_file(int fd, const PublicKey& key, const Signature& signature) {
    // The comment is verified first, so a wrong key or altered comment fails without reading the
    // package.
    if (auto comment = verify_trusted_comment(key, signature); !comment) return comment;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return std::unexpected("cannot hash the package");
    auto read = read_all(fd, [&](const unsigned char* p, std::size_t n) { return EVP_DigestUpdate(ctx.get(), p, n) == 1; });
    if (!read) return read;
    unsigned char digest[64];
    unsigned int size = 0;
    // Anything other than a full 64-byte digest is treated as a hashing failure.
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1 || size != sizeof digest) {
        return std::unexpected("cannot hash the package");
    }
    // The signature is checked over the BLAKE2b-512 digest, not over the package bytes themselves.
    if (!ed25519_verify(key, signature.signature.data(), digest, sizeof digest)) {
        return std::unexpected("the package does not match its signature");
    }
    return {};
}

}  // namespace velnor::framework::minisign

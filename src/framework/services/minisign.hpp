#pragma once
// Signatures of update packages in the minisign format: Ed25519 over the BLAKE2b-512 digest of the file
// (algorithm "ED") or over the whole file (the legacy "Ed"), plus a global signature over the signature and
// its trusted comment. Both files travel as text; the configuration and the update answer hold them in Base64.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/outcome.hpp"

namespace velnor::framework::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // without its "trusted comment: " prefix
    std::array<unsigned char, 64> global_signature{};
};

// The public-key file: an "untrusted comment:" line and the Base64 key line.
Outcome<PublicKey> parse_public_key(std::string_view file_text);
// The signature file: "untrusted comment:", the signature line, "trusted comment:", the global signature line.
Outcome<Signature> parse_signature(std::string_view file_text);

// Both, from the Base64 of the files' text (as the configuration and the update answer carry them).
Outcome<PublicKey> decode_public_key(std::string_view base64_text);
Outcome<Signature> decode_signature(std::string_view base64_text);

// "A3952B5113AD286D": the key id as minisign prints it (the little-endian number in upper-case hex).
std::string key_id_text(const KeyId& id);

// Checks the file read from `fd` (from its start, whatever its offset) against the signature and the key:
// the key ids match, the signature covers the file's content and the global signature covers the signature
// and the trusted comment. Answers why not, when it does not hold.
Outcome<void> verify_file(int fd, const PublicKey& key, const Signature& signature);

}  // namespace velnor::framework::minisign

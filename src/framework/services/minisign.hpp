#pragma once
// Signatures of update packages in the minisign format: Ed25519 over the BLAKE2b-512 digest of the file
// (algorithm "ED", hashed as the file streams by), plus a global signature over the signature and its trusted
// comment. The legacy whole-file algorithm "Ed" is refused: it would need the whole package in memory. Both
// files travel as text; the configuration and the update answer hold them in Base64.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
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
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // without its "trusted comment: " prefix
    std::array<unsigned char, 64> global_signature{};
};

// The public-key file: an "untrusted comment:" line and the Base64 key line.
Outcome<PublicKey> parse_public_key(std::string_view file_text);
// The signature file: "untrusted comment:", the signature line, "trusted comment:", the global signature line.
// Only the prehashed algorithm "ED" is accepted.
Outcome<Signature> parse_signature(std::string_view file_text);

// Both, from the Base64 of the files' text (as the configuration and the update answer carry them).
Outcome<PublicKey> decode_public_key(std::string_view base64_text);
Outcome<Signature> decode_signature(std::string_view base64_text);

// "A3952B5113AD286D": the key id as minisign prints it (the little-endian number in upper-case hex).
std::string key_id_text(const KeyId& id);

// The trusted comment's tab-separated "key:value" fields ("timestamp:1700000000\tfile:x.tar.gz\tversion:1.2.3");
// fields without a colon are skipped. None when a key appears twice.
std::optional<std::map<std::string, std::string, std::less<>>> trusted_fields(std::string_view comment);

// Checks the signature's key id against the key and its global signature over the signature and the trusted
// comment, which can then be believed. Answers why not, when it does not hold.
Outcome<void> verify_trusted_comment(const PublicKey& key, const Signature& signature);

// Checks the file read from `fd` (from its start, whatever its offset) against the signature and the key:
// the trusted comment as above, and the signature over the file's digest. Answers why not.
Outcome<void> verify_file(int fd, const PublicKey& key, const Signature& signature);

}  // namespace velnor::framework::minisign

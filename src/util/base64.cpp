/*
 * Encodes with OpenSSL's EVP_EncodeBlock. Decodes by hand, four characters at a time, rejecting
 * anything outside the strict padded form.
 */
#include "util/base64.hpp"

#include <openssl/evp.h>

namespace velnor::util {
namespace {

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    // Four characters per started group of three bytes, so 5 bytes give 8. The result is then cut
    // to the length EVP_EncodeBlock returns.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (bytes.empty()) return out;
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        // Padding counts only in the last group. An '=' anywhere else fails value_of.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        int v[4];
        for (int k = 0; k < 4 - pad; ++k) {
            v[k] = value_of(text[i + k]);
            if (v[k] < 0) return std::nullopt;
        }
        for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
        unsigned triple = unsigned(v[0]) << 18 | unsigned(v[1]) << 12 | unsigned(v[2]) << 6 | unsigned(v[3]);
        // Unused bits must be zero. "QR==" gives values 16 and 17 and triple 0x411000, whose low
        // 16 bits are not zero, so it is rejected. "QQ==" gives 0x410000, which decodes to one
        // byte, 0x41.
        if ((pad == 1 && (triple & 0xff)) || (pad == 2 && (triple & 0xffff))) return std::nullopt;
        out += static_cast<char>(triple >> 16);
        if (pad < 2) out += static_cast<char>(triple >> 8 & 0xff);
        if (pad < 1) out += static_cast<char>(triple & 0xff);
    }
    return out;
}

}  // namespace velnor::util

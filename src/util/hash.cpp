#include "util/hash.hpp"

#include <openssl/evp.h>

namespace velnor::util {

// A context that could not be made or started (out of memory) gives the empty text, as EVP_Digest's
// failure did.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view data) {
    if (ctx_ && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}

std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (ctx_ && EVP_DigestFinal_ex(ctx_, md, &len) != 1) len = 0;
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    Sha256 sha;
    sha.update(data);
    return sha.hex();
}

}  // namespace velnor::util

#pragma once
// SHA-256 digests as text.
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace velnor::util {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// The same digest taken piece by piece, of all the pieces in order.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    // The digest of everything given so far, as sha256_hex writes it; answered once.
    std::string hex();

private:
    evp_md_ctx_st* ctx_;
};

}  // namespace velnor::util

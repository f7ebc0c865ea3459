#pragma once
// Update fixtures: a minisign signing key made in the test, update packages (gzip tars holding `velnor`) and
// an update server on 127.0.0.1 that answers the update endpoint and serves packages.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
}

namespace velnor::testing {

// A fresh Ed25519 key with a random key id, written in minisign's formats.
class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // The public-key file's text, and its Base64 (as the configuration holds it).
    std::string public_key_file() const;
    std::string pubkey() const;
    // The signature file's text for `content`: prehashed ("ED") or legacy ("Ed").
    std::string sign(std::string_view content, std::string_view trusted_comment = "timestamp:1 file:velnor.tar.gz",
                     bool prehashed = true) const;
    unsigned char key_id[8];

private:
    std::string ed25519(std::string_view message) const;
    void* key_;  // EVP_PKEY
};

// A gzip tar holding one regular file `name` with `content`.
std::string make_package(std::string_view content, std::string_view name = "velnor");

// GET /api/update/linux/x86_64/<version> answers the scripted status and body; GET /pkg answers the package.
class UpdateServer {
public:
    UpdateServer();
    ~UpdateServer();
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string endpoint() const { return base() + "/api/update/{{target}}/{{arch}}/{{current_version}}"; }
    std::string package_url() const { return base() + "/pkg"; }

    void answer(int status, std::string body);
    void serve_package(std::string bytes);
    // The update answer for `version`, the package at package_url() and its signature (Base64 of the file).
    void offer(std::string_view version, std::string_view package, std::string_view signature_file,
               std::string_view notes = "Fixes", std::string_view pub_date = "2026-01-02T03:04:05Z");
    std::string last_path() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    int status_ = 204;
    std::string body_;
    std::string package_;
    std::string last_path_;
};

}  // namespace velnor::testing

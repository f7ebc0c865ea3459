/*
 * Builds what update tests need: an Ed25519 key that writes minisign-style public-key and
 * signature files, gzip-compressed ustar packages built in memory with libarchive, and a local
 * HTTP server. The server runs cpp-httplib on its own thread, bound to a free port on 127.0.0.1.
 * Its handlers read the scripted answer and package under mutex_, which the setter methods also
 * take, so a test can rescript between requests. A package body is either stored bytes or a
 * generated run of 'g' bytes of a set size, sent whole or in paced chunks, with or without a
 * Content-Length. The destructor raises stopping_ before stopping the server, so paced senders
 * quit early.
 */
#include "support/update_fixtures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "util/base64.hpp"

namespace velnor::testing {

// Generates the key pair through an EVP_PKEY_CTX and then draws eight random bytes for key_id.
// Both public_key_file and sign embed key_id after their two-letter algorithm tag. A failure at
// any keygen step or in RAND_bytes throws.
SigningKey::SigningKey() {
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &pkey) != 1) {
        throw std::runtime_error("cannot make an Ed25519 key");
    }
    EVP_PKEY_CTX_free(ctx);
    key_ = pkey;
    if (RAND_bytes(key_id, sizeof key_id) != 1) throw std::runtime_error("no random key id");
}

// key_ owns the EVP_PKEY made in the constructor. Copying is deleted, so this is its only free.
SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// Lays out the key blob as the tag "Ed", the eight key_id bytes and the 32 raw public-key bytes,
// 42 bytes in all. The blob is then Base64-encoded under an untrusted comment line.
std::string SigningKey::public_key_file() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &size);
    std::string blob = "Ed";
    blob.append(reinterpret_cast<const char*>(key_id), 8);
    blob.append(reinterpret_cast<const char*>(raw), 32);
    return "untrusted comment: minisign public key\n" + util::base64_encode(blob) + "\n";
}

// This is Base64 of the whole public-key file text, comment line included, not of the bare key
// blob.
std::string SigningKey::pubkey() const { return util::base64_encode(public_key_file()); }

// EVP_DigestSignInit gets a null digest because Ed25519 hashes the message itself, and the signing
// goes through one-shot EVP_DigestSign. The context is freed whether or not signing worked, and
// only then does a failure throw. The result is the raw 64 signature bytes.
std::string SigningKey::ed25519(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t size = sizeof sig;
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
              EVP_DigestSign(ctx, sig, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("cannot sign");
    return std::string(reinterpret_cast<const char*>(sig), size);
}

// With prehashed set, the Ed25519 signature covers the BLAKE2b-512 digest of content and the line
// is tagged "ED". Otherwise it covers content itself and is tagged "Ed".
std::string SigningKey::sign(std::string_view content, std::string_view trusted_comment, bool prehashed) const {
    std::string signed_part(content);
    if (prehashed) {
        unsigned char digest[64];
        unsigned int size = 0;
        EVP_Digest(content.data(), content.size(), digest, &size, EVP_blake2b512(), nullptr);
        signed_part.assign(reinterpret_cast<const char*>(digest), size);
    }
    // The signature line is the tag, then key_id, then the signature, Base64-encoded as one block.
    std::string signature = ed25519(signed_part);
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(key_id), 8);
    line += signature;
    // The global signature covers the raw signature followed by the trusted comment text, so
    // changing the comment alone makes it fail. The returned text has four lines: untrusted
    // comment, signature line, trusted comment and global signature.
    std::string global = ed25519(signature + std::string(trusted_comment));
    return "untrusted comment: signature from minisign secret key\n" + util::base64_encode(line) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + util::base64_encode(global) + "\n";
}

// Signs with a trusted comment that names the version and target, built by release_comment.
std::string SigningKey::sign_release(std::string_view content, std::string_view version, std::string_view target) const {
    return sign(content, release_comment(version, target));
}

// Fields are tab-separated, and the file name follows velnor-<version>-<target>.tar.gz. The
// timestamp is fixed, so one version and target always give the same comment text.
std::string release_comment(std::string_view version, std::string_view target) {
    return "timestamp:1700000000\tfile:velnor-" + std::string(version) + "-" + std::string(target) +
           ".tar.gz\tversion:" + std::string(version) + "\ttarget:" + std::string(target);
}

// Returns a descriptor to a temporary file holding bytes that has no path left. The name is
// unlinked right after creation, so the file lives only while a descriptor to it is open.
// O_CLOEXEC keeps the descriptor out of child processes.
int unnamed_file(std::string_view bytes) {
    char pattern[] = "/tmp/velnor-package-XXXXXX";
    int fd = mkostemp(pattern, O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot make a temporary file");
    unlink(pattern);
    // A short write closes the descriptor before throwing. On success the offset stays at the end
    // of the data, so a reader must seek back or use positioned reads.
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        throw std::runtime_error("cannot write a temporary file");
    }
    return fd;
}

// Wraps the one-file case. The default name makes the package hold a single file named velnor.
std::string make_package(std::string_view content, std::string_view name) {
    return make_package({{std::string(name), std::string(content)}});
}

// Writes each pair as a regular file with mode 0755 into a gzip-compressed ustar archive collected
// in out. archive_write_open gets &out as its client data, and the write callback appends each
// block to it. The gzip trailer is only flushed by archive_write_close, so out is complete only
// after the close.
std::string make_package(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_ustar(a);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* self, const void* data, std::size_t n) -> la_ssize_t {
            static_cast<std::string*>(self)->append(static_cast<const char*>(data), n);
            // Returning n tells libarchive the whole block was taken.
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& [name, content] : files) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0755);
        archive_write_header(a, e);
        archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

namespace {

// Sends `bytes` through `sink` in pieces of `pace`, stopping when the client has gone or the server stops.
bool send_paced(httplib::DataSink& sink, std::string_view bytes, Pace pace, const std::atomic<bool>& stopping,
                std::atomic<std::uint64_t>* counted) {
    // A zero chunk size means no pacing: the rest of the body goes in one write.
    std::size_t chunk = pace.chunk ? pace.chunk : bytes.size();
    while (!bytes.empty()) {
        // Checked before every piece, so a destructor in progress ends a slow transfer within one
        // interval instead of waiting for the whole body.
        if (stopping) return false;
        auto piece = bytes.substr(0, chunk);
        // A failed write means the client has closed the connection, and returning false makes
        // httplib drop the response.
        if (!sink.write(piece.data(), piece.size())) return false;
        // counted, when given, adds up the bytes the sink actually accepted.
        if (counted) *counted += piece.size();
        bytes.remove_prefix(piece.size());
        // No sleep follows the last piece, so a body of a single chunk finishes at once.
        if (pace.interval.count() > 0 && !bytes.empty()) std::this_thread::sleep_for(pace.interval);
    }
    return true;
}

}  // namespace

// Registers both routes and starts listening before returning. Each handler copies the scripted
// state under mutex_ into its own captures: shared_ptr copies of the body or package, and the pace
// by value. Later calls to the setters therefore never change a response already in flight.
UpdateServer::UpdateServer() : server_(std::make_unique<httplib::Server>()) {
    // Any path under /api/update/ matches. The path is recorded so last_path shows how the client
    // filled in the endpoint template.
    server_->Get(R"(/api/update/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        last_path_ = req.path;
        res.status = status_;
        // An empty body sends the status alone, as with the default 204.
        if (body_.empty()) return;
        // Without a chunk size the body is set whole and carries a Content-Length. With one, it is
        // sent chunked at the scripted pace.
        if (!answer_pace_.chunk) return res.set_content(body_, "application/json");
        auto body = std::make_shared<std::string>(body_);
        res.set_chunked_content_provider("application/json", [this, body, pace = answer_pace_](std::size_t, httplib::DataSink& sink) {
            if (!send_paced(sink, *body, pace, stopping_, nullptr)) return false;
            sink.done();
            return true;
        });
    });
    server_->Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        auto bytes = std::make_shared<std::string>(package_);
        // A nonzero generated_ selects a synthetic body of that many bytes instead of package_, so
        // large downloads can be served without holding their bytes.
        std::uint64_t size = generated_ ? generated_ : bytes->size();
        auto provide = [this, bytes, pace = package_pace_, generated = generated_](std::size_t offset, httplib::DataSink& sink) {
            // offset lets httplib resume a provider partway through the body. For stored bytes,
            // the provider skips what was already sent.
            if (!generated) return send_paced(sink, std::string_view(*bytes).substr(offset), pace, stopping_, &sent_);
            // One 64 KiB block of 'g' bytes is sent again and again until generated bytes are out,
            // with the last block cut to the remainder. For example, 100000 bytes go out as 65536
            // and then 34464.
            std::string block(64 << 10, 'g');
            for (std::uint64_t at = offset; at < generated; at += block.size()) {
                auto n = std::min<std::uint64_t>(block.size(), generated - at);
                // Generated data is sent unpaced, but it still checks stopping_ and counts into
                // sent_.
                if (!send_paced(sink, std::string_view(block).substr(0, n), {}, stopping_, &sent_)) return false;
            }
            return true;
        };
        // With a length, set_content_provider declares size up front. Otherwise the chunked
        // provider ends with sink.done() and no Content-Length is sent.
        if (with_length_) {
            res.set_content_provider(size, "application/gzip",
                                     [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         return provide(offset, sink);
                                     });
        } else {
            res.set_chunked_content_provider("application/gzip", [provide](std::size_t offset, httplib::DataSink& sink) {
                if (!provide(offset, sink)) return false;
                sink.done();
                return true;
            });
        }
    });
    // Binding to an ephemeral port first means base() knows the port before any request arrives.
    // listen_after_bind then blocks on the server thread.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopping_ is raised before stop() so that paced providers return false instead of sleeping
// through the rest of a body. join then waits for the listen thread to leave.
UpdateServer::~UpdateServer() {
    stopping_ = true;
    server_->stop();
    thread_.join();
}

// Status, body and pace change together under the lock, so a request never sees a mix of old and
// new.
void UpdateServer::answer(int status, std::string body, Pace pace) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    answer_pace_ = pace;
}

// Resets generated_ to zero, so the stored bytes are served again after an earlier
// serve_generated.
void UpdateServer::serve_package(std::string bytes, Pace pace, bool with_length) {
    std::lock_guard lock(mutex_);
    package_ = std::move(bytes);
    package_pace_ = pace;
    with_length_ = with_length;
    generated_ = 0;
}

// Clears package_ and its pace, so the /pkg route produces size 'g' bytes instead.
void UpdateServer::serve_generated(std::uint64_t size, bool with_length) {
    std::lock_guard lock(mutex_);
    package_.clear();
    package_pace_ = {};
    with_length_ = with_length;
    generated_ = size;
}

// Scripts a whole update. The package is served with its default pace and length setting, and a
// 200 JSON answer is set up. Its url points at this server's /pkg, and its signature field is the
// Base64 of the whole signature file text.
void UpdateServer::offer(std::string_view version, std::string_view package, std::string_view signature_file,
                         std::string_view notes, std::string_view pub_date) {
    serve_package(std::string(package));
    nlohmann::json body = {{"version", version}, {"notes", notes}, {"pub_date", pub_date},
                           {"url", package_url()}, {"signature", util::base64_encode(signature_file)}};
    answer(200, body.dump());
}

// Stays empty until the first update request arrives.
std::string UpdateServer::last_path() const {
    std::lock_guard lock(mutex_);
    return last_path_;
}

}  // namespace velnor::testing

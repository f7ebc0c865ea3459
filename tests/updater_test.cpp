// Signed updates: minisign verification with a key made here, the binding of a signature to its release, the
// update check against an update server on 127.0.0.1 with its bounds and deadline, and the download with its
// progress, size bound and deadlines. The install and the service have files of their own.
#include "framework/services/updater.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "framework/services/minisign.hpp"
#include "support/child_process.hpp"
#include "support/store_fixtures.hpp"
#include "support/update_fixtures.hpp"
#include "util/base64.hpp"

using namespace velnor;
using namespace velnor::framework;
using velnor::testing::SigningKey;
using velnor::testing::TempDir;
using velnor::testing::UpdateServer;
using Json = nlohmann::json;
namespace stdfs = std::filesystem;

namespace {

// Reads every byte in binary mode. A file that cannot be opened yields an empty string.
std::string read_file(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// when the next line runs.
void write_file(const stdfs::path& p, std::string_view content) {
    std::ofstream(p, std::ios::binary) << content;
}

// Replaces the signature line's key id with `id`, the first byte xor-ed with `flip`.
std::string with_key_id(const std::string& signature_file, const unsigned char* id, unsigned char flip = 0) {
    // The first line is the untrusted comment. The second decodes to two algorithm bytes followed
    // by the eight-byte key id, which is what gets overwritten.
    auto start = signature_file.find('\n') + 1;
    auto end = signature_file.find('\n', start);
    auto raw = *util::base64_decode(signature_file.substr(start, end - start));
    for (int i = 0; i < 8; ++i) raw[2 + i] = static_cast<char>(id[i]);
    // With flip 0xff and the key's own id, the first id byte is inverted, so the signature names
    // an id that is not the update key's.
    raw[2] ^= static_cast<char>(flip);
    return signature_file.substr(0, start) + util::base64_encode(raw) + signature_file.substr(end);
}

std::string with_trusted_comment(std::string signature_file, const std::string& comment) {
    // 18 is the length of the searched text, leading newline and trailing space included, so start
    // points at the comment itself. The global signature line below keeps its value for the old
    // comment.
    auto start = signature_file.find("\ntrusted comment: ") + 18;
    auto end = signature_file.find('\n', start);
    return signature_file.replace(start, end - start, comment);
}

Outcome<void> verify(const std::string& content, const std::string& pubkey_b64, const std::string& signature_file) {
    // Each step stops at its first failure and passes that error on unchanged.
    auto key = minisign::decode_public_key(pubkey_b64);
    if (!key) return std::unexpected(key.error());
    auto sig = minisign::parse_signature(signature_file);
    if (!sig) return std::unexpected(sig.error());
    // The content goes into an unnamed file so that verify_file reads it through a descriptor, the
    // way a downloaded Package is held.
    updater::Package package(velnor::testing::unnamed_file(content));
    return minisign::verify_file(package.fd(), *key, *sig);
}

// "signed by another key" carries the update key's id, so the id check passes and the failure
// comes from the global signature. "another key's own id" is refused on the id itself.
TEST(UpdateSignature, OnlyAnIntactPackageSignedByTheUpdateKeyVerifies) {
    SigningKey key, other;
    const std::string package = velnor::testing::make_package("new executable");
    std::string flipped = package;
    flipped[flipped.size() / 2] ^= 0x01;
    const std::string good = key.sign(package);
    struct Case {
        const char* name;
        std::string content;
        std::string signature;
        const char* error;  // a part of the failure text; null: verifies
    } cases[] = {
        {"valid, prehashed", package, good, nullptr},
        {"legacy whole-file", package, key.sign(package, "legacy", false), "legacy whole-file algorithm \"Ed\""},
        {"one flipped byte", flipped, good, "does not match its signature"},
        {"wrong key id", package, with_key_id(good, key.key_id, 0xff), "not with the update key"},
        {"edited trusted comment", package, with_trusted_comment(good, "timestamp:2\tfile:velnor.tar.gz"),
         "trusted comment"},
        {"truncated signature", package, good.substr(0, good.size() - 20), "global signature is not valid"},
        {"truncated signature line", package, good.substr(0, good.find('\n') + 30), "not a minisign signature"},
        {"signed by another key", package, with_key_id(other.sign(package), key.key_id),
         "trusted comment does not match its global signature"},
        {"another key's own id", package, other.sign(package), "not with the update key"},
    };
    for (const auto& c : cases) {
        auto r = verify(c.content, key.pubkey(), c.signature);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
        } else {
            // ASSERT rather than EXPECT, because r.error() is read on the next line and is only
            // meaningful on failure.
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        }
    }
}

TEST(UpdateSignature, FilesOfTheMinisignProgramVerify) {
    // std::system runs a shell. A nonzero status means minisign is not on PATH, and the test is
    // skipped.
    if (std::system("command -v minisign >/dev/null") != 0) GTEST_SKIP() << "minisign is not installed";
    TempDir dir;
    // Wraps each path in single quotes for the shell commands below.
    auto q = [&](std::string_view name) { return "'" + (dir / name).string() + "'"; };
    write_file(dir / "velnor.tar.gz", velnor::testing::make_package("from minisign"));
    // -W makes a key without a password, so no prompt waits for input.
    ASSERT_EQ(std::system(("minisign -G -W -p " + q("key.pub") + " -s " + q("key.sec") + " >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("minisign -S -s " + q("key.sec") + " -m " + q("velnor.tar.gz") + " -x " + q("ed.minisig") +
                           " -t 'release 1' >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("minisign -S -l -s " + q("key.sec") + " -m " + q("velnor.tar.gz") + " -x " +
                           q("legacy.minisig") + " >/dev/null").c_str()), 0);
    // The public key is passed as the Base64 of the whole key.pub file, comment line included.
    std::string pubkey = util::base64_encode(read_file(dir / "key.pub"));
    auto r = verify(read_file(dir / "velnor.tar.gz"), pubkey, read_file(dir / "ed.minisig"));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    auto parsed = minisign::parse_signature(read_file(dir / "ed.minisig"));
    ASSERT_TRUE(parsed);
    // -t set this text as the trusted comment, and parse_signature must return it unchanged.
    EXPECT_EQ(parsed->trusted_comment, "release 1");
    // `minisign -l` signs the whole file, which would have to be read into memory: refused before that.
    auto legacy = minisign::parse_signature(read_file(dir / "legacy.minisig"));
    ASSERT_FALSE(legacy);
    EXPECT_NE(legacy.error().find("only prehashed \"ED\" signatures are accepted"), std::string::npos);
}

TEST(UpdateSignature, TrustedCommentFields) {
    using Fields = std::map<std::string, std::string, std::less<>>;
    // Fields are separated by tabs and split at the first colon, so file:a:b gives a:b. A part
    // with no colon, like hashed, is ignored. Spaces separate nothing, so the spaced line is one
    // version field. A repeated name gives nullopt, and text with no field gives an empty map.
    struct Case {
        const char* comment;
        std::optional<Fields> want;
    } cases[] = {
        {"timestamp:1\tfile:a.tar.gz\tversion:0.7.0\ttarget:linux-x86_64",
         Fields{{"timestamp", "1"}, {"file", "a.tar.gz"}, {"version", "0.7.0"}, {"target", "linux-x86_64"}}},
        {"timestamp:1\tfile:a:b\thashed", Fields{{"timestamp", "1"}, {"file", "a:b"}}},  // minisign's own default
        {"velnor 0.7.0 linux x86_64", Fields{}},
        {"version:0.7.0 target:linux-x86_64", Fields{{"version", "0.7.0 target:linux-x86_64"}}},
        {"version:0.7.0\tversion:0.6.5", std::nullopt},
        {"", Fields{}},
    };
    for (const auto& c : cases) EXPECT_EQ(minisign::trusted_fields(c.comment), c.want) << c.comment;
}

TEST(UpdateVersions, SemanticVersionOrder) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"0.6.7", "0.6.6", 1},         {"0.6.6", "0.6.6", 0},          {"0.6.5", "0.6.6", -1},
        {"0.10.0", "0.9.9", 1},        {"1.0.0", "0.99.99", 1},        {"0.6.6-beta.1", "0.6.6", -1},
        {"0.6.7-beta.1", "0.6.6", 1},  {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-beta.11", "1.0.0-beta.2", 1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0+build.9", "1.0.0", 0},
    };
    // The cases follow semantic version precedence. Numbers compare as numbers (0.10.0 above
    // 0.9.9, beta.11 above beta.2). A pre-release sorts below its release, and a numeric
    // identifier below an alphanumeric one. Build metadata is ignored.
    for (const auto& c : cases) {
        auto r = updater::compare_versions(c.a, c.b);
        ASSERT_TRUE(r) << c.a << " vs " << c.b;
        // Only the sign of the result is checked, mapped to -1, 0 or 1.
        EXPECT_EQ(*r < 0 ? -1 : *r > 0 ? 1 : 0, c.want) << c.a << " vs " << c.b;
    }
    // Missing or extra parts, a leading zero, an empty pre-release, a v prefix and a non-numeric
    // part must each be rejected.
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "v1.2.3", "1.2.x"}) {
        EXPECT_FALSE(updater::compare_versions(bad, "1.0.0")) << bad;
    }
}

updater::Settings loopback_settings(const UpdateServer& server, const SigningKey& key) {
    // Endpoint and key of the local server, running version 0.6.6, and true to let its plain http
    // through. The test that clears loopback_http shows the refusal otherwise.
    return updater::Settings{server.endpoint(), key.pubkey(), "0.6.6", true};
}

TEST(UpdateCheck, OnlyAStrictlyNewerVersionIsAnUpdate) {
    UpdateServer server;
    SigningKey key;
    auto settings = loopback_settings(server, key);
    struct Case {
        const char* offered;  // null: the server answers 204
        bool update;
    } cases[] = {{nullptr, false}, {"0.6.5", false}, {"0.6.6", false}, {"0.6.6-rc.1", false},
                 {"0.6.7", true},  {"v0.7.0", true}, {"1.0.0-beta", true}};
    for (const auto& c : cases) {
        if (c.offered) {
            // The signature binds the version without its v, so the v is dropped for signing while
            // the answer still offers v0.7.0.
            std::string version = c.offered[0] == 'v' ? c.offered + 1 : c.offered;
            server.offer(c.offered, "pkg", key.sign_release("pkg", version));
        } else {
            server.answer(204, "");
        }
        auto r = updater::check(settings);
        ASSERT_TRUE(r) << (c.offered ? c.offered : "204") << ": " << r.error();
        EXPECT_EQ(r->has_value(), c.update) << (c.offered ? c.offered : "204");
        // Every case requests the same path, carrying the system, architecture and running
        // version.
        EXPECT_EQ(server.last_path(), "/api/update/linux/x86_64/0.6.6");
    }
    server.offer("0.7.0", "pkg", key.sign_release("pkg", "0.7.0"), "Line one\nLine two", "2026-02-03T04:05:06Z");
    auto r = updater::check(settings);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->version, "0.7.0");
    EXPECT_EQ((*r)->notes, "Line one\nLine two");
    EXPECT_EQ((*r)->date, "2026-02-03T04:05:06Z");
    EXPECT_EQ((*r)->url, server.package_url());
    // An answer without a size field leaves size empty.
    EXPECT_EQ((*r)->size, std::nullopt);
}

// A package signed with the real key is only good for the release its trusted comment names: an old release
// offered as new (replay, downgrade), another version, another target or an unbound comment is refused.
TEST(UpdateCheck, TheSignatureMustNameTheOfferedVersionAndTarget) {
    UpdateServer server;
    SigningKey key;
    auto settings = loopback_settings(server, key);
    const std::string package = velnor::testing::make_package("signed executable");
    struct Case {
        const char* name;
        const char* offered;
        std::string comment;
        bool accepted;
    } cases[] = {
        {"its own release", "0.7.0", velnor::testing::release_comment("0.7.0"), true},
        {"offered with a v", "v0.7.0", velnor::testing::release_comment("0.7.0"), true},
        {"an older release", "0.7.0", velnor::testing::release_comment("0.6.5"), false},
        {"the running release", "0.7.0", velnor::testing::release_comment("0.6.6"), false},
        {"a newer release", "0.7.0", velnor::testing::release_comment("0.8.0"), false},
        {"build metadata differs", "0.7.0", velnor::testing::release_comment("0.7.0+other"), false},
        {"another target", "0.7.0", velnor::testing::release_comment("0.7.0", "linux-aarch64"), false},
        {"another system", "0.7.0", velnor::testing::release_comment("0.7.0", "darwin-x86_64"), false},
        {"no target", "0.7.0", "timestamp:1\tfile:velnor.tar.gz\tversion:0.7.0", false},
        {"no version", "0.7.0", "timestamp:1\tfile:velnor.tar.gz\ttarget:linux-x86_64", false},
        {"the old free text", "0.7.0", "velnor 0.7.0 linux x86_64", false},
        {"two versions", "0.7.0", velnor::testing::release_comment("0.7.0") + "\tversion:0.6.5", false},
        {"spaced fields", "0.7.0", "version:0.7.0 target:linux-x86_64", false},
    };
    // Accepted offers must also download. Refused ones fail the check with OFFER_MISMATCH and are
    // then handed to download directly.
    for (const auto& c : cases) {
        server.offer(c.offered, package, key.sign(package, c.comment));
        auto found = updater::check(settings);
        if (c.accepted) {
            ASSERT_TRUE(found) << c.name << ": " << found.error();
            ASSERT_TRUE(*found) << c.name;
            auto d = updater::download(settings, **found, {});
            EXPECT_TRUE(d) << c.name << ": " << (d ? "" : d.error());
            continue;
        }
        ASSERT_FALSE(found) << c.name;
        EXPECT_EQ(found.error(), updater::OFFER_MISMATCH) << c.name;
        // Handed to the download or the install directly, the same update is refused before any byte moves.
        updater::Update u{"0.6.6", c.offered[0] == 'v' ? c.offered + 1 : c.offered, "", std::nullopt,
                          server.package_url(), util::base64_encode(key.sign(package, c.comment)), ""};
        int started = 0;
        updater::DownloadEvents events;
        events.started = [&](auto) { ++started; };
        auto d = updater::download(settings, u, events);
        ASSERT_FALSE(d) << c.name;
        EXPECT_EQ(d.error(), updater::OFFER_MISMATCH) << c.name;
        // started staying at 0 shows download refused the offer before any transfer reported a
        // start.
        EXPECT_EQ(started, 0) << c.name;
    }
    // A release that is not newer than the running one is no update, whatever its signature says.
    updater::Update old{"0.6.6", "0.6.5", "", std::nullopt, server.package_url(),
                        util::base64_encode(key.sign_release(package, "0.6.5")), ""};
    auto d = updater::download(settings, old, {});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), updater::OFFER_MISMATCH);
}

TEST(UpdateCheck, FailuresAreReported) {
    UpdateServer server;
    SigningKey key;
    auto settings = loopback_settings(server, key);
    // Each answer breaks one rule: a failing status, a body that is no JSON object, a missing
    // field, a version that is not semantic, a size that is negative, a string or a fraction, a
    // signature that is not Base64, or a body over 1 MiB since the notes alone are 1 MiB.
    struct Case {
        int status;
        std::string body;
        const char* error;
    } cases[] = {
        {500, "", "500 Internal Server Error"},
        {200, "not json", "not a JSON object"},
        {200, R"({"version":"0.7.0","url":"http://127.0.0.1:1/p"})", "lacks `url` or `signature`"},
        {200, R"({"version":"seven","url":"http://127.0.0.1:1/p","signature":"x"})", "not a semantic version"},
        {200, R"({"version":"0.7.0","url":"http://127.0.0.1:1/p","signature":"x","size":-1})", "`size` is not a whole"},
        {200, R"({"version":"0.7.0","url":"http://127.0.0.1:1/p","signature":"x","size":"9"})", "`size` is not a whole"},
        {200, R"({"version":"0.7.0","url":"http://127.0.0.1:1/p","signature":"x","size":1.5})", "`size` is not a whole"},
        {200, R"({"version":"0.7.0","url":"http://127.0.0.1:1/p","signature":"!!"})", "not valid Base64"},
        {200, R"({"notes":")" + std::string(1 << 20, 'n') + R"("})", "answer is larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        server.answer(c.status, c.body);
        auto r = updater::check(settings);
        ASSERT_FALSE(r) << c.error;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
}

TEST(UpdateCheck, ATricklingAnswerFailsByTheDeadline) {
    UpdateServer server;
    SigningKey key;
    auto settings = loopback_settings(server, key);
    // The answer below is just over 2000 bytes at 100 bytes a second, about 20 s to arrive,
    // against a 400 ms deadline.
    settings.limits.check_timeout = std::chrono::milliseconds(400);
    server.offer("0.7.0", "pkg", key.sign_release("pkg", "0.7.0"));
    nlohmann::json answer = Json::parse(R"({"version":"0.7.0","notes":")" + std::string(2000, 'n') + R"("})");
    server.answer(200, answer.dump(), velnor::testing::Pace{2, std::chrono::milliseconds(20)});  // 100 bytes/s
    auto r = updater::check(settings);
    ASSERT_FALSE(r);
    // The failure must be the deadline's, not a size or parse error.
    EXPECT_EQ(r.error(), "the update check did not finish within 400 ms");
}

TEST(UpdateCheck, AReleaseConfigurationRefusesPlainHttp) {
    UpdateServer server;
    SigningKey key;
    server.offer("0.7.0", "pkg", key.sign_release("pkg", "0.7.0"));
    auto settings = loopback_settings(server, key);
    // With loopback_http off, plain http is refused even for 127.0.0.1.
    settings.loopback_http = false;
    auto r = updater::check(settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "update addresses must use https: " + updater::endpoint_url(settings));
    // The refusal comes before any request, so the server saw no path.
    EXPECT_EQ(server.last_path(), "");  // nothing was requested

    updater::Update u{"0.6.6", "0.7.0", "", std::nullopt, server.package_url(),
                      util::base64_encode(key.sign_release("pkg", "0.7.0")), ""};
    // download checks its package URL against the same rule.
    auto d = updater::download(settings, u, {});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "update addresses must use https: " + server.package_url());

    struct Case {
        const char* url;
        bool loopback;
        bool ok;
    } cases[] = {{"https://updates.example/x", false, true}, {"http://updates.example/x", true, false},
                 {"http://127.0.0.1:8/x", true, true},       {"http://localhost:8/x", true, false},
                 {"ftp://127.0.0.1/x", true, false},         {"not a url", true, false}};
    for (const auto& c : cases) EXPECT_EQ(bool(updater::check_address(c.url, c.loopback)), c.ok) << c.url;
}

struct Downloaded {
    // Starts as an error, so an unassigned result never reads as success.
    Outcome<std::shared_ptr<updater::Package>> package = std::unexpected("not run");
    std::optional<std::uint64_t> content_length;
    int starts = 0;
    int progress_events = 0;
    std::uint64_t progress_bytes = 0;
};

Downloaded download(const UpdateServer& server, const SigningKey& key, const std::string& signature_file,
                    const updater::Limits& limits = {}, std::optional<std::uint64_t> size = std::nullopt) {
    Downloaded d;
    // The signature file is Base64-encoded as an answer carries it. size is the answer's size,
    // when the case gives one.
    updater::Update u{"0.6.6", "0.7.0", "", std::nullopt, server.package_url(), util::base64_encode(signature_file), "",
                      size};
    updater::DownloadEvents events;
    // The callbacks capture d by reference and are called only inside updater::download below,
    // while d is alive.
    events.started = [&](std::optional<std::uint64_t> n) {
        d.content_length = n;
        ++d.starts;
    };
    events.progress = [&](std::uint64_t n) {
        ++d.progress_events;
        d.progress_bytes += n;
    };
    auto settings = loopback_settings(server, key);
    settings.limits = limits;
    d.package = updater::download(settings, u, events);
    return d;
}

TEST(UpdateDownload, ReportsProgressAndKeepsOnlyAVerifiedPackage) {
    UpdateServer server;
    SigningKey key;
    std::string package = velnor::testing::make_package(std::string(3 << 20, 'x') + "tail");
    server.serve_package(package);

    auto ok = download(server, key, key.sign_release(package, "0.7.0"));
    ASSERT_TRUE(ok.package) << ok.package.error();
    EXPECT_EQ(ok.starts, 1);
    EXPECT_EQ(ok.content_length, package.size());
    EXPECT_EQ(ok.progress_bytes, package.size());
    EXPECT_GE(ok.progress_events, 1);
    // The package is an unnamed private file holding exactly the bytes served.
    struct stat st {};
    // st_nlink 0 means no directory entry names the file, mode 0600 limits it to the owner, and
    // its size equals the bytes served.
    ASSERT_EQ(fstat((*ok.package)->fd(), &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), package.size());

    std::string tampered = package;
    // One bit flipped at byte 100, checked against a signature over the untouched package.
    tampered[100] ^= 0x20;
    server.serve_package(tampered);
    auto bad = download(server, key, key.sign_release(package, "0.7.0"));
    ASSERT_FALSE(bad.package);
    EXPECT_EQ(bad.package.error(), "the package does not match its signature");

    server.serve_package(package);
    SigningKey other;
    // The bytes are intact but signed by another key, so the key id is refused.
    auto foreign = download(server, key, other.sign_release(package, "0.7.0"));
    ASSERT_FALSE(foreign.package);
    EXPECT_NE(foreign.package.error().find("not with the update key"), std::string::npos);

    // The answer's size, when given, is the package's bound.
    auto sized = download(server, key, key.sign_release(package, "0.7.0"), {}, package.size());
    EXPECT_TRUE(sized.package) << sized.package.error();
}

// A package above its bound is refused as it arrives: at the headers when its length is declared, else as soon
// as the bytes pass the bound; the server never gets to send the whole of it.
TEST(UpdateDownload, APackageAboveItsBoundIsRefusedBeforeItsEnd) {
    UpdateServer server;
    SigningKey key;
    updater::Limits limits;
    // A 1 MiB bound against 64 MiB served: a refusal that waited for the end would show in
    // package_bytes_sent.
    limits.package_bytes = 1 << 20;
    constexpr std::uint64_t SERVED = std::uint64_t(64) << 20;
    // The bound applied is the smaller of the answer's size and package_bytes. A size of 1000
    // gives 1000 bytes, and 64 MiB gives 1 MiB.
    struct Case {
        const char* name;
        bool with_length;
        std::optional<std::uint64_t> size;  // the answer's
        const char* error;
    } cases[] = {
        {"declared length", true, std::nullopt, "the update package is larger than 1 MiB; the download was stopped"},
        {"chunked", false, std::nullopt, "the update package is larger than 1 MiB; the download was stopped"},
        {"above the answer's size", false, 1000, "the update package is larger than 1000 bytes; the download was stopped"},
        {"the answer's size above the bound", false, SERVED, "the update package is larger than 1 MiB; the download was stopped"},
    };
    for (const auto& c : cases) {
        server.serve_generated(SERVED, c.with_length);
        // package_bytes_sent counts across cases, so only its growth since this point belongs to
        // this case.
        std::uint64_t before = server.package_bytes_sent();
        auto d = download(server, key, key.sign_release("whatever", "0.7.0"), limits, c.size);
        ASSERT_FALSE(d.package) << c.name;
        EXPECT_EQ(d.package.error(), c.error) << c.name;
        // Progress never reports bytes beyond the bound.
        EXPECT_LE(d.progress_bytes, limits.package_bytes) << c.name;
        EXPECT_LT(server.package_bytes_sent() - before, SERVED) << c.name;
        // A declared length is refused at the headers, before any Started event.
        if (c.with_length) {
            EXPECT_EQ(d.starts, 0) << c.name;
        }
    }
}

TEST(UpdateDownload, ATricklingDownloadFailsByItsDeadlines) {
    UpdateServer server;
    SigningKey key;
    // Noise, so that the package stays as large as its content (256 KiB).
    std::string noise(256 << 10, '\0');
    // A fixed seed makes the same bytes on every run. Each byte is the top byte of the next state.
    std::uint32_t state = 12345;
    for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
    const std::string package = velnor::testing::make_package(noise);
    ASSERT_GT(package.size(), noise.size());
    // Window case: 256 bytes per 20 ms is 15 pieces, 3840 bytes, in 300 ms. Whole case: 1 KiB per
    // 10 ms needs about 2.5 s for over 256 KiB, against 500 ms, and window_bytes 1 keeps the
    // window rule from firing first.
    struct Case {
        const char* name;
        updater::Limits limits;
        velnor::testing::Pace pace;
        const char* error;
    } cases[] = {
        // 256 bytes every 20 ms: far below 64 KiB in any 300 ms.
        {"too slow in a window", [] { updater::Limits l; l.window_bytes = 64 << 10; l.window = std::chrono::milliseconds(300); return l; }(),
         {256, std::chrono::milliseconds(20)}, "the update download moved less than 64 KiB in 300 ms"},
        // Steady enough for the window, but the whole would take about 2.5 s.
        {"past the whole deadline", [] { updater::Limits l; l.window_bytes = 1; l.download_timeout = std::chrono::milliseconds(500); return l; }(),
         {1 << 10, std::chrono::milliseconds(10)}, "the update download did not finish within 500 ms"},
    };
    for (const auto& c : cases) {
        server.serve_package(package, c.pace);
        auto d = download(server, key, key.sign_release(package, "0.7.0"), c.limits);
        ASSERT_FALSE(d.package) << c.name;
        EXPECT_EQ(d.package.error(), c.error) << c.name;
        // Fewer bytes than the package were reported, so the deadline ended the transfer early.
        EXPECT_LT(d.progress_bytes, package.size()) << c.name;
    }
}

}  // namespace

// What scripts/release.sh makes is what the updater takes: its answer, its signature's binding and its package,
// through check, download and install.
TEST(UpdateRelease, TheReleaseScriptsOutputInstalls) {
    if (std::system("command -v minisign >/dev/null") != 0) GTEST_SKIP() << "minisign is not installed";
    TempDir dir;
    auto q = [&](std::string_view name) { return "'" + (dir / name).string() + "'"; };
    // VELNOR_BINARY_DIR and VELNOR_SOURCE_DIR are macros pasted into these paths.
    const std::string stub = std::string(VELNOR_BINARY_DIR) + "/velnor-version-stub";
    ASSERT_EQ(std::system(("minisign -G -W -p " + q("key.pub") + " -s " + q("key.sec") + " >/dev/null").c_str()), 0);
    // The release script gets the new key pair, a base URL, an output folder and the stub
    // executable, with VELNOR_STUB_VERSION=0.6.6. The package it writes is named for 0.6.6.
    ASSERT_EQ(std::system(("VELNOR_STUB_VERSION=0.6.6 bash '" VELNOR_SOURCE_DIR "/scripts/release.sh' -s " + q("key.sec") +
                           " -p " + q("key.pub") + " -u https://updates.example/velnor -o " + q("out") + " -b '" +
                           stub + "' 2>/dev/null").c_str()),
              0);
    Json answer = Json::parse(read_file(dir / "out" / "update.json"));
    const std::string package = read_file(dir / "out" / "velnor-0.6.6-linux-x86_64.tar.gz");
    // The answer's url is the base URL plus the package name, and its size is the package's byte
    // count.
    EXPECT_EQ(answer["url"], "https://updates.example/velnor/velnor-0.6.6-linux-x86_64.tar.gz");
    EXPECT_EQ(answer["size"], package.size());

    UpdateServer server;
    // Only url is rewritten to the local server. The signature's binding names version and target,
    // so the download must still verify.
    answer["url"] = server.package_url();
    server.answer(200, answer.dump());
    server.serve_package(package);
    // Running version 0.6.5 makes the released 0.6.6 newer. The key is the Base64 of the whole
    // key.pub file.
    updater::Settings settings{server.endpoint(), util::base64_encode(read_file(dir / "key.pub")), "0.6.5", true};
    auto found = updater::check(settings);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->size, package.size());
    auto held = updater::download(settings, **found, {});
    ASSERT_TRUE(held) << held.error();

    auto target = dir / "app" / "velnor";
    stdfs::create_directories(target.parent_path());
    // The old executable that install must replace.
    write_file(target, "old executable");
    ::setenv("VELNOR_STUB_VERSION", "0.6.6", 1);
    auto installed = updater::install(settings, **found, **held, target.string());
    ::unsetenv("VELNOR_STUB_VERSION");
    ASSERT_TRUE(installed) << installed.error();
    // The release script packs the executable stripped: what is installed is the packed one.
    EXPECT_EQ(velnor::testing::command_output("VELNOR_STUB_VERSION=0.6.6 '" + target.string() + "' --version"),
              "velnor 0.6.6\n");
}

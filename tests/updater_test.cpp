// Signed updates: minisign verification with a key made here, the update check against an update server on
// 127.0.0.1, the download with its progress, the install into a temporary executable, and the updater service.
#include "framework/services/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/services/minisign.hpp"
#include "lib.hpp"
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

constexpr auto GUARD = std::chrono::seconds(60);  // only against a hang; never a timing assertion

std::string read_file(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const stdfs::path& p, std::string_view content) {
    std::ofstream(p, std::ios::binary) << content;
}

// A package held as the updater holds a download: an open file.
std::unique_ptr<updater::Package> package_file(const TempDir& dir, std::string_view bytes) {
    auto path = dir / "package.tar.gz";
    write_file(path, bytes);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the package");
    return std::make_unique<updater::Package>(fd);
}

// Replaces the signature line's key id with `id`, the first byte xor-ed with `flip`.
std::string with_key_id(const std::string& signature_file, const unsigned char* id, unsigned char flip = 0) {
    auto start = signature_file.find('\n') + 1;
    auto end = signature_file.find('\n', start);
    auto raw = *util::base64_decode(signature_file.substr(start, end - start));
    for (int i = 0; i < 8; ++i) raw[2 + i] = static_cast<char>(id[i]);
    raw[2] ^= static_cast<char>(flip);
    return signature_file.substr(0, start) + util::base64_encode(raw) + signature_file.substr(end);
}

std::string with_trusted_comment(std::string signature_file, const std::string& comment) {
    auto start = signature_file.find("\ntrusted comment: ") + 18;
    auto end = signature_file.find('\n', start);
    return signature_file.replace(start, end - start, comment);
}

Outcome<void> verify(const TempDir& dir, const std::string& content, const std::string& pubkey_b64,
                     const std::string& signature_file) {
    auto key = minisign::decode_public_key(pubkey_b64);
    if (!key) return std::unexpected(key.error());
    auto sig = minisign::parse_signature(signature_file);
    if (!sig) return std::unexpected(sig.error());
    auto package = package_file(dir, content);
    return minisign::verify_file(package->fd(), *key, *sig);
}

TEST(UpdateSignature, OnlyAnIntactPackageSignedByTheUpdateKeyVerifies) {
    TempDir dir;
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
        {"valid, legacy whole-file", package, key.sign(package, "legacy", false), nullptr},
        {"one flipped byte", flipped, good, "does not match its signature"},
        {"one flipped byte, legacy", flipped, key.sign(package, "legacy", false), "does not match its signature"},
        {"wrong key id", package, with_key_id(good, key.key_id, 0xff), "not with the update key"},
        {"edited trusted comment", package, with_trusted_comment(good, "timestamp:2 file:velnor.tar.gz"),
         "trusted comment"},
        {"truncated signature", package, good.substr(0, good.size() - 20), "global signature is not valid"},
        {"truncated signature line", package, good.substr(0, good.find('\n') + 30), "not a minisign signature"},
        {"signed by another key", package, with_key_id(other.sign(package), key.key_id),
         "does not match its signature"},
        {"another key's own id", package, other.sign(package), "not with the update key"},
    };
    for (const auto& c : cases) {
        auto r = verify(dir, c.content, key.pubkey(), c.signature);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        }
    }
}

TEST(UpdateSignature, FilesOfTheMinisignProgramVerify) {
    if (std::system("command -v minisign >/dev/null") != 0) GTEST_SKIP() << "minisign is not installed";
    TempDir dir;
    auto q = [&](std::string_view name) { return "'" + (dir / name).string() + "'"; };
    write_file(dir / "velnor.tar.gz", velnor::testing::make_package("from minisign"));
    ASSERT_EQ(std::system(("minisign -G -W -p " + q("key.pub") + " -s " + q("key.sec") + " >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("minisign -S -s " + q("key.sec") + " -m " + q("velnor.tar.gz") + " -x " + q("ed.minisig") +
                           " -t 'release 1' >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("minisign -S -l -s " + q("key.sec") + " -m " + q("velnor.tar.gz") + " -x " +
                           q("legacy.minisig") + " >/dev/null").c_str()), 0);
    std::string pubkey = util::base64_encode(read_file(dir / "key.pub"));
    for (const char* sig : {"ed.minisig", "legacy.minisig"}) {
        auto r = verify(dir, read_file(dir / "velnor.tar.gz"), pubkey, read_file(dir / sig));
        EXPECT_TRUE(r) << sig << ": " << (r ? "" : r.error());
    }
    auto parsed = minisign::parse_signature(read_file(dir / "ed.minisig"));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->prehashed);
    EXPECT_EQ(parsed->trusted_comment, "release 1");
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
    for (const auto& c : cases) {
        auto r = updater::compare_versions(c.a, c.b);
        ASSERT_TRUE(r) << c.a << " vs " << c.b;
        EXPECT_EQ(*r < 0 ? -1 : *r > 0 ? 1 : 0, c.want) << c.a << " vs " << c.b;
    }
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "v1.2.3", "1.2.x"}) {
        EXPECT_FALSE(updater::compare_versions(bad, "1.0.0")) << bad;
    }
}

updater::Settings loopback_settings(const UpdateServer& server, const SigningKey& key) {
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
        if (c.offered) server.offer(c.offered, "pkg", key.sign("pkg"));
        else server.answer(204, "");
        auto r = updater::check(settings);
        ASSERT_TRUE(r) << (c.offered ? c.offered : "204") << ": " << r.error();
        EXPECT_EQ(r->has_value(), c.update) << (c.offered ? c.offered : "204");
        EXPECT_EQ(server.last_path(), "/api/update/linux/x86_64/0.6.6");
    }
    server.offer("0.7.0", "pkg", key.sign("pkg"), "Line one\nLine two", "2026-02-03T04:05:06Z");
    auto r = updater::check(settings);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->version, "0.7.0");
    EXPECT_EQ((*r)->notes, "Line one\nLine two");
    EXPECT_EQ((*r)->date, "2026-02-03T04:05:06Z");
    EXPECT_EQ((*r)->url, server.package_url());
}

TEST(UpdateCheck, FailuresAreReported) {
    UpdateServer server;
    SigningKey key;
    auto settings = loopback_settings(server, key);
    struct Case {
        int status;
        std::string body;
        const char* error;
    } cases[] = {
        {500, "", "500 Internal Server Error"},
        {200, "not json", "not a JSON object"},
        {200, R"({"version":"0.7.0","url":"http://127.0.0.1:1/p"})", "lacks `url` or `signature`"},
        {200, R"({"version":"seven","url":"http://127.0.0.1:1/p","signature":"x"})", "not a semantic version"},
    };
    for (const auto& c : cases) {
        server.answer(c.status, c.body);
        auto r = updater::check(settings);
        ASSERT_FALSE(r) << c.error;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
}

TEST(UpdateCheck, AReleaseConfigurationRefusesPlainHttp) {
    UpdateServer server;
    SigningKey key;
    server.offer("0.7.0", "pkg", key.sign("pkg"));
    auto settings = loopback_settings(server, key);
    settings.loopback_http = false;
    auto r = updater::check(settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "update addresses must use https: " + updater::endpoint_url(settings));
    EXPECT_EQ(server.last_path(), "");  // nothing was requested

    updater::Update u{"0.6.6", "0.7.0", "", std::nullopt, server.package_url(), util::base64_encode(key.sign("pkg")), ""};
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
    Outcome<std::shared_ptr<updater::Package>> package = std::unexpected(std::string("not run"));
    std::optional<std::uint64_t> content_length;
    int starts = 0;
    int progress_events = 0;
    std::uint64_t progress_bytes = 0;
};

Downloaded download(const UpdateServer& server, const SigningKey& key, const std::string& signature_file) {
    Downloaded d;
    updater::Update u{"0.6.6", "0.7.0", "", std::nullopt, server.package_url(), util::base64_encode(signature_file), ""};
    updater::DownloadEvents events;
    events.started = [&](std::optional<std::uint64_t> n) {
        d.content_length = n;
        ++d.starts;
    };
    events.progress = [&](std::uint64_t n) {
        ++d.progress_events;
        d.progress_bytes += n;
    };
    d.package = updater::download(loopback_settings(server, key), u, events);
    return d;
}

TEST(UpdateDownload, ReportsProgressAndKeepsOnlyAVerifiedPackage) {
    UpdateServer server;
    SigningKey key;
    std::string package = velnor::testing::make_package(std::string(3 << 20, 'x') + "tail");
    server.serve_package(package);

    auto ok = download(server, key, key.sign(package));
    ASSERT_TRUE(ok.package) << ok.package.error();
    EXPECT_EQ(ok.starts, 1);
    EXPECT_EQ(ok.content_length, package.size());
    EXPECT_EQ(ok.progress_bytes, package.size());
    EXPECT_GE(ok.progress_events, 1);
    // The package is an unnamed private file holding exactly the bytes served.
    struct stat st {};
    ASSERT_EQ(fstat((*ok.package)->fd(), &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), package.size());

    std::string tampered = package;
    tampered[100] ^= 0x20;
    server.serve_package(tampered);
    auto bad = download(server, key, key.sign(package));
    ASSERT_FALSE(bad.package);
    EXPECT_EQ(bad.package.error(), "the package does not match its signature");

    server.serve_package(package);
    SigningKey other;
    auto foreign = download(server, key, other.sign(package));
    ASSERT_FALSE(foreign.package);
    EXPECT_NE(foreign.package.error().find("not with the update key"), std::string::npos);
}

TEST(UpdateInstall, ReplacesTheExecutableAtomically) {
    TempDir dir;
    SigningKey key;
    auto target = dir / "app" / "velnor";
    stdfs::create_directories(target.parent_path());
    write_file(target, "old executable");
    chmod(target.c_str(), 0751);
    const std::string package = velnor::testing::make_package("new executable");
    auto held = package_file(dir, package);
    updater::Settings settings{"", key.pubkey(), "0.6.6", true};
    updater::Update u{"0.6.6", "0.7.0", "", std::nullopt, "", util::base64_encode(key.sign(package)), ""};

    auto r = updater::install(settings, u, *held, target.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(target), "new executable");
    EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all, stdfs::perms(0751));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(target.parent_path()), {}), 1);  // no temporary file left

    // A package without `velnor`, or one that no longer matches its signature, changes nothing.
    write_file(target, "old executable");
    const std::string other_name = velnor::testing::make_package("x", "something-else");
    auto no_exe = package_file(dir, other_name);
    updater::Update u2 = u;
    u2.signature = util::base64_encode(key.sign(other_name));
    auto missing = updater::install(settings, u2, *no_exe, target.string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "the update package holds no `velnor` executable");
    std::string flipped = package;
    flipped[flipped.size() / 2] ^= 1;
    auto tampered = package_file(dir, flipped);
    EXPECT_FALSE(updater::install(settings, u, *tampered, target.string()));
    EXPECT_EQ(read_file(target), "old executable");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(target.parent_path()), {}), 1);
}

TEST(UpdateInstall, AnUnwritableFolderFailsAndChangesNothing) {
    TempDir dir;
    SigningKey key;
    auto blocker = dir / "plain-file";
    write_file(blocker, "a regular file");
    auto target = blocker / "velnor";  // a path under a regular file
    const std::string package = velnor::testing::make_package("new executable");
    auto held = package_file(dir, package);
    updater::Settings settings{"", key.pubkey(), "0.6.6", true};
    updater::Update u{"0.6.6", "0.7.0", "", std::nullopt, "", util::base64_encode(key.sign(package)), ""};
    auto r = updater::install(settings, u, *held, target.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the folder " + blocker.string() +
                             " of the application cannot be written (Not a directory); the update was not installed");
    EXPECT_EQ(read_file(blocker), "a regular file");
}

// The service as the page calls it, with the testing build's endpoint and key variables.
class UpdaterService : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VELNOR_UPDATE_ENDPOINT", server_.endpoint().c_str(), 1);
        ::setenv("VELNOR_UPDATE_PUBKEY", key_.pubkey().c_str(), 1);
        auto ctx = generate_context();
        ASSERT_TRUE(ctx);
        app_ = make_builder().build(std::move(*ctx));
        sink_ = app_->subscribe([this](const std::string& event, const std::string& payload) {
            std::lock_guard lock(mutex_);
            if (event == "updater-download") events_.push_back(Json::parse(payload));
        });
    }
    void TearDown() override {
        app_->unsubscribe(sink_);
        ::unsetenv("VELNOR_UPDATE_ENDPOINT");
        ::unsetenv("VELNOR_UPDATE_PUBKEY");
    }
    Reply call(const std::string& name, Json args = Json::object()) {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto f = promise->get_future();
        CommandRequest request;
        request.name = name;
        request.body = InvokeBody::from_json(std::move(args));
        request.reply = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
        app_->handle(std::move(request));
        if (f.wait_for(GUARD) != std::future_status::ready) throw std::runtime_error("no answer for " + name);
        return f.get();
    }
    std::vector<Json> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    UpdateServer server_;
    SigningKey key_;
    std::unique_ptr<Application> app_;
    int sink_ = 0;
    std::mutex mutex_;
    std::vector<Json> events_;
};

TEST_F(UpdaterService, CheckDownloadAndTheInstallGuard) {
    server_.answer(204, "");
    Reply none = call("plugin:updater|check");
    EXPECT_EQ(none.kind, Reply::Kind::Json);
    EXPECT_EQ(none.body, "null");

    const std::string package = velnor::testing::make_package(std::string(1 << 20, 'v'));
    server_.offer("0.7.0", package, key_.sign(package), "Notes");
    Reply found = call("plugin:updater|check");
    ASSERT_EQ(found.kind, Reply::Kind::Json) << found.body;
    Json handle = Json::parse(found.body);
    EXPECT_EQ(handle["version"], "0.7.0");
    EXPECT_EQ(handle["currentVersion"], "0.6.6");
    EXPECT_EQ(handle["body"], "Notes");
    EXPECT_EQ(handle["date"], "2026-01-02T03:04:05Z");
    EXPECT_EQ(handle["rawJson"]["url"], server_.package_url());
    Json rid = {{"rid", handle["rid"]}};

    EXPECT_EQ(call("plugin:updater|install", rid).body, "Update.install called before Update.download");
    Reply done = call("plugin:updater|download", rid);
    ASSERT_EQ(done.kind, Reply::Kind::Json) << done.body;
    auto seen = events();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front()["event"], "Started");
    EXPECT_EQ(seen.front()["data"]["contentLength"], package.size());
    EXPECT_EQ(seen.back(), (Json{{"rid", handle["rid"]}, {"event", "Finished"}}));
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i]["event"], "Progress");
        sum += seen[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, package.size());

    // A tampered package fails the download and never reports Finished.
    std::string tampered = package;
    tampered[tampered.size() - 30] ^= 1;
    server_.serve_package(tampered);
    Json again = {{"rid", Json::parse(call("plugin:updater|check").body)["rid"]}};
    std::size_t before = events().size();
    Reply failed = call("plugin:updater|download", again);
    EXPECT_EQ(failed.kind, Reply::Kind::Error);
    EXPECT_EQ(failed.body, "the package does not match its signature");
    for (std::size_t i = before; i < events().size(); ++i) EXPECT_NE(events()[i]["event"], "Finished");
    EXPECT_EQ(call("plugin:updater|install", again).body, "Update.install called before Update.download");
    EXPECT_EQ(call("plugin:updater|install", {{"rid", 999}}).body, "the update handle 999 is not known");
}

}  // namespace

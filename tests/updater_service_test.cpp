// The updater service as the page calls it, with the testing build's endpoint and key variables: the handle,
// the download's events, the install guard, and the handles' lifetimes (a newer check, a failure, an install
// attempt and a new page each let go of a package, so at most one is ever open).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "lib.hpp"
#include "support/store_fixtures.hpp"
#include "support/update_fixtures.hpp"

using namespace velnor;
using namespace velnor::framework;
using velnor::testing::SigningKey;
using velnor::testing::TempDir;
using velnor::testing::UpdateServer;
using Json = nlohmann::json;
namespace stdfs = std::filesystem;

namespace {

constexpr auto GUARD = std::chrono::seconds(60);  // only against a hang; never a timing assertion

class UpdaterService : public ::testing::Test {
protected:
    // SetUp sets the endpoint, key and TMPDIR variables before generate_context and the build, and
    // TearDown undoes each one, so no test sees another test's server, key or download folder.
    void SetUp() override {
        ::setenv("VELNOR_UPDATE_ENDPOINT", server_.endpoint().c_str(), 1);
        ::setenv("VELNOR_UPDATE_PUBKEY", key_.pubkey().c_str(), 1);
        // The earlier TMPDIR is kept for TearDown. When it was unset, saved_tmpdir_ stays empty
        // and TearDown unsets it again.
        const char* tmp = std::getenv("TMPDIR");
        saved_tmpdir_ = tmp ? std::optional<std::string>(tmp) : std::nullopt;
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);  // downloads land here, where they can be counted
        auto ctx = generate_context();
        ASSERT_TRUE(ctx);
        app_ = make_builder().build(std::move(*ctx));
        app_->page_loaded();  // no handle of an earlier test
        // Only updater-download payloads are kept, parsed. Every event notifies, though, and
        // wait_for_event re-tests its condition on each wake-up. The mutex guards events_ against
        // the test thread's reads.
        sink_ = app_->subscribe([this](const std::string& event, const std::string& payload) {
            std::lock_guard lock(mutex_);
            if (event == "updater-download") events_.push_back(Json::parse(payload));
            changed_.notify_all();
        });
    }
    // Unsubscribing first stops the sink from touching events_ once the test is over. page_loaded
    // then lets go of any handle or package the test left open.
    void TearDown() override {
        app_->unsubscribe(sink_);
        app_->page_loaded();
        ::unsetenv("VELNOR_UPDATE_ENDPOINT");
        ::unsetenv("VELNOR_UPDATE_PUBKEY");
        if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    // Returns at once without waiting. The promise is held by a shared_ptr inside the responder,
    // so the reply can still be set after this frame is gone.
    std::future<Reply> start(const std::string& name, Json args = Json::object()) {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto f = promise->get_future();
        CommandRequest request;
        request.name = name;
        request.body = InvokeBody::from_json(std::move(args));
        request.reply = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
        app_->handle(std::move(request));
        return f;
    }
    // Waits at most GUARD. The exception fails the test with the command's name instead of
    // blocking the run.
    Reply call(const std::string& name, Json args = Json::object()) {
        auto f = start(name, std::move(args));
        if (f.wait_for(GUARD) != std::future_status::ready) throw std::runtime_error("no answer for " + name);
        return f.get();
    }
    // Returns null when no update is found, else an object with only the rid, the argument form
    // download and install take. A non-JSON reply throws with its error text.
    Json check() {
        Reply r = call("plugin:updater|check");
        if (r.kind != Reply::Kind::Json) throw std::runtime_error("the check failed: " + r.body);
        Json handle = Json::parse(r.body);
        return handle.is_null() ? handle : Json{{"rid", handle["rid"]}};
    }
    std::vector<Json> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void wait_for_event(const Json& rid, const char* event) {
        std::unique_lock lock(mutex_);
        // Both the rid and the event name must match, so another handle's Started does not count.
        bool seen = changed_.wait_for(lock, GUARD, [&] {
            for (const auto& e : events_) {
                if (e["rid"] == rid["rid"] && e["event"] == event) return true;
            }
            return false;
        });
        if (!seen) throw std::runtime_error(std::string("no ") + event + " event");
    }
    // The downloaded packages this process holds open: descriptors of files in the download folder.
    int open_packages() const {
        int n = 0;
        for (const auto& fd : stdfs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            // A descriptor that closes while the folder is walked makes read_symlink fail. ec
            // skips it instead of throwing.
            auto target = stdfs::read_symlink(fd.path(), ec).string();
            // The trailing slash keeps a sibling with the same prefix, such as a folder named
            // velnor-downloads2, from being counted.
            if (!ec && target.rfind(tmp_.path().string() + "/", 0) == 0) ++n;
        }
        return n;
    }

    UpdateServer server_;
    SigningKey key_;
    TempDir tmp_{"velnor-downloads"};
    std::optional<std::string> saved_tmpdir_;
    // Members are destroyed in reverse order, so app_ goes before the tmp_, key_ and server_ it
    // was set up with.
    std::unique_ptr<Application> app_;
    int sink_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> events_;
};

TEST_F(UpdaterService, CheckDownloadAndTheInstallGuard) {
    // A 204 with no body is no update: the reply is JSON null, not an error.
    server_.answer(204, "");
    Reply none = call("plugin:updater|check");
    EXPECT_EQ(none.kind, Reply::Kind::Json);
    EXPECT_EQ(none.body, "null");

    const std::string package = velnor::testing::make_package(std::string(1 << 20, 'v'));
    server_.offer("0.7.0", package, key_.sign_release(package, "0.7.0"), "Notes");
    Reply found = call("plugin:updater|check");
    ASSERT_EQ(found.kind, Reply::Kind::Json) << found.body;
    Json handle = Json::parse(found.body);
    EXPECT_EQ(handle["version"], "0.7.0");
    // 0.6.6 is the testing build's running version. The date is the one UpdateServer gives when
    // offer names none.
    EXPECT_EQ(handle["currentVersion"], "0.6.6");
    EXPECT_EQ(handle["body"], "Notes");
    EXPECT_EQ(handle["date"], "2026-01-02T03:04:05Z");
    EXPECT_EQ(handle["rawJson"]["url"], server_.package_url());
    Json rid = {{"rid", handle["rid"]}};

    EXPECT_EQ(call("plugin:updater|install", rid).body, "Update.install called before Update.download");
    Reply done = call("plugin:updater|download", rid);
    ASSERT_EQ(done.kind, Reply::Kind::Json) << done.body;
    auto seen = events();
    // The expected order is Started carrying the whole length, then only Progress events whose
    // chunk lengths add up to the package size, then a Finished holding just the rid and the
    // event.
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
    // One bit near the end changes. The offer's signature still covers the original bytes, since
    // serve_package only replaces what is served.
    tampered[tampered.size() - 30] ^= 1;
    server_.serve_package(tampered);
    // A fresh check gives a fresh rid for the tampered download.
    Json again = {{"rid", Json::parse(call("plugin:updater|check").body)["rid"]}};
    std::size_t before = events().size();
    Reply failed = call("plugin:updater|download", again);
    EXPECT_EQ(failed.kind, Reply::Kind::Error);
    EXPECT_EQ(failed.body, "the package does not match its signature");
    EXPECT_EQ(open_packages(), 0);  // nothing of a failed download stays
    for (std::size_t i = before; i < events().size(); ++i) EXPECT_NE(events()[i]["event"], "Finished");
    // The failed download leaves the handle known but without a package.
    EXPECT_EQ(call("plugin:updater|install", again).body, "Update.install called before Update.download");
    EXPECT_EQ(call("plugin:updater|install", {{"rid", 999}}).body, "the update handle 999 is not known");
}

TEST_F(UpdaterService, AtMostOnePackageIsEverOpen) {
    // Not an ELF executable, so the install attempt further down is refused.
    const std::string package = velnor::testing::make_package("not an executable");
    server_.offer("0.7.0", package, key_.sign_release(package, "0.7.0"));
    ASSERT_EQ(open_packages(), 0);

    // Three check-and-download cycles: each check lets go of the handle before it and its package.
    Json first = check();
    ASSERT_EQ(call("plugin:updater|download", first).kind, Reply::Kind::Json);
    EXPECT_EQ(open_packages(), 1);
    Json latest;
    // In each round the check alone brings the count to 0 and its download raises it to 1, never
    // to 2.
    for (int cycle = 0; cycle < 3; ++cycle) {
        latest = check();
        EXPECT_EQ(open_packages(), 0) << cycle;
        Reply done = call("plugin:updater|download", latest);
        ASSERT_EQ(done.kind, Reply::Kind::Json) << done.body;
        EXPECT_EQ(open_packages(), 1) << cycle;
    }
    const std::string first_rid = std::to_string(first["rid"].get<long long>());
    EXPECT_EQ(call("plugin:updater|install", first).body, "the update handle " + first_rid + " is not known");

    // A new page holds none of the handles of the page before.
    app_->page_loaded();
    EXPECT_EQ(open_packages(), 0);
    EXPECT_EQ(call("plugin:updater|download", latest).kind, Reply::Kind::Error);

    // An install attempt, even a failed one, lets go of the package.
    Json installing = check();
    ASSERT_EQ(call("plugin:updater|download", installing).kind, Reply::Kind::Json);
    Reply refused = call("plugin:updater|install", installing);
    EXPECT_EQ(refused.body, "Failed to install the update: the update's `velnor` is not an ELF 64-bit x86-64 "
                            "executable; the update was not installed");
    EXPECT_EQ(open_packages(), 0);
    // After the refused install the handle is still known but holds no package.
    EXPECT_EQ(call("plugin:updater|install", installing).body, "Update.install called before Update.download");

    // A check that finds nothing lets go of everything.
    ASSERT_EQ(call("plugin:updater|download", check()).kind, Reply::Kind::Json);
    EXPECT_EQ(open_packages(), 1);
    // Switched to 204 while a package is open, so the next check finds nothing and must release
    // that package.
    server_.answer(204, "");
    EXPECT_TRUE(check().is_null());
    EXPECT_EQ(open_packages(), 0);
}

TEST_F(UpdaterService, ANewerCheckStopsTheDownloadItReplaces) {
    const std::string package = velnor::testing::make_package(std::string(1 << 20, 's'));
    server_.offer("0.7.0", package, key_.sign_release(package, "0.7.0"));
    // About twenty seconds for the whole package: the newer check comes long before its end.
    server_.serve_package(package, velnor::testing::Pace{1 << 10, std::chrono::milliseconds(20)});
    Json slow = check();
    auto download = start("plugin:updater|download", slow);
    // Waiting for Started ensures the slow download is under way with its file open before the
    // newer check replaces it.
    wait_for_event(slow, "Started");
    EXPECT_EQ(open_packages(), 1);

    server_.serve_package(package);
    Json fast = check();
    // The newer check must end the pending download with an error rather than let it run to its
    // end.
    ASSERT_EQ(download.wait_for(GUARD), std::future_status::ready);
    Reply stopped = download.get();
    EXPECT_EQ(stopped.kind, Reply::Kind::Error);
    EXPECT_EQ(stopped.body, "the download was stopped: a newer check or page replaced this update");
    EXPECT_EQ(open_packages(), 0);
    for (const auto& e : events()) EXPECT_FALSE(e["rid"] == slow["rid"] && e["event"] == "Finished");

    ASSERT_EQ(call("plugin:updater|download", fast).kind, Reply::Kind::Json);
    EXPECT_EQ(open_packages(), 1);
}

}  // namespace

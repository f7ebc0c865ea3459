// Every write the page can aim refuses the files the application keeps in its data folder: the database file and
// its log, shared-memory and journal companions, and the instance lock file, reached directly, through links or by
// name before they exist (or once deleted), also once their folder is moved. Nothing is written and the store opens
// afterwards with every record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>

#include "database/connection.hpp"
#include "framework/app.hpp"
#include "framework/permissions.hpp"
#include "lib.hpp"
#include "support/csv_fixtures.hpp"
#include "support/store_fixtures.hpp"
#include "util/database_target.hpp"

using namespace velnor;
using namespace velnor::framework;
using Json = nlohmann::json;
using velnor::testing::TempDir;
namespace conn = velnor::database::connection;

namespace {

constexpr auto GUARD = std::chrono::seconds(60);  // only against a hang; never a timing assertion
constexpr std::string_view REASON = ": this is the application's database";
constexpr std::string_view LOCK_REASON = ": this is the application's lock file";
constexpr int RECORDS = 3;

// What a file of the store is: its inode and bytes, or "missing".
std::string state_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "missing";
    return std::to_string(st.st_ino) + ":" + velnor::testing::read_file(path);
}

struct Command {
    const char* name;
    std::function<InvokeBody(const std::string& path)> body;
    std::function<std::string(const std::string& path, std::string_view reason)> refusal;
};

const Command COMMANDS[] = {
    {"export_records_csv", [](const std::string& p) { return InvokeBody::from_json(Json{{"recordIds", nullptr}, {"path", p}}); },
     [](const std::string&, std::string_view reason) { return "Failed to create file" + std::string(reason); }},
    {"export_records_xlsx", [](const std::string& p) { return InvokeBody::from_json(Json{{"recordIds", nullptr}, {"path", p}}); },
     [](const std::string&, std::string_view reason) { return "Failed to save Excel file" + std::string(reason); }},
    {"export_record_pdf", [](const std::string& p) { return InvokeBody::from_json(Json{{"recordId", 1}, {"path", p}}); },
     [](const std::string& p, std::string_view reason) { return "Failed to save PDF: Could not create file " + p + std::string(reason); }},
    {"plugin:fs|write_file", [](const std::string& p) { return InvokeBody::from_bytes("saved copy", Json{{"path", p}}); },
     [](const std::string& p, std::string_view reason) { return "failed to write file " + p + std::string(reason); }},
    {"plugin:fs|write_file",
     [](const std::string& p) { return InvokeBody::from_bytes("appended", Json{{"path", p}, {"options", {{"append", true}}}}); },
     [](const std::string& p, std::string_view reason) { return "failed to write file " + p + std::string(reason); }},
};

struct Target {
    std::string path;
    std::string_view reason;
};

class DatabaseTargets : public ::testing::Test {
protected:
    void SetUp() override {
        fs_scope().clear();
        velnor::testing::write_file(lock_file(), "");  // as the instance lock makes it
        util::protect_lock_file(lock_file());
        auto ctx = generate_context();
        ASSERT_TRUE(ctx);
        app_ = make_builder().build(std::move(*ctx));
        for (int n = 1; n <= RECORDS; ++n) velnor::testing::insert(velnor::testing::sample_record(n));
    }
    void TearDown() override {
        util::protect_lock_file({});
        fs_scope().clear();
    }

    std::string lock_file() const { return (store_.dir() / "velnor.lock").string(); }

    Reply call(const std::string& name, InvokeBody body) {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto f = promise->get_future();
        CommandRequest request;
        request.name = name;
        request.body = std::move(body);
        request.window = "main";
        request.reply = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
        app_->handle(std::move(request));
        if (f.wait_for(GUARD) != std::future_status::ready) throw std::runtime_error("no answer for " + name);
        return f.get();
    }

    // Aims every command at `path`, allowed as a save dialog that named it would allow: each is refused with
    // `reason`, and `unchanged` checks after each that the application's files are as they were.
    void expect_refused(const std::string& path, std::string_view reason, const std::function<void()>& unchanged) {
        for (const Command& c : COMMANDS) {
            SCOPED_TRACE(std::string(c.name) + " onto " + path);
            fs_scope().allow_file(path);
            Reply r = call(c.name, c.body(path));
            ASSERT_EQ(r.kind, Reply::Kind::Error) << r.body;
            EXPECT_EQ(r.body, c.refusal(path, reason));
            unchanged();
        }
    }

    velnor::testing::TempStore store_;
    std::unique_ptr<Application> app_;
};

}  // namespace

TEST_F(DatabaseTargets, EveryWriteRefusesTheStoresFilesAndLeavesThemWhole) {
    const std::string db = store_.file().string();
    const std::string lock = lock_file();
    ASSERT_NE(state_of(db + "-wal"), "missing");  // the inserts went to the log
    TempDir elsewhere;
    const std::string symlink = (elsewhere / "linked.csv").string();
    ASSERT_EQ(::symlink(db.c_str(), symlink.c_str()), 0);
    const std::string wal_link = (elsewhere / "log-link").string();
    ASSERT_EQ(::symlink((db + "-wal").c_str(), wal_link.c_str()), 0);
    const std::string hard = (elsewhere / "hard.xlsx").string();
    ASSERT_EQ(::link(db.c_str(), hard.c_str()), 0);
    const std::string folder_link = (elsewhere / "data").string();
    ASSERT_EQ(::symlink(store_.dir().c_str(), folder_link.c_str()), 0);
    const std::string dangling = (elsewhere / "journal-link").string();
    ASSERT_EQ(::symlink((db + "-journal").c_str(), dangling.c_str()), 0);
    const std::string lock_link = (elsewhere / "lock.csv").string();
    ASSERT_EQ(::symlink(lock.c_str(), lock_link.c_str()), 0);
    const std::string lock_hard = (elsewhere / "hard-lock.pdf").string();
    ASSERT_EQ(::link(lock.c_str(), lock_hard.c_str()), 0);

    const Target targets[] = {
        {db, REASON},
        {db + "-wal", REASON},
        {db + "-shm", REASON},
        {db + "-journal", REASON},                                          // not there in write-ahead-log mode
        {symlink, REASON},                                                  // a link to the file
        {wal_link, REASON},                                                 // a link to the log
        {hard, REASON},                                                     // another name of the same file
        {folder_link + "/velnor_database.sqlite-journal", REASON},          // by name, through a linked folder
        {dangling, REASON},                                                 // a link to a companion not made yet
        {(store_.dir() / "." / "velnor_database.sqlite").string(), REASON},  // another spelling of the path
        {lock, LOCK_REASON},
        {lock_link, LOCK_REASON},
        {lock_hard, LOCK_REASON},
        {folder_link + "/velnor.lock", LOCK_REASON},
    };
    const std::string before_db = state_of(db), before_wal = state_of(db + "-wal"), before_lock = state_of(lock);
    auto unchanged = [&] {
        EXPECT_EQ(state_of(db), before_db);
        EXPECT_EQ(state_of(db + "-wal"), before_wal);
        EXPECT_EQ(state_of(db + "-journal"), "missing");
        EXPECT_NE(state_of(db + "-shm"), "missing");
        EXPECT_EQ(state_of(lock), before_lock);
    };
    for (const Target& target : targets) expect_refused(target.path, target.reason, unchanged);
    // A lock file deleted while the application runs is still known by its name: nothing takes its place.
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    for (const std::string& target : {lock, folder_link + "/velnor.lock"}) {
        SCOPED_TRACE("the lock file deleted");
        expect_refused(target, LOCK_REASON, [&] { EXPECT_EQ(state_of(lock), "missing"); });
    }
    // Nothing was left beside the store or the links.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(store_.dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"velnor_database.sqlite", "velnor_database.sqlite-shm",
                                               "velnor_database.sqlite-wal"}));

    // Files of the same names elsewhere, and a new file in the data folder, are written as usual.
    for (const std::string& other : {(elsewhere / "velnor_database.sqlite").string(), (elsewhere / "velnor.lock").string(),
                                     (store_.dir() / "export.csv").string()}) {
        SCOPED_TRACE(other);
        Reply r = call("export_records_csv", COMMANDS[0].body(other));
        ASSERT_NE(r.kind, Reply::Kind::Error) << r.body;
        EXPECT_EQ(r.body, std::to_string(RECORDS));
    }

    // The store opens again from its file with every record.
    conn::reset_for_testing();
    ASSERT_TRUE(conn::init_database_at(store_.file()));
    Reply count = call("get_record_count", InvokeBody::from_json(Json::object()));
    EXPECT_EQ(count.body, std::to_string(RECORDS));
}

// The data folder moved while the application runs: its files are still known by what they are and by their names
// in the folder wherever it went, through links and other names too, and so is the lock file moved out of it.
TEST_F(DatabaseTargets, TheStoresFilesStayRefusedOnceTheirFolderIsMoved) {
    const std::filesystem::path moved = store_.dir().string() + "-moved";
    ASSERT_EQ(::rename(store_.dir().c_str(), moved.c_str()), 0);
    struct MoveBack {
        std::filesystem::path from, to;
        ~MoveBack() {  // or the store's folder would be left behind
            if (!from.empty()) ::rename(from.c_str(), to.c_str());
        }
    } move_back{moved, store_.dir()};
    const std::string db = (moved / "velnor_database.sqlite").string(), lock = (moved / "velnor.lock").string();
    ASSERT_NE(state_of(db + "-wal"), "missing");
    TempDir elsewhere;
    const std::string symlink = (elsewhere / "linked.csv").string();
    ASSERT_EQ(::symlink(db.c_str(), symlink.c_str()), 0);
    const std::string hard = (elsewhere / "hard.xlsx").string();
    ASSERT_EQ(::link(db.c_str(), hard.c_str()), 0);
    const std::string wal_hard = (elsewhere / "log.csv").string();
    ASSERT_EQ(::link((db + "-wal").c_str(), wal_hard.c_str()), 0);
    const std::string lock_link = (elsewhere / "lock.csv").string();
    ASSERT_EQ(::symlink(lock.c_str(), lock_link.c_str()), 0);

    const Target targets[] = {
        {db, REASON},
        {db + "-wal", REASON},
        {db + "-shm", REASON},
        {db + "-journal", REASON},  // by name in the moved folder
        {symlink, REASON},
        {hard, REASON},
        {wal_hard, REASON},  // another name of the log SQLite made after the store was named
        {lock, LOCK_REASON},
        {lock_link, LOCK_REASON},
    };
    const std::string before_db = state_of(db), before_wal = state_of(db + "-wal"), before_lock = state_of(lock);
    for (const Target& target : targets) {
        expect_refused(target.path, target.reason, [&] {
            EXPECT_EQ(state_of(db), before_db);
            EXPECT_EQ(state_of(db + "-wal"), before_wal);
            EXPECT_EQ(state_of(db + "-journal"), "missing");
            EXPECT_EQ(state_of(lock), before_lock);
        });
    }
    const std::string renamed = (elsewhere / "renamed.lock").string();
    ASSERT_EQ(::rename(lock.c_str(), renamed.c_str()), 0);
    for (const std::string& target : {renamed, lock}) {
        SCOPED_TRACE("the lock file moved out of the folder");
        expect_refused(target, LOCK_REASON, [&] {
            EXPECT_EQ(state_of(renamed), before_lock);
            EXPECT_EQ(state_of(lock), "missing");
        });
    }

    // The store opens again from its file, back in its place, with every record.
    ASSERT_EQ(::rename(moved.c_str(), store_.dir().c_str()), 0);
    move_back.from.clear();
    conn::reset_for_testing();
    ASSERT_TRUE(conn::init_database_at(store_.file()));
    Reply count = call("get_record_count", InvokeBody::from_json(Json::object()));
    EXPECT_EQ(count.body, std::to_string(RECORDS));
}

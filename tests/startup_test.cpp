// The whole program at start-up: the address line, the fatal store texts, the command line, the instance lock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>

#include "support/child_process.hpp"
#include "support/csv_fixtures.hpp"

using velnor::testing::ChildProcess;
namespace fs = std::filesystem;

namespace {

const std::string VELNOR = std::string(VELNOR_BINARY_DIR) + "/velnor";

class TempDir {
public:
    TempDir() {
        std::string t = (fs::temp_directory_path() / "velnor-startup-XXXXXX").string();
        path_ = mkdtemp(t.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::map<std::string, std::string> env_for(const fs::path& data_home) {
    return {{"XDG_DATA_HOME", data_home.string()}, {"HOME", data_home.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
}

}  // namespace

TEST(Startup, ServesOnALoopbackAddressWithAFreshTokenPerRun) {
    TempDir dir;
    const std::regex address(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))");
    std::string tokens[2];
    for (auto& token : tokens) {
        ChildProcess p(VELNOR, {"--serve", "--port", "0"}, env_for(dir.path()));
        auto line = p.read_line();
        ASSERT_TRUE(line);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*line, m, address)) << *line;
        token = m[2];
        httplib::Client client("127.0.0.1", std::stoi(m[1]));
        auto r = client.Post("/__ipc/get_record", httplib::Headers{{"X-Velnor-Token", token}}, R"({"id":"7"})",
                             "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, R"("invalid args `id` for command `get_record`: invalid type: string \"7\", expected i64")");
        EXPECT_TRUE(fs::exists(dir.path() / "Velnor" / "velnor_database.sqlite"));
    }
    EXPECT_NE(tokens[0], tokens[1]);
    // The records are the user's alone.
    EXPECT_EQ(fs::status(dir.path() / "Velnor").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir.path() / "Velnor" / "velnor_database.sqlite").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Startup, WithoutADisplayServesTheLoopbackHostAndSaysSo) {
    TempDir dir;
    ChildProcess p(VELNOR, {}, env_for(dir.path()));
    auto line = p.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("http://127.0.0.1:", 0), 0u) << *line;
    p.kill();
    p.wait();
    EXPECT_NE(p.stderr_text().find("No display found"), std::string::npos) << p.stderr_text();
}

TEST(Startup, AnUnusableDataFolderStopsTheProcessWithTheFatalText) {
    TempDir dir;
    // The data folder would lie below a regular file: it cannot be created.
    fs::path file = dir.path() / "not-a-folder";
    std::ofstream(file) << "x";
    {
        ChildProcess p(VELNOR, {"--serve"}, env_for(file));
        auto status = p.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 101);
        EXPECT_NE(p.stderr_text().find("Failed to initialize database: Io("), std::string::npos) << p.stderr_text();
    }
    // The folder exists but the database file cannot be opened (a folder stands in its place).
    fs::create_directories(dir.path() / "data" / "Velnor" / "velnor_database.sqlite");
    {
        ChildProcess p(VELNOR, {"--serve"}, env_for(dir.path() / "data"));
        auto status = p.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 101);
        EXPECT_NE(p.stderr_text().find("Failed to initialize database: Database("), std::string::npos) << p.stderr_text();
    }
}

TEST(Startup, RefusesAnUnknownCommandLine) {
    TempDir dir;
    for (std::vector<std::string> args : {std::vector<std::string>{"--port"}, {"--port", "70000"}, {"--port", "x1"}, {"--frobnicate"}}) {
        ChildProcess p(VELNOR, args, env_for(dir.path()));
        auto status = p.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 2);
        EXPECT_NE(p.stderr_text().find("usage: velnor [--serve] [--port N]"), std::string::npos);
    }
}

TEST(Startup, VersionAndHelpAnswerAndExit) {
    TempDir dir;
    struct Case {
        const char* arg;
        const char* line;
    } cases[] = {
        {"--version", "velnor 0.6.6"},
        {"--help", "usage: velnor [--serve] [--port N] [--version] [--help]"},
    };
    for (const auto& c : cases) {
        ChildProcess p(VELNOR, {c.arg}, env_for(dir.path()));
        EXPECT_EQ(p.read_line(), c.line) << c.arg;
        EXPECT_EQ(p.read_line(), std::nullopt) << c.arg;  // nothing more
        EXPECT_EQ(p.wait(), 0) << c.arg;
        EXPECT_EQ(p.stderr_text(), "") << c.arg;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "Velnor"));  // nothing started
}

// The served program refuses what it cannot take as arguments and goes on answering: a 19 MB body of nested
// lists is refused at its first byte, a long text that is not UTF-8 is refused like a short one, so the settings
// stay readable.
TEST(Startup, ServedCommandsRefuseBadBodiesAndKeepAnswering) {
    TempDir dir;
    ChildProcess p(VELNOR, {"--serve", "--port", "0"}, env_for(dir.path()));
    auto line = p.read_line();
    ASSERT_TRUE(line);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))"))) << *line;
    httplib::Client client("127.0.0.1", std::stoi(m[1]));
    client.set_read_timeout(std::chrono::seconds(120));  // only against a hang
    const httplib::Headers token{{"X-Velnor-Token", m[2]}};
    auto call = [&](const char* command, const std::string& body) {
        auto r = client.Post(std::string("/__ipc/") + command, token, body, "application/json");
        return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
    };

    const std::string nested = std::string(10'000'000, '[') + std::string(10'000'000, ']');
    EXPECT_EQ(call("get_record_count", nested),
              R"(400 "invalid JSON arguments: invalid type: sequence, expected a map at line 1 column 0")");
    const std::string long_text(70 * 1024, 'x');
    EXPECT_EQ(call("save_setting", R"({"key":"theme","value":")" + long_text + "\xff\"}"),
              R"(400 "invalid JSON arguments: invalid UTF-8 in the string of `value`")");
    EXPECT_EQ(call("save_setting", R"({"key":"note","value":")" + long_text + "\"}"), "200 null");
    EXPECT_EQ(call("get_setting", R"({"key":"note"})"), "200 \"" + long_text + "\"");
    EXPECT_EQ(call("load_settings", "{}"), "200 {\"note\":\"" + long_text + "\"}");
    EXPECT_EQ(call("get_record_count", "{}"), "200 0");
}

// One running instance per data folder: a second start on it says so and ends before it opens anything; once
// the first has ended, the next start runs. Another folder, --version and --help are not held back.
TEST(Startup, ASecondStartOnTheSameDataFolderSaysSoAndEnds) {
    TempDir dir, other;
    std::optional<ChildProcess> first(std::in_place, VELNOR, std::vector<std::string>{"--serve", "--port", "0"},
                                      env_for(dir.path()));
    ASSERT_TRUE(first->read_line());  // serving: its store is open
    {
        ChildProcess second(VELNOR, {"--serve", "--port", "0"}, env_for(dir.path()));
        EXPECT_EQ(second.read_line(), std::nullopt);  // no address
        EXPECT_EQ(second.wait(), 1);
        EXPECT_EQ(second.stderr_text(), "Velnor is already running with this data folder\n");
    }
    {
        ChildProcess window(VELNOR, {}, env_for(dir.path()));  // no display: it would serve as well
        EXPECT_EQ(window.wait(), 1);
        EXPECT_EQ(window.stderr_text(), "Velnor is already running with this data folder\n");
    }
    for (const char* arg : {"--version", "--help"}) {
        ChildProcess p(VELNOR, {arg}, env_for(dir.path()));
        EXPECT_TRUE(p.read_line()) << arg;
        EXPECT_EQ(p.wait(), 0) << arg;
    }
    {
        ChildProcess elsewhere(VELNOR, {"--serve", "--port", "0"}, env_for(other.path()));
        EXPECT_TRUE(elsewhere.read_line());
    }
    first.reset();  // killed, and waited for
    ChildProcess next(VELNOR, {"--serve", "--port", "0"}, env_for(dir.path()));
    auto line = next.read_line();
    ASSERT_TRUE(line) << next.stderr_text();
    EXPECT_EQ(line->rfind("http://127.0.0.1:", 0), 0u) << *line;
}

namespace {

// Sets or clears the immutable attribute of `path`; false when this system does not let it be set.
bool set_immutable(const fs::path& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// Two starts on the data folder below `data_home`, each refused with the one sentence `refusal` before the store
// is opened.
void expect_starts_refused(const fs::path& data_home, const std::string& refusal) {
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ChildProcess p(VELNOR, {"--serve", "--port", "0"}, env_for(data_home));
        EXPECT_EQ(p.read_line(), std::nullopt);  // no address
        EXPECT_EQ(p.wait(), 1);
        EXPECT_EQ(p.stderr_text(), refusal + "\n");
    }
    EXPECT_FALSE(fs::exists(data_home / "Velnor" / "velnor_database.sqlite"));
}

}  // namespace

// The lock fails closed: whatever stands at velnor.lock that cannot be held, every start ends with exit 1 and
// a sentence that names the lock file and why.
TEST(Startup, ALockFileThatCannotBeHeldStopsEveryStart) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& lock)> make;
        const char* reason;
    } cases[] = {
        {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }, "it is a folder"},
        {"a dangling link", [](const fs::path& lock) { fs::create_symlink("gone.lock", lock); }, "it is a symbolic link"},
        {"a link loop",
         [](const fs::path& lock) {
             fs::create_symlink("other.lock", lock);
             fs::create_symlink("velnor.lock", lock.parent_path() / "other.lock");
         },
         "it is a symbolic link"},
        {"a link to a regular file",
         [](const fs::path& lock) {
             std::ofstream(lock.parent_path() / "real.lock") << "";
             fs::create_symlink("real.lock", lock);
         },
         "it is a symbolic link"},
        {"a pipe", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path lock = dir.path() / "Velnor" / "velnor.lock";
        fs::create_directories(lock.parent_path());
        c.make(lock);
        expect_starts_refused(dir.path(), "Cannot take the lock file " + lock.string() + ": " + c.reason);
    }
}

TEST(Startup, AnImmutableLockFileStopsEveryStart) {
    TempDir dir;
    const fs::path lock = dir.path() / "Velnor" / "velnor.lock";
    fs::create_directories(lock.parent_path());
    std::ofstream(lock) << "";
    if (!set_immutable(lock, true)) GTEST_SKIP() << "this file system does not let the immutable attribute be set";
    struct Unset {
        fs::path path;
        ~Unset() { set_immutable(path, false); }  // or the folder could not be removed
    } unset{lock};
    expect_starts_refused(dir.path(), "Cannot take the lock file " + lock.string() + ": Operation not permitted");
}

// The running instance holds its data folder itself: the lock file deleted, or replaced by another file, lets no
// second start through, and no export can be aimed at it.
TEST(Startup, TheLockHoldsWhateverHappensToTheLockFile) {
    TempDir dir;
    const fs::path lock = dir.path() / "Velnor" / "velnor.lock";
    std::optional<ChildProcess> first(std::in_place, VELNOR, std::vector<std::string>{"--serve", "--port", "0"},
                                      env_for(dir.path()));
    auto line = first->read_line();
    ASSERT_TRUE(line);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))"))) << *line;
    ASSERT_TRUE(fs::is_regular_file(lock));
    auto second_refused = [&] {
        ChildProcess second(VELNOR, {"--serve", "--port", "0"}, env_for(dir.path()));
        EXPECT_EQ(second.read_line(), std::nullopt);
        EXPECT_EQ(second.wait(), 1);
        EXPECT_EQ(second.stderr_text(), "Velnor is already running with this data folder\n");
    };

    httplib::Client client("127.0.0.1", std::stoi(m[1]));
    auto r = client.Post("/__ipc/export_records_csv", httplib::Headers{{"X-Velnor-Token", m[2]}},
                         nlohmann::json{{"recordIds", nullptr}, {"path", lock.string()}}.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"("Failed to create file: this is the application's lock file")");
    EXPECT_TRUE(fs::is_regular_file(lock));
    EXPECT_EQ(fs::file_size(lock), 0u);

    {
        SCOPED_TRACE("replaced");
        const fs::path other = dir.path() / "other";
        std::ofstream(other) << "x";
        fs::rename(other, lock);
        second_refused();
    }
    {
        SCOPED_TRACE("deleted");
        fs::remove(lock);
        second_refused();
    }
    {
        SCOPED_TRACE("made a folder");
        fs::create_directory(lock);
        second_refused();
        fs::remove(lock);
    }
    first.reset();  // killed, and waited for
    ChildProcess next(VELNOR, {"--serve", "--port", "0"}, env_for(dir.path()));
    ASSERT_TRUE(next.read_line()) << next.stderr_text();
    EXPECT_TRUE(fs::is_regular_file(lock));
}

// The running core knows its files wherever its data folder is moved: an export aimed at the moved store, its log,
// its lock file or a link to the store elsewhere is refused, and the next start opens the store with every record.
TEST(Startup, TheStoresFilesAreRefusedOnceTheDataFolderIsMoved) {
    constexpr int RECORDS = 10000;
    TempDir dir, elsewhere;
    const fs::path data = dir.path() / "Velnor", moved = dir.path() / "Moved";
    const std::string csv = (elsewhere.path() / "records.csv").string();
    {
        velnor::testing::CsvTable table{velnor::testing::portacount_headers(), {}};
        for (int n = 1; n <= RECORDS; ++n) table.rows.push_back(velnor::testing::sample_row(table.headers, n));
        velnor::testing::write_file(csv, velnor::testing::render_csv(table));
    }
    // Starts the core on the data folder and answers its command caller (status and body of each answer).
    auto start = [&](std::optional<ChildProcess>& core) -> std::function<std::string(const char*, const nlohmann::json&)> {
        core.emplace(VELNOR, std::vector<std::string>{"--serve", "--port", "0"}, env_for(dir.path()));
        auto line = core->read_line();
        std::smatch m;
        if (!line || !std::regex_match(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))"))) {
            ADD_FAILURE() << "no address: " << line.value_or("") << (line ? "" : core->stderr_text());
            return nullptr;
        }
        auto client = std::make_shared<httplib::Client>("127.0.0.1", std::stoi(m[1]));
        client->set_read_timeout(std::chrono::seconds(120));  // only against a hang
        return [client, token = std::string(m[2])](const char* command, const nlohmann::json& args) {
            auto r = client->Post(std::string("/__ipc/") + command, httplib::Headers{{"X-Velnor-Token", token}},
                                  args.dump(), "application/json");
            return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
        };
    };

    std::optional<ChildProcess> core;
    auto call = start(core);
    ASSERT_TRUE(call);
    const std::string imported = call("import_csv", {{"path", csv}});
    ASSERT_NE(imported.find("\"imported\":" + std::to_string(RECORDS) + ","), std::string::npos) << imported;
    ASSERT_EQ(call("get_record_count", nlohmann::json::object()), "200 " + std::to_string(RECORDS));

    fs::rename(data, moved);
    const fs::path link = elsewhere.path() / "linked.csv";
    fs::create_symlink(moved / "velnor_database.sqlite", link);
    ASSERT_TRUE(fs::exists(moved / "velnor_database.sqlite-wal"));  // the log is there to be aimed at
    const struct {
        fs::path path;
        const char* reason;
    } cases[] = {
        {moved / "velnor_database.sqlite", "this is the application's database"},
        {moved / "velnor_database.sqlite-wal", "this is the application's database"},
        {moved / "velnor.lock", "this is the application's lock file"},
        {link, "this is the application's database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const std::string answer = call("export_records_csv", {{"recordIds", nullptr}, {"path", c.path.string()}});
        EXPECT_EQ(answer, "400 \"Failed to create file: " + std::string(c.reason) + "\"");
    }
    EXPECT_EQ(fs::file_size(moved / "velnor.lock"), 0u);

    core.reset();  // killed, and waited for
    fs::rename(moved, data);
    call = start(core);
    ASSERT_TRUE(call);
    const std::string count = call("get_record_count", nlohmann::json::object());
    if (count != "200 " + std::to_string(RECORDS)) {
        core->kill();
        core->wait();
        FAIL() << count << "; the core said: " << core->stderr_text();
    }
}

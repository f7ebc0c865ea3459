// The whole program at start-up: the address line, the fatal store texts, the command line.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/child_process.hpp"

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

// The desktop window's drop handling: dropped URIs to paths, the scope they open, the event's payload.
#include "framework/file_drop.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "framework/permissions.hpp"

namespace fs = std::filesystem;
using velnor::framework::accept_drop;
using velnor::framework::dropped_paths;
using velnor::framework::fs_scope;

namespace {

// A URI must use the file scheme with an empty or localhost host, and its percent escapes are
// decoded. Anything else gives no path.
TEST(FileDrop, FileUrisBecomeLocalPaths) {
    struct Case {
        const char* uri;
        const char* path;  // nullptr: skipped
    };
    const Case cases[] = {
        {"file:///tmp/report.pdf", "/tmp/report.pdf"},
        {"file:///tmp/Fit%20Test%20%C3%BC.pdf", "/tmp/Fit Test ü.pdf"},
        {"file://localhost/tmp/a.pdf", "/tmp/a.pdf"},
        {"file://otherhost/tmp/a.pdf", nullptr},
        {"https://example.com/a.pdf", nullptr},
        {"/tmp/not-a-uri.pdf", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto paths = dropped_paths({c.uri});
        if (c.path) {
            ASSERT_EQ(paths.size(), 1u) << c.uri;
            EXPECT_EQ(paths[0], c.path) << c.uri;
        } else {
            EXPECT_TRUE(paths.empty()) << c.uri;
        }
    }
}

TEST(FileDrop, AcceptingADropLetsThePageReachTheDroppedFilesOnly) {
    // The folder name includes the pid, so concurrent runs do not share files.
    fs::path dir = fs::temp_directory_path() / ("velnor-drop-" + std::to_string(::getpid()));
    fs::create_directories(dir / "folder");
    for (const char* name : {"a b.pdf", "c.txt", "untouched.pdf"}) std::ofstream(dir / name) << "x";
    // `fs_scope` is process-wide, so it is cleared before the test and again at the end so no
    // grants leak.
    fs_scope().clear();

    // URIs come from GLib, so the space in "a b.pdf" is percent-encoded as a real drop would be.
    auto uri = [&](const fs::path& p) {
        gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        std::string out(u);
        g_free(u);
        return out;
    };
    // Only existing regular files survive: the folder, the missing file and the https URI are
    // dropped.
    std::string payload = accept_drop(
        {uri(dir / "a b.pdf"), uri(dir / "c.txt"), uri(dir / "folder"), uri(dir / "gone.pdf"), "https://example.com/x.pdf"},
        120.7, 300.2);
    auto event = nlohmann::json::parse(payload);
    EXPECT_EQ(event["paths"], nlohmann::json::array({(dir / "a b.pdf").string(), (dir / "c.txt").string()}));
    // The coordinates are truncated, not rounded: 120.7 becomes 120.
    EXPECT_EQ(event["x"], 120);
    EXPECT_EQ(event["y"], 300);

    EXPECT_TRUE(fs_scope().allows((dir / "a b.pdf").string()));
    EXPECT_TRUE(fs_scope().allows((dir / "c.txt").string()));
    EXPECT_FALSE(fs_scope().allows((dir / "untouched.pdf").string()));
    // Only the dropped files are granted; a dropped folder opens nothing.
    EXPECT_FALSE(fs_scope().allows((dir / "folder").string()));

    // Nothing of the drop is a file: no event.
    EXPECT_EQ(accept_drop({uri(dir / "folder"), "https://example.com/x.pdf"}, 1, 1), "");
    fs_scope().clear();
    fs::remove_all(dir);
}

}  // namespace

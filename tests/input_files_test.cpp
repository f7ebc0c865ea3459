// Every command that reads a file the user named, given paths that are no such file: a pipe (whose open
// blocks), /dev/zero (endless), a folder, and a sparse 2 GB file. Each answers with its own text, and none
// holds up the thread that delivers the calls, so other commands keep answering meanwhile.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "framework/registry.hpp"
#include "support/store_fixtures.hpp"

using namespace velnor;
using namespace velnor::framework;
using Json = nlohmann::json;
using velnor::testing::TempDir;

namespace {

constexpr auto GUARD = std::chrono::seconds(240);  // only against a hang; never a timing assertion

// Delivers one call as a host's main loop does: on this thread, through the application's dispatcher.
std::future<Reply> deliver(const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    CommandRequest request;
    request.name = name;
    request.body = InvokeBody::from_json(std::move(args));
    request.reply = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
    EXPECT_TRUE(dispatch_command(request)) << name;
    return answer;
}

std::string text_of(std::future<Reply>& answer) {
    if (answer.wait_for(GUARD) != std::future_status::ready) return "no answer";
    Reply r = answer.get();
    if (r.kind == Reply::Kind::Error) return "error: " + r.body;
    return r.body;
}

struct Command {
    const char* name;
    Json (*args)(const std::string& path);
    // The answer for a path that is no regular file, and for the sparse file (a prefix where it ends in "...").
    std::string not_regular, sparse;
};

const Command COMMANDS[] = {
    {"process_pdf", [](const std::string& p) { return Json{{"path", p}}; },
     "error: PDF extraction failed: not a regular file", "error: PDF extraction failed: larger than 512 MiB"},
    {"process_pdf_batch", [](const std::string& p) { return Json{{"paths", {p}}}; },
     R"([{"success":false,"message":"PDF extraction failed: not a regular file","record_id":null,"is_duplicate":false}])",
     R"([{"success":false,"message":"PDF extraction failed: larger than 512 MiB","record_id":null,"is_duplicate":false}])"},
    {"get_pdf_page_count", [](const std::string& p) { return Json{{"path", p}}; },
     "error: Failed to load PDF: not a regular file", "error: Failed to load PDF: ..."},
    {"get_pdf_page_size", [](const std::string& p) { return Json{{"path", p}, {"page", 1}}; },
     "error: Failed to load PDF: not a regular file", "error: Failed to load PDF: ..."},
    {"render_pdf_page", [](const std::string& p) { return Json{{"path", p}, {"page", 1}, {"scale", 1.5}}; },
     "error: Failed to load PDF: not a regular file", "error: Failed to load PDF: ..."},
    {"preview_csv", [](const std::string& p) { return Json{{"path", p}}; },
     "error: Failed to open CSV: not a regular file",
     "error: Failed to read headers: record 1 (line 1) is longer than 1 MiB"},
    {"import_csv", [](const std::string& p) { return Json{{"path", p}}; },
     "error: Failed to open CSV: not a regular file",
     "error: Failed to read headers: record 1 (line 1) is longer than 1 MiB"},
};

bool matches(const std::string& got, const std::string& expected) {
    if (expected.size() > 3 && expected.ends_with("...")) return got.starts_with(expected.substr(0, expected.size() - 3));
    return got == expected;
}

}  // namespace

TEST(InputFiles, PathsThatAreNoRegularFileAreRefusedByEveryReadingCommand) {
    velnor::testing::TempStore store;
    TempDir dir;
    const std::string fifo = (dir / "pipe.pdf").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = (dir / "zero.pdf").string();
    ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
    const std::string folder = (dir / "folder.pdf").string();
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

    for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom"), link, folder}) {
        for (const auto& c : COMMANDS) {
            SCOPED_TRACE(std::string(c.name) + " " + path);
            auto answer = deliver(c.name, c.args(path));
            EXPECT_EQ(text_of(answer), c.not_regular);
        }
    }
}

namespace {

std::string sparse_file(const TempDir& dir, const char* name, long long bytes) {
    const std::string path = (dir / name).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
    return path;
}

}  // namespace

TEST(InputFiles, ASparseTwoGigabyteFileIsRefusedOrReadWithoutHoldingUpOtherCommands) {
    velnor::testing::TempStore store;
    TempDir dir;
    const std::string huge = sparse_file(dir, "huge.pdf", 2LL * 1024 * 1024 * 1024);
    // The page engine takes half a minute and more to give up on 2 GB of zeros; 64 MiB of them still take it
    // long enough to show that the commands delivered after a page view are answered before it.
    const std::string large = sparse_file(dir, "large.pdf", 64LL * 1024 * 1024);
    for (const auto& c : COMMANDS) {
        SCOPED_TRACE(c.name);
        const bool page_view = std::string(c.name).find("_pdf_page") != std::string::npos;
        auto slow = deliver(c.name, c.args(page_view ? large : huge));
        // Delivered after it, on the same thread.
        auto other = deliver("get_record_count", Json::object());
        EXPECT_EQ(text_of(other), "0");
        if (page_view) {
            EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        }
        std::string got = text_of(slow);
        EXPECT_TRUE(matches(got, c.sparse)) << got;
    }
}

// Every command that reads a file the user named, given paths that are no such file: a pipe (whose open
// blocks), /dev/zero (endless), a folder, and a sparse 2 GB file. Each answers with its own text.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "support/dispatch_calls.hpp"
#include "support/store_fixtures.hpp"

using namespace velnor;
using namespace velnor::framework;
using Json = nlohmann::json;
using velnor::testing::TempDir;

namespace {

// Every reply in this file is awaited through the text_of wrapper below, so all of them share this
// one bound.
constexpr auto GUARD = std::chrono::seconds(240);  // only against a hang; never a timing assertion

std::string text_of(std::future<Reply>& answer) { return velnor::testing::text_of(answer, GUARD); }
using velnor::testing::deliver;

// One row per command that reads a user-named file: the name given to deliver, a builder that puts
// the path into that command's arguments, and the two expected answers.
struct Command {
    const char* name;
    // A plain function pointer, so each row's capture-free lambda converts to it. The batch
    // command takes the path inside a "paths" array, and the page commands also need page 1 and,
    // for rendering, scale 1.5.
    Json (*args)(const std::string& path);
    // The answer for a path that is no regular file, and for the sparse file (a prefix where it ends in "...").
    std::string not_regular, sparse;
};

// The PDF commands refuse the sparse file on size, while the CSV commands get as far as reading
// headers. The sparse file is all zero bytes with no line break, so its first record already
// passes the 1 MiB record limit. The batch command answers with a JSON array holding one result
// per path instead of an error text.
const Command COMMANDS[] = {
    {"process_pdf", [](const std::string& p) { return Json{{"path", p}}; },
     "error: PDF extraction failed: not a regular file", "error: PDF extraction failed: larger than 512 MiB"},
    {"process_pdf_batch", [](const std::string& p) { return Json{{"paths", {p}}}; },
     R"([{"success":false,"message":"PDF extraction failed: not a regular file","record_id":null,"is_duplicate":false}])",
     R"([{"success":false,"message":"PDF extraction failed: larger than 512 MiB","record_id":null,"is_duplicate":false}])"},
    {"get_pdf_page_count", [](const std::string& p) { return Json{{"path", p}}; },
     "error: Failed to load PDF: not a regular file", "error: Failed to load PDF: larger than 512 MiB"},
    {"get_pdf_page_size", [](const std::string& p) { return Json{{"path", p}, {"page", 1}}; },
     "error: Failed to load PDF: not a regular file", "error: Failed to load PDF: larger than 512 MiB"},
    {"render_pdf_page", [](const std::string& p) { return Json{{"path", p}, {"page", 1}, {"scale", 1.5}}; },
     "error: Failed to load PDF: not a regular file", "error: Failed to load PDF: larger than 512 MiB"},
    {"preview_csv", [](const std::string& p) { return Json{{"path", p}}; },
     "error: Failed to open CSV: not a regular file",
     "error: Failed to read headers: record 1 (line 1) is longer than 1 MiB"},
    {"import_csv", [](const std::string& p) { return Json{{"path", p}}; },
     "error: Failed to open CSV: not a regular file",
     "error: Failed to read headers: record 1 (line 1) is longer than 1 MiB"},
};

bool matches(const std::string& got, const std::string& expected) {
    // Example: expected "error: Failed to load PDF: ..." accepts any answer starting with "error:
    // Failed to load PDF: ". The size check makes a bare "..." an exact comparison rather than a
    // match for everything.
    if (expected.size() > 3 && expected.ends_with("...")) return got.starts_with(expected.substr(0, expected.size() - 3));
    return got == expected;
}

}  // namespace

TEST(InputFiles, PathsThatAreNoRegularFileAreRefusedByEveryReadingCommand) {
    velnor::testing::TempStore store;
    TempDir dir;
    const std::string fifo = (dir / "pipe.pdf").string();
    // Opening a FIFO for reading blocks until a writer appears, so a command that opens the path
    // before checking its type would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = (dir / "zero.pdf").string();
    // The link carries a .pdf name but resolves to a character device, so the refusal has to come
    // from what the path points to.
    ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
    const std::string folder = (dir / "folder.pdf").string();
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

    // Each of the five paths goes to each of the seven commands, and every pair must give that
    // row's not_regular text.
    for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom"), link, folder}) {
        for (const auto& c : COMMANDS) {
            SCOPED_TRACE(std::string(c.name) + " " + path);
            auto answer = deliver(c.name, c.args(path));
            EXPECT_EQ(text_of(answer), c.not_regular);
        }
    }
}

namespace {

// ftruncate grows the empty file to the given length without writing data, so it reads as zeros
// and takes almost no disk. EXPECT is used rather than ASSERT, since gtest's ASSERT macros only
// work in functions returning void.
std::string sparse_file(const TempDir& dir, const char* name, long long bytes) {
    const std::string path = (dir / name).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
    return path;
}

}  // namespace

TEST(InputFiles, ASparseTwoGigabyteFileIsRefusedByEveryReadingCommand) {
    velnor::testing::TempStore store;
    TempDir dir;
    // 2LL keeps the product in 64 bits: 2 * 1024 * 1024 * 1024 is 2^31, one past the largest
    // 32-bit int.
    const std::string huge = sparse_file(dir, "huge.pdf", 2LL * 1024 * 1024 * 1024);
    for (const auto& c : COMMANDS) {
        SCOPED_TRACE(c.name);
        auto answer = deliver(c.name, c.args(huge));
        std::string got = text_of(answer);
        EXPECT_TRUE(matches(got, c.sparse)) << got;
    }
}

// The page views refuse what would hold the page engine for long before it sees the file: anything above the
// report import's 512 MiB, and a file without a PDF header in its first 1024 bytes. Just below the limit, a
// file with the header goes to the engine.
TEST(InputFiles, PageViewsRefuseLargeFilesAndFilesWithoutAPdfHeader) {
    velnor::testing::TempStore store;
    TempDir dir;
    // Makes a sparse file of the given size and writes `head` at offset 0, so every byte after it
    // stays zero.
    auto with_head = [&](const char* name, long long bytes, const std::string& head) {
        std::string path = sparse_file(dir, name, bytes);
        int fd = ::open(path.c_str(), O_WRONLY);
        EXPECT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        ::close(fd);
        return path;
    };
    // 1048576 bytes; 512 * MIB + 1 is 536870913, one byte past the limit named in the answer.
    constexpr long long MIB = 1024 * 1024;
    struct Case {
        const char* what;
        std::string path;
        const char* answer;
    };
    // In the late case the 1020 spaces push the 8-byte header to bytes 1020 to 1027, past the
    // 1024-byte window. In the junk case it starts at byte 100, inside the window, and the zeros
    // after it leave a damaged file, so only the answer's prefix is fixed.
    const Case cases[] = {
        {"a PDF header, 1 byte over 512 MiB", with_head("over.pdf", 512 * MIB + 1, "%PDF-1.4\n"),
         "error: Failed to load PDF: larger than 512 MiB"},
        {"no header", with_head("zeros.pdf", 4 * MIB, ""), "error: Failed to load PDF: not a PDF document"},
        {"the header past the first 1024 bytes", with_head("late.pdf", 4096, std::string(1020, ' ') + "%PDF-1.4"),
         "error: Failed to load PDF: not a PDF document"},
        {"the header after a little junk, damaged", with_head("junk.pdf", 4096, std::string(100, ' ') + "%PDF-1.4\n"),
         "error: Failed to load PDF: ..."},
        {"empty", with_head("empty.pdf", 0, ""), "error: Failed to load PDF: not a PDF document"},
    };
    for (const auto& c : cases) {
        for (const auto& command : COMMANDS) {
            // Keeps get_pdf_page_count, get_pdf_page_size and render_pdf_page, the only rows whose
            // names contain "_pdf_page".
            if (std::string(command.name).find("_pdf_page") == std::string::npos) continue;
            SCOPED_TRACE(std::string(command.name) + ": " + c.what);
            auto answer = deliver(command.name, command.args(c.path));
            std::string got = text_of(answer);
            EXPECT_TRUE(matches(got, c.answer)) << got;
            // The prefix also matches the no-header answer, so the damaged case must also show
            // that the file got past the header check.
            if (std::string(c.what).ends_with("damaged")) {
                EXPECT_NE(got, "error: Failed to load PDF: not a PDF document");
            }
        }
    }
}

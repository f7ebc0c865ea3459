// Export targets that are no file to write: every export refuses them with its own text for a file that cannot
// be created, before the store's lock is taken, so no target can hold up the store's other commands.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>

#include "commands/handlers.hpp"
#include "support/store_fixtures.hpp"

using namespace velnor;
using velnor::testing::TempDir;
namespace handlers = velnor::commands::handlers;

namespace {

constexpr auto GUARD = std::chrono::seconds(60);  // only against a hang; never a timing assertion

// A listening UNIX socket at `path`, closed with the object.
struct SocketFile {
    int fd = -1;
    explicit SocketFile(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
    }
    ~SocketFile() { ::close(fd); }
};

struct Export {
    const char* name;
    CommandResult (*run)(const std::string& path);
    std::string refusal;  // for a target that is no regular file (the path follows where it ends in a space)
    std::string to_null;  // the answer written to /dev/null
};

const Export EXPORTS[] = {
    {"export_records_csv", [](const std::string& p) { return handlers::export_records_csv(std::nullopt, p); },
     "Failed to create file: not a regular file", "2"},
    {"export_records_xlsx", [](const std::string& p) { return handlers::export_records_xlsx(std::nullopt, p); },
     "Failed to save Excel file: not a regular file", "2"},
    {"export_record_pdf", [](const std::string& p) { return handlers::export_record_pdf(1, p); },
     "Failed to save PDF: Could not create file ", "null"},
};

}  // namespace

TEST(ExportTargets, PipesSocketsFoldersAndOtherDevicesAreRefusedWithoutHoldingTheStore) {
    velnor::testing::TempStore store;
    velnor::testing::insert(velnor::testing::sample_record(1));
    velnor::testing::insert(velnor::testing::sample_record(2));
    TempDir dir;
    const std::string fifo = (dir / "pipe.csv").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = (dir / "link.csv").string();
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
    SocketFile socket((dir / "socket.csv").string());
    const std::string folder = (dir / "folder").string();
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

    for (const std::string& path : {fifo, link, (dir / "socket.csv").string(), folder,
                                    std::string("/dev/zero")}) {
        for (const auto& e : EXPORTS) {
            SCOPED_TRACE(std::string(e.name) + " " + path);
            auto answer = std::async(std::launch::async, [&] { return e.run(path); });
            if (answer.wait_for(GUARD) != std::future_status::ready) {
                // Let a writer that opened the pipe go before failing.
                int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
                answer.wait();
                ::close(reader);
                FAIL() << "the export waited on its target";
            }
            CommandResult r = answer.get();
            ASSERT_FALSE(r.ok());
            std::string expected = e.refusal.ends_with(' ') ? e.refusal + path : e.refusal;
            EXPECT_EQ(r.error_text(), expected);
            // The store is free for the next command.
            auto count = handlers::get_record_count();
            EXPECT_EQ(count.json(), "2");
        }
    }
    // The devices an export may write go on being written.
    for (const auto& e : EXPORTS) {
        SCOPED_TRACE(e.name);
        CommandResult r = e.run("/dev/null");
        ASSERT_TRUE(r.ok()) << r.error_text();
        EXPECT_EQ(r.json(), e.to_null);
    }
    // Nothing was left in the folder of the refused targets.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 4u);
}

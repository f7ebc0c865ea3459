/*
 * Exercises a message channel and a folder notifier built on it. The watch helper creates a
 * Notifier whose handler forwards every NotifyItem into a Channel, so the test thread reads events
 * from the Receiver while the notifier delivers them from its own thread. Most tests write files
 * and then one last file, and compare the ordered creation paths that created_until collects up to
 * that last file's event. Other tests check the text forms of watch errors, overflow of the
 * kernel's event queue, and that destroying the notifier releases its handler, which closes the
 * channel.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>

#include "support/store_fixtures.hpp"
#include "watcher/channel.hpp"
#include "watcher/notifier.hpp"

namespace fs = std::filesystem;
using velnor::testing::TempDir;
using velnor::watcher::Channel;
using velnor::watcher::EventKind;
using velnor::watcher::FileEvent;
using velnor::watcher::Notifier;
using velnor::watcher::NotifyError;
using velnor::watcher::NotifyItem;

namespace {

using Items = Channel<NotifyItem>;

// The temporary stream is destroyed at the end of the statement, so the file is written and closed
// before the call returns. An empty bytes string still creates the file, or truncates an existing
// one.
void write_file(const fs::path& p, const std::string& bytes = "x") { std::ofstream(p, std::ios::binary) << bytes; }

// Pairs the notifier with the receiving end of its channel. The destruction test resets only the
// notifier and then keeps reading from the receiver.
struct Watched {
    std::unique_ptr<Notifier> notifier;
    std::optional<Items::Receiver> items;
};

Watched watch(const fs::path& folder, bool recursive) {
    auto [tx, rx] = Items::make();
    // The sender is moved into the handler, so the notifier owns the channel's only sender, and
    // the channel can close only once the handler is released.
    auto created = Notifier::create([tx = std::move(tx)](NotifyItem item) { tx.send(std::move(item)); });
    // std::get throws if create returned an error instead of a notifier, which aborts the test.
    auto notifier = std::move(std::get<std::unique_ptr<Notifier>>(created));
    auto error = notifier->watch(folder, recursive);
    // The streamed debug text is evaluated only when the expectation fails, that is, only when
    // error holds a value.
    EXPECT_FALSE(error) << error->debug();
    Watched w{std::move(notifier), std::nullopt};
    w.items.emplace(std::move(rx));
    return w;
}

// The creation paths reported until one of them is `sentinel` (which ends the list), in order.
std::vector<fs::path> created_until(Items::Receiver& rx, const fs::path& sentinel) {
    std::vector<fs::path> created;
    // One deadline bounds the whole wait. If ten seconds pass without the sentinel's event, the
    // loop ends and the test fails.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Short polls keep the deadline checked even when nothing arrives. Timeouts and a closed
        // channel just go round the loop again.
        auto r = rx.recv_timeout(std::chrono::milliseconds(50));
        if (r.status != Items::Status::Item) continue;
        // Errors and other kinds of file event are skipped, so only Create paths are collected.
        auto* ev = std::get_if<FileEvent>(&*r.item);
        if (!ev || ev->kind != EventKind::Create) continue;
        // One event can carry several paths. Each is recorded in order, and any paths after the
        // sentinel in the same event are dropped.
        for (const auto& p : ev->paths) {
            created.push_back(p);
            if (p == sentinel) return created;
        }
    }
    // The partial list is still returned, so the caller's comparison shows what did arrive.
    ADD_FAILURE() << "no event for " << sentinel;
    return created;
}

}  // namespace

// Traced: the copied sender sends 1 and is destroyed, but tx still lives, so once 1 is read the
// channel reports Empty, not Closed. When the last sender is moved out and destroyed, the queued 2
// is still delivered, and only after that does the channel report Closed. A sender whose receiver
// is gone gets false from send.
TEST(Channel, ClosesWhenEverySenderIsGoneAndTheQueueIsDrained) {
    auto [tx, rx] = Channel<int>::make();
    EXPECT_EQ(rx.try_recv().status, Channel<int>::Status::Empty);
    {
        auto copy = tx;
        EXPECT_TRUE(copy.send(1));
    }
    EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1)).item, 1);
    EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1)).status, Channel<int>::Status::Empty);
    tx.send(2);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().item, 2);
    EXPECT_EQ(rx.try_recv().status, Channel<int>::Status::Closed);

    auto [tx2, rx2] = Channel<int>::make();
    { auto dropped = std::move(rx2); }
    EXPECT_FALSE(tx2.send(3));
}

TEST(Notifier, FileCountsAsCreatedWhenClosedAfterWritingOrMovedIn) {
    TempDir outside, dir;
    auto w = watch(dir.path(), false);

    write_file(dir / "a.pdf");
    write_file(dir / "b.pdf.tmp");
    fs::rename(dir / "b.pdf.tmp", dir / "b.pdf");
    write_file(outside / "c.pdf");
    fs::rename(outside / "c.pdf", dir / "c.pdf");
    fs::create_directory(dir / "folder.pdf");
    fs::create_directory(dir / "sub");
    write_file(dir / "sub" / "ignored.pdf");
    write_file(dir / "sentinel");

    // Several cases count as created: a file written in place, a temporary file and its renamed
    // target, and a file moved in from outside. New folders are not reported, and neither is the
    // file inside sub, because the watch is not recursive.
    auto created = created_until(*w.items, dir / "sentinel");
    EXPECT_EQ(created, (std::vector<fs::path>{dir / "a.pdf", dir / "b.pdf.tmp", dir / "b.pdf", dir / "c.pdf",
                                              dir / "sentinel"}));
}

TEST(Notifier, RecursiveWatchFollowsNewFoldersAsTheyAppear) {
    TempDir outside, dir;
    fs::create_directory(dir / "old");
    // The folder old exists before the watch starts, while new and deeper are created afterwards
    // and must be picked up as they appear.
    auto w = watch(dir.path(), true);

    write_file(dir / "old" / "a.pdf");
    fs::create_directories(dir / "new" / "deeper");
    // b.pdf is written immediately after new/deeper is created, and it is still expected in the
    // list.
    write_file(dir / "new" / "deeper" / "b.pdf");
    // A folder with files moved in from outside: its files are reported from its listing.
    fs::create_directory(outside / "moved");
    write_file(outside / "moved" / "c.pdf");
    fs::rename(outside / "moved", dir / "moved");
    EXPECT_EQ(created_until(*w.items, dir / "moved" / "c.pdf"),
              (std::vector<fs::path>{dir / "old" / "a.pdf", dir / "new" / "deeper" / "b.pdf", dir / "moved" / "c.pdf"}));

    // A folder moved within the tree brings nothing new, and stays watched under its new name, even for
    // what is written into it before the move has been seen.
    fs::rename(dir / "moved", dir / "renamed");
    write_file(dir / "renamed" / "d.pdf");
    write_file(dir / "sentinel");
    // Only d.pdf and the sentinel are expected. The rename itself produces no Create for c.pdf
    // under its new name.
    EXPECT_EQ(created_until(*w.items, dir / "sentinel"),
              (std::vector<fs::path>{dir / "renamed" / "d.pdf", dir / "sentinel"}));
}

TEST(Notifier, LinkLoopIsWatchedOnce) {
    TempDir dir;
    fs::create_directory(dir / "sub");
    // sub/up links back to the watched root, so a recursive walk could reach sub a second time
    // through it.
    fs::create_directory_symlink(dir.path(), dir / "sub" / "up");
    auto w = watch(dir.path(), true);
    write_file(dir / "sub" / "a.pdf");
    // Only the direct path is expected up to a.pdf's own event; no path through sub/up comes
    // before it.
    EXPECT_EQ(created_until(*w.items, dir / "sub" / "a.pdf"), (std::vector<fs::path>{dir / "sub" / "a.pdf"}));
}

TEST(Notifier, WatchFailuresHaveTextAndDebugForms) {
    TempDir dir;
    write_file(dir / "file");
    // The handler ignores everything. Only the errors that watch returns are examined here,
    // through a reference into the variant.
    auto created = Notifier::create([](NotifyItem) {});
    auto& notifier = std::get<std::unique_ptr<Notifier>>(created);

    // A missing path yields PathNotFound, and its debug form lists the path.
    auto missing = notifier->watch(dir / "missing", false);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->to_string(), "No path was found.");
    EXPECT_EQ(missing->debug(), "Error { kind: PathNotFound, paths: [\"" + (dir / "missing").string() + "\"] }");

    // A regular file watched recursively yields an Io error, and both its text and its debug form
    // carry the operating system's code 20.
    auto file = notifier->watch(dir / "file", true);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->to_string(), "Not a directory (os error 20)");
    EXPECT_EQ(file->debug(), "Error { kind: Io(Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }), "
                             "paths: [\"" + (dir / "file").string() + "\"] }");
}

TEST(Notifier, QueueOverflowIsReportedAsAnError) {
    TempDir dir;
    // held tells the test that the handler has blocked on the first item, and release lets the
    // handler continue.
    std::latch held(1), release(1);
    auto [tx, rx] = Items::make();
    // first is captured by reference and is touched only from the handler's thread.
    bool first = true;
    auto created = Notifier::create([&, tx = std::move(tx)](NotifyItem item) {
        if (first) {
            first = false;
            held.count_down();
            release.wait();  // the kernel queue fills while the thread is held here
        }
        tx.send(std::move(item));
    });
    auto& notifier = std::get<std::unique_ptr<Notifier>>(created);
    // This uses ASSERT because every later step depends on a working watch.
    ASSERT_FALSE(notifier->watch(dir.path(), false));

    write_file(dir / "first");
    // Waiting here makes sure the handler is blocked before the flood of writes begins.
    held.wait();
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    int limit = 16384;
    limit_file >> limit;
    // For a limit of 16384, this writes 8257 empty files. At two or more events per file, that is
    // at least 16514 events, which is past the queue limit.
    for (int i = 0; i <= limit / 2 + 64; ++i) write_file(dir / std::to_string(i), "");
    // The handler is released only after all the writes, so the queue fills while no events are
    // being read.
    release.count_down();

    bool overflow = false;
    // The loop stops at the overflow error or after 100 empty polls of 100 ms each. The ordinary
    // events that arrive before the overflow are read and dropped.
    for (int idle = 0; idle < 100 && !overflow;) {
        auto r = rx.recv_timeout(std::chrono::milliseconds(100));
        if (r.status != Items::Status::Item) {
            ++idle;
            continue;
        }
        if (auto* e = std::get_if<NotifyError>(&*r.item)) {
            overflow = e->kind == NotifyError::Kind::QueueOverflow;
            EXPECT_EQ(e->debug(), "Error { kind: QueueOverflow, paths: [] }");
        }
    }
    EXPECT_TRUE(overflow);
}

TEST(Notifier, DestructionEndsDeliveryAndReleasesTheHandler) {
    TempDir dir;
    // The watch is recursive and one file is written, so events may still be pending when the
    // notifier is destroyed.
    auto w = watch(dir.path(), true);
    write_file(dir / "a");
    w.notifier.reset();
    // The handler held the only sender: once it is released, the channel drains and closes.
    for (;;) {
        auto r = w.items->recv_timeout(std::chrono::seconds(10));
        // Empty means ten seconds passed without the channel closing, which fails the test.
        ASSERT_NE(r.status, Items::Status::Empty);
        if (r.status == Items::Status::Closed) break;
    }
}

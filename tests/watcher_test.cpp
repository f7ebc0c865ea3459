#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "commands/handlers.hpp"
#include "commands/watcher.hpp"
#include "database/connection.hpp"
#include "database/settings.hpp"
#include "framework/app.hpp"
#include "framework/app_handle.hpp"
#include "framework/host_http.hpp"
#include "framework/registry.hpp"
#include "pdf_worker/pdf_worker.hpp"
#include "support/import_fixtures.hpp"
#include "support/pdf_fixtures.hpp"
#include "support/store_fixtures.hpp"
#include "util/file_stamp.hpp"
#include "watcher/folder_watcher.hpp"
#include "watcher/unreadable_files.hpp"
#include "watcher/watcher_state.hpp"

namespace fs = std::filesystem;
namespace handlers = velnor::commands::handlers;
namespace w = velnor::watcher;
using velnor::testing::TempDir;
using velnor::testing::TempStore;
using w::AutoScanResult;

namespace {

// Short waits: the tests stay quick whatever the machine.
constexpr w::WatchTimings FAST{std::chrono::milliseconds(10), std::chrono::milliseconds(0)};

// Records every emitted event.
class RecordingApp : public velnor::framework::AppHandle {
public:
    void emit(std::string_view event, std::string payload) override {
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(std::string(event), std::move(payload));
        }
        changed_.notify_all();
    }

    // Every event up to and including the first whose payload contains `marker`.
    std::vector<std::pair<std::string, std::string>> until(const std::string& marker) {
        std::unique_lock lock(mutex_);
        std::size_t seen = 0;
        for (;;) {
            for (; seen < events_.size(); ++seen) {
                if (events_[seen].second.find(marker) != std::string::npos) {
                    std::vector<std::pair<std::string, std::string>> out(events_.begin(), events_.begin() + seen + 1);
                    events_.erase(events_.begin(), events_.begin() + seen + 1);
                    return out;
                }
            }
            if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() > seen; })) {
                ADD_FAILURE() << "no event mentioning " << marker;
                return {};
            }
        }
    }

    // The next event not yet taken; none when none comes within the guard.
    std::optional<std::pair<std::string, std::string>> next() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !events_.empty(); })) return std::nullopt;
        auto event = std::move(events_.front());
        events_.erase(events_.begin());
        return event;
    }

    // The number of events not yet taken by `until`.
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> events_;
};

std::string report(const fs::path& p, int n) {
    velnor::fixtures::write_numbered_report_pdf(p.string(), n);
    return p.string();
}

std::string imported(const std::string& path, std::int64_t id) {
    return w::to_json(AutoScanResult{path, true, "Successfully imported: JANE DOE (2024-03-14)", id, false});
}
std::string duplicate(const std::string& path) {
    return w::to_json(AutoScanResult{path, false, "Duplicate record: DOE JANE on 2024-03-14", std::nullopt, true});
}

// The payloads of events up to the one for `path`, each checked to be "auto-scan-result".
std::vector<std::string> payloads_until(RecordingApp& app, const std::string& path) {
    std::vector<std::string> out;
    for (auto& [name, payload] : app.until("\"path\":\"" + path + "\"")) {
        EXPECT_EQ(name, "auto-scan-result");
        out.push_back(payload);
    }
    return out;
}

// The result payload of each of `paths`, in whatever order they come. A watch reports a file once its writer has
// let go of it (its last close), which any process holding a copy of the writer's descriptors can put off (one
// being started, say), so files written one after another need not be reported in that order. Every event taken
// must be the result of one of `paths`, each once.
std::map<std::string, std::string> results_for(RecordingApp& app, const std::set<std::string>& paths) {
    std::map<std::string, std::string> out;
    while (out.size() < paths.size()) {
        auto event = app.next();
        if (!event) {
            ADD_FAILURE() << "no event after " << out.size() << " of " << paths.size() << " results";
            break;
        }
        EXPECT_EQ(event->first, "auto-scan-result");
        const std::string path = nlohmann::json::parse(event->second).value("path", "");
        EXPECT_TRUE(paths.contains(path)) << "a result for " << path;
        EXPECT_TRUE(out.emplace(path, std::move(event->second)).second) << "a second result for " << path;
    }
    return out;
}

// The ids of this process's threads.
std::set<std::string> thread_ids() {
    std::set<std::string> out;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) out.insert(task.path().filename().string());
    return out;
}

// Whether every thread of `ids` has ended. A joined thread leaves the kernel's list a moment after its join
// returns, and no event tells when: it is looked for again, for at most ten seconds (well within the settle
// time of the watch below, after which a thread left behind would end by itself).
bool all_ended(const std::set<std::string>& ids) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto now = thread_ids();
        if (std::none_of(ids.begin(), ids.end(), [&](const std::string& id) { return now.contains(id); })) return true;
        if (std::chrono::steady_clock::now() > guard) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

// ---- import of one file, scan

TEST(ProcessPdfFile, EveryOutcomeIsAResultWithItsOwnText) {
    TempStore store;
    TempDir dir;
    auto good = report(dir / "good.pdf", 1);
    auto damaged = (dir / "damaged.pdf").string();
    velnor::fixtures::write_damaged_pdf(damaged);
    auto letter = (dir / "letter.pdf").string();
    velnor::fixtures::write_letter_pdf(letter);

    EXPECT_EQ(w::to_json(w::process_pdf_file(good)), imported(good, 1));
    EXPECT_EQ(w::to_json(w::process_pdf_file(good)), duplicate(good));

    auto failed = w::process_pdf_file(damaged);
    EXPECT_EQ(failed.message.rfind("Failed to extract PDF text: PDF extraction failed: ", 0), 0u) << failed.message;
    EXPECT_FALSE(failed.success || failed.is_duplicate || failed.record_id);

    auto unparsed = w::process_pdf_file(letter);
    EXPECT_EQ(unparsed.message.rfind("Failed to parse PDF data: PDF validation failed: ", 0), 0u) << unparsed.message;

    velnor::database::connection::reset_for_testing();
    EXPECT_EQ(w::process_pdf_file(report(dir / "other.pdf", 2)),
              (AutoScanResult{(dir / "other.pdf").string(), false, "Database error: Database error: Query is not read-only",
                              std::nullopt, false}));
}

TEST(CollectPdfFiles, FiltersByExtensionAndRecursesAtTheFoldersPlace) {
    TempDir dir, outside;
    for (auto name : {"a.pdf", "B.PDF", "c.Pdf", "d.txt", "e.pdf.tmp", "noext", ".pdf"})
        std::ofstream(dir / name) << "x";
    fs::create_directory(dir / "sub");
    std::ofstream(dir / "sub" / "inner.pdf") << "x";
    fs::create_directory(dir / "folder.pdf");
    std::ofstream(dir / "folder.pdf" / "deep.pdf") << "x";
    fs::create_directory_symlink(dir.path(), dir / "sub" / "loop");  // leads back up: not entered again
    std::ofstream(outside / "linked.pdf") << "x";
    fs::create_directory_symlink(outside.path(), dir / "link");      // elsewhere: followed
    fs::create_symlink(dir / "gone.pdf", dir / "dangling.pdf");

    // Expected order: the platform's listing, sub-folders' files at the sub-folder's place.
    std::vector<fs::path> flat, deep;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        auto name = entry.path().filename().string();
        if (name == "a.pdf" || name == "B.PDF" || name == "c.Pdf") {
            flat.push_back(entry.path());
            deep.push_back(entry.path());
        } else if (name == "sub") {
            deep.push_back(dir / "sub" / "inner.pdf");
        } else if (name == "folder.pdf") {
            deep.push_back(dir / "folder.pdf" / "deep.pdf");
        } else if (name == "link") {
            deep.push_back(dir / "link" / "linked.pdf");
        }
    }
    auto shallow = w::collect_pdf_files(dir.path(), false);
    ASSERT_TRUE(shallow.has_value()) << shallow.error();
    EXPECT_EQ(*shallow, flat);
    auto recursive = w::collect_pdf_files(dir.path(), true);
    ASSERT_TRUE(recursive.has_value()) << recursive.error();
    EXPECT_EQ(*recursive, deep);

    std::ofstream(dir / "file") << "x";
    auto unreadable = w::collect_pdf_files(dir / "file" / "below", true);
    EXPECT_EQ(unreadable.error(), "Failed to read directory: Not a directory (os error 20)");
}

TEST(ScanFolder, ImportsEveryPdfAndASecondScanFindsDuplicates) {
    TempStore store;
    TempDir dir;
    EXPECT_EQ(handlers::scan_folder_now(dir.path().string(), true).json(), "[]");

    auto a = report(dir / "a.pdf", 1);
    fs::create_directory(dir / "sub");
    auto b = report(dir / "sub" / "b.pdf", 2);
    velnor::fixtures::write_damaged_pdf((dir / "c.pdf").string());

    auto first = w::scan_folder(dir.path().string(), false);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(first->size(), 2u);  // a.pdf and c.pdf, in listing order
    auto second = w::scan_folder(dir.path().string() + "/", true);
    ASSERT_TRUE(second.has_value()) << second.error();
    ASSERT_EQ(second->size(), 3u);
    for (const auto& r : *second) {
        if (r.path == a) {
            EXPECT_EQ(w::to_json(r), duplicate(a));
        } else if (r.path == b) {
            EXPECT_TRUE(r.success) << r.message;
        } else {
            EXPECT_EQ(r.path, (dir / "c.pdf").string());
            auto before = (*first)[(*first)[0].path == a ? 1 : 0];
            EXPECT_EQ(r, before);  // the same failure as before
        }
    }
}

TEST(ScanFolder, BadFolderTexts) {
    TempDir dir;
    std::ofstream(dir / "file") << "x";
    auto missing = (dir / "missing").string();
    EXPECT_EQ(handlers::scan_folder_now(missing, false).error_text(), "Path does not exist: " + missing);
    auto file = (dir / "file").string();
    EXPECT_EQ(handlers::scan_folder_now(file, true).error_text(), "Path is not a directory: " + file);
}

// ---- the watcher thread's loop

TEST(ProcessEvents, OnlyCreationsOfPdfNamesAreImportedAndEachEmitsOnce) {
    TempStore store;
    TempDir dir;
    RecordingApp app;
    auto [events_tx, events_rx] = w::EventChannel::make();
    auto [stop_tx, stop_rx] = w::StopChannel::make();
    auto pdf = report(dir / "a.PDF", 1);
    auto sentinel = report(dir / "z.pdf", 2);

    events_tx.send(w::FileEvent{w::EventKind::Modify, {pdf}});
    events_tx.send(w::FileEvent{w::EventKind::Rename, {pdf}});
    events_tx.send(w::FileEvent{w::EventKind::Remove, {pdf}});
    events_tx.send(w::FileEvent{w::EventKind::Other, {pdf}});
    events_tx.send(w::FileEvent{w::EventKind::Create, {dir / "b.txt", dir / "c.pdf.tmp", dir / "noext", pdf}});
    events_tx.send(w::FileEvent{w::EventKind::Create, {pdf, dir / "missing.pdf", sentinel}});

    testing::internal::CaptureStderr();
    std::thread thread([&, rx = std::move(events_rx), srx = std::move(stop_rx)]() mutable {
        w::process_events(std::move(rx), std::move(srx), w::import_and_emit(app), FAST);
    });
    auto payloads = payloads_until(app, sentinel);
    ASSERT_EQ(payloads.size(), 4u);
    EXPECT_EQ(payloads[0], imported(pdf, 1));
    EXPECT_EQ(payloads[1], duplicate(pdf));
    EXPECT_NE(payloads[2].find("\"message\":\"Failed to extract PDF text: PDF extraction failed: "), std::string::npos);
    EXPECT_EQ(payloads[3], imported(sentinel, 2));

    // A notifier error is one line on standard error; then the stop message ends the loop.
    w::NotifyError overflow;
    overflow.kind = w::NotifyError::Kind::QueueOverflow;
    events_tx.send(overflow);
    events_tx.send(w::FileEvent{w::EventKind::Create, {sentinel}});  // handled after the error
    EXPECT_EQ(payloads_until(app, sentinel), (std::vector<std::string>{duplicate(sentinel)}));
    stop_tx.send(w::StopMessage{});
    thread.join();
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Watch error: Error { kind: QueueOverflow, paths: [] }\n"), std::string::npos) << err;
}

// With no stop message sent, the loop returns once no event can come, closed before it starts or while it waits,
// and hands on no file.
TEST(ProcessEvents, ClosedEventChannelEndsTheLoop) {
    for (const bool before_start : {true, false}) {
        SCOPED_TRACE(before_start ? "closed before the loop starts" : "closed while the loop waits");
        auto [events_tx, events_rx] = w::EventChannel::make();
        auto [stop_tx, stop_rx] = w::StopChannel::make();
        std::optional<w::EventChannel::Sender> sender(std::move(events_tx));
        if (before_start) sender.reset();
        std::atomic<int> handed{0};
        std::promise<void> returned;
        auto ended = returned.get_future();
        std::thread loop([&, rx = std::move(events_rx), srx = std::move(stop_rx)]() mutable {
            w::process_events(std::move(rx), std::move(srx), [&](const fs::path&) { ++handed; }, FAST);
            returned.set_value();
        });
        sender.reset();
        const bool ends = ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;  // only against a hang
        EXPECT_TRUE(ends);
        if (!ends) stop_tx.send(w::StopMessage{});  // so that the failure is told rather than waited on
        loop.join();
        EXPECT_EQ(handed, 0);
    }
}

// ---- the watch

TEST(FolderWatch, StatusStartStopAndBadFolders) {
    TempDir dir, other;
    RecordingApp app;
    w::WatcherState state(FAST);
    const std::string idle = R"({"is_running":false,"path":null,"recursive":false})";
    EXPECT_EQ(handlers::get_watch_status(state).json(), idle);
    EXPECT_TRUE(handlers::stop_folder_watch(state).ok());
    EXPECT_EQ(handlers::get_watch_status(state).json(), idle);

    auto path = dir.path().string();
    ASSERT_EQ(handlers::start_folder_watch(app, state, path, true).json(), "null");
    EXPECT_EQ(handlers::get_watch_status(state).json(), R"({"is_running":true,"path":")" + path + R"(","recursive":true})");

    // A restart watches the new folder with the new flag.
    auto other_path = other.path().string() + "/";
    ASSERT_TRUE(handlers::start_folder_watch(app, state, other_path, false).ok());
    EXPECT_EQ(handlers::get_watch_status(state).json(),
              R"({"is_running":true,"path":")" + other_path + R"(","recursive":false})");

    // A failed start leaves no watch behind.
    auto missing = (dir / "missing").string();
    EXPECT_EQ(handlers::start_folder_watch(app, state, missing, true).error_text(), "Path does not exist: " + missing);
    EXPECT_EQ(handlers::get_watch_status(state).json(), idle);
    std::ofstream(dir / "file") << "x";
    auto file = (dir / "file").string();
    EXPECT_EQ(handlers::start_folder_watch(app, state, file, false).error_text(), "Path is not a directory: " + file);

    ASSERT_TRUE(handlers::start_folder_watch(app, state, path, false).ok());
    EXPECT_EQ(handlers::stop_folder_watch(state).json(), "null");
    EXPECT_EQ(handlers::get_watch_status(state).json(), idle);

    state.poisoned = true;
    for (auto r : {handlers::get_watch_status(state), handlers::stop_folder_watch(state),
                   handlers::start_folder_watch(app, state, path, true)})
        EXPECT_EQ(r.error_text(), "poisoned lock: another task failed inside");
}

TEST(FolderWatch, ImportsWhatUsersMeanByAPdfAppearing) {
    TempStore store;
    TempDir dir, staging;
    RecordingApp app;
    w::WatcherState state(FAST);
    ASSERT_TRUE(handlers::start_folder_watch(app, state, dir.path().string(), false).ok());

    // Written in place; in capitals; saved under a temporary name, then renamed.
    fs::copy_file(report(staging / "1.pdf", 1), dir / "a.pdf");
    fs::copy_file(report(staging / "2.pdf", 2), dir / "B.PDF");
    fs::copy_file(report(staging / "3.pdf", 3), dir / "c.pdf.tmp");
    fs::rename(dir / "c.pdf.tmp", dir / "c.pdf");
    // Never imported: a folder named like a PDF, a sub-folder of a flat watch, a temporary name.
    fs::create_directory(dir / "x.pdf");
    fs::create_directory(dir / "sub");
    fs::copy_file(staging / "1.pdf", dir / "sub" / "s.pdf");
    fs::copy_file(staging / "1.pdf", dir / "d.pdf.tmp");

    const std::string a = (dir / "a.pdf").string(), b = (dir / "B.PDF").string(), c = (dir / "c.pdf").string();
    auto results = results_for(app, {a, b, c});
    std::set<std::int64_t> ids;
    for (const auto& path : {a, b, c}) {
        const std::int64_t id = nlohmann::json::parse(results[path]).value("record_id", std::int64_t{0});
        EXPECT_EQ(results[path], imported(path, id));
        ids.insert(id);
    }
    EXPECT_EQ(ids, (std::set<std::int64_t>{1, 2, 3}));
    // The same report again under another name: a duplicate.
    fs::copy_file(staging / "1.pdf", dir / "again.pdf");
    const std::string again = (dir / "again.pdf").string();
    EXPECT_EQ(results_for(app, {again})[again], duplicate(again));

    // A damaged file is a failure result.
    velnor::fixtures::write_damaged_pdf((staging / "bad.pdf").string());
    fs::copy_file(staging / "bad.pdf", dir / "bad.pdf");
    const std::string bad = (dir / "bad.pdf").string();
    const std::string failure = results_for(app, {bad})[bad];
    EXPECT_NE(failure.find(R"("success":false,"message":"Failed to extract PDF text: )"), std::string::npos);
    EXPECT_NE(failure.find(R"("record_id":null,"is_duplicate":false})"), std::string::npos);

    // After a restart on another folder, the old one is no longer watched.
    TempDir next;
    ASSERT_TRUE(handlers::start_folder_watch(app, state, next.path().string(), true).ok());
    fs::copy_file(report(staging / "4.pdf", 4), dir / "late.pdf");
    fs::create_directories(next / "new" / "deeper");
    fs::copy_file(staging / "4.pdf", next / "new" / "deeper" / "n.pdf");
    EXPECT_EQ(payloads_until(app, (next / "new" / "deeper" / "n.pdf").string()),
              (std::vector<std::string>{imported((next / "new" / "deeper" / "n.pdf").string(), 4)}));

    // After a stop, nothing more is imported.
    ASSERT_TRUE(handlers::stop_folder_watch(state).ok());
    fs::copy_file(report(staging / "5.pdf", 5), next / "after-stop.pdf");
    auto sentinel = report(staging / "6.pdf", 6);
    ASSERT_TRUE(handlers::start_folder_watch(app, state, staging.path().string(), false).ok());
    fs::copy_file(sentinel, staging / "sentinel.pdf");
    EXPECT_EQ(payloads_until(app, (staging / "sentinel.pdf").string()),
              (std::vector<std::string>{imported((staging / "sentinel.pdf").string(), 5)}));
}

TEST(FolderWatch, AnExplodingFileIsAFailureAndIsNotReadAgainUnchanged) {
    namespace reader = velnor::pdf_worker;
    struct LowLimits {
        reader::Limits saved = reader::testing::limits();
        LowLimits() { reader::testing::set_limits({1ull << 30, std::chrono::seconds(6), std::chrono::seconds(6)}); }
        ~LowLimits() { reader::testing::set_limits(saved); }
    } low;
    TempStore store;
    TempDir dir, staging;
    RecordingApp app;
    w::WatcherState state(FAST);
    ASSERT_TRUE(handlers::start_folder_watch(app, state, dir.path().string(), false).ok());

    velnor::fixtures::write_nested_save_pdf((staging / "nested.pdf").string(), 2'000'000);
    fs::rename(staging / "nested.pdf", dir / "nested.pdf");
    fs::rename(report(staging / "a.pdf", 1), dir / "a.pdf");
    const std::string nested = (dir / "nested.pdf").string(), a = (dir / "a.pdf").string();
    const std::string failed = w::to_json(AutoScanResult{
        nested, false,
        "Failed to extract PDF text: PDF extraction failed: the document needs more memory or time than allowed",
        std::nullopt, false});
    EXPECT_EQ(payloads_until(app, a), (std::vector<std::string>{failed, imported(a, 1)}));

    // A scan (as at the next start) lists it with the same failure without reading it.
    ASSERT_TRUE(handlers::stop_folder_watch(state).ok());
    const int reads = reader::testing::calls_made();
    EXPECT_NE(handlers::scan_folder_now(dir.path().string(), false).json().find(failed), std::string::npos);
    EXPECT_EQ(reader::testing::calls_made() - reads, 1);  // a.pdf only
}

// The memory of unreadable files keeps no file that is gone: a scan or a watch of a folder forgets those of it
// (and below it), a start forgets all; and it holds at most its bound, the latest found.
TEST(FolderScan, TheMemoryOfUnreadableFilesForgetsFilesThatAreGoneAndStaysBounded) {
    namespace unreadable = w::unreadable_files;
    TempStore store;
    TempDir scanned, watched, elsewhere;
    fs::create_directories(scanned / "below");
    const std::string kept = report(scanned / "kept.pdf", 1);
    const auto stamp = *velnor::util::file_stamp(kept);
    auto remembered = [](const std::string& path) { return unreadable::known(path, std::nullopt) != unreadable::Known::No; };
    const std::string gone = (scanned / "gone.pdf").string(), deeper = (scanned / "below" / "gone.pdf").string(),
                      gone_watched = (watched / "gone.pdf").string(), gone_elsewhere = (elsewhere / "gone.pdf").string();
    for (const auto& path : {kept, gone, deeper, gone_watched, gone_elsewhere}) unreadable::remember(path, stamp);

    (void)handlers::scan_folder_now(scanned.path().string(), false);
    EXPECT_TRUE(remembered(kept));
    EXPECT_FALSE(remembered(gone));
    EXPECT_FALSE(remembered(deeper));
    EXPECT_TRUE(remembered(gone_watched));

    RecordingApp app;
    w::WatcherState state(FAST);
    ASSERT_TRUE(handlers::start_folder_watch(app, state, watched.path().string(), false).ok());
    ASSERT_TRUE(handlers::stop_folder_watch(state).ok());
    EXPECT_FALSE(remembered(gone_watched));
    EXPECT_TRUE(remembered(gone_elsewhere));
    unreadable::forget_missing();  // as at start
    EXPECT_FALSE(remembered(gone_elsewhere));
    EXPECT_EQ(unreadable::known(kept, stamp), unreadable::Known::Unchanged);

    // The bound: the files found first are forgotten first.
    std::vector<std::string> many;
    for (std::size_t i = 0; i < unreadable::MAX_REMEMBERED + 3; ++i) many.push_back((elsewhere / std::to_string(i)).string());
    for (const auto& path : many) unreadable::remember(path, stamp);
    for (std::size_t i = 0; i < many.size(); ++i) EXPECT_EQ(remembered(many[i]), i >= 3) << i;  // after `kept`
    EXPECT_FALSE(remembered(kept));
}

TEST(FolderScan, AFileRememberedBeyondTheLimitsIsReadAgainOnceItIsAnotherFile) {
    namespace reader = velnor::pdf_worker;
    namespace unreadable = w::unreadable_files;
    using nlohmann::json;
    TempStore store;
    TempDir dir, staging;
    const std::string beyond =
        "Failed to extract PDF text: PDF extraction failed: the document needs more memory or time than allowed";
    auto scan = [](const fs::path& folder) {
        json results = json::parse(handlers::scan_folder_now(folder.string(), false).json());
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? json() : results[0];
    };
    auto known = [](const std::string& path) { return unreadable::known(path, velnor::util::file_stamp(path)); };
    // A good report remembered as a scan that found it beyond the limits leaves it (the scans of exploding files
    // above show that they do), so that what is read again can be told by its import.
    auto found_beyond = [&](const std::string& path) {
        unreadable::remember(path, *velnor::util::file_stamp(path));
        EXPECT_EQ(known(path), unreadable::Known::Unchanged);
    };
    struct Case {
        std::string name;
        std::function<void(const std::string& path)> make;
        bool read;
    };
    const std::vector<Case> cases = {
        {"unchanged", found_beyond, false},
        {"a copy renamed over it with its size and modification time",
         [&](const std::string& path) {
             found_beyond(path);
             const auto stamp = velnor::util::file_stamp(path);
             const fs::path copy = staging / "copy.pdf";
             fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
             const timespec times[2] = {{0, UTIME_OMIT},
                                        {static_cast<time_t>(stamp->mtime_ns / 1'000'000'000),
                                         static_cast<long>(stamp->mtime_ns % 1'000'000'000)}};
             ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
             fs::rename(copy, path);
             ASSERT_EQ(velnor::util::file_stamp(path)->size, stamp->size);
             ASSERT_EQ(velnor::util::file_stamp(path)->mtime_ns, stamp->mtime_ns);
         },
         true},
        {"remembered by an earlier version with its size and modification time only",
         [](const std::string& path) {
             const auto stamp = velnor::util::file_stamp(path);
             const std::string old = std::to_string(stamp->size) + ":" + std::to_string(stamp->mtime_ns);
             ASSERT_TRUE(velnor::database::connection::with_connection([&](velnor::database::Connection& c) {
                 return velnor::database::queries::set_sync_state(c, "unreadable_file:" + path, old);
             }));
         },
         true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / std::to_string(i);
        fs::create_directories(folder);
        const std::string path = report(folder / "r.pdf", static_cast<int>(i) + 1);
        c.make(path);
        const int reads = reader::testing::calls_made();
        const json result = scan(folder);
        EXPECT_EQ(reader::testing::calls_made() - reads, c.read ? 1 : 0);
        if (c.read) {
            EXPECT_EQ(result["success"], true) << result.dump();
            EXPECT_EQ(known(path), unreadable::Known::No);
        } else {
            EXPECT_EQ(result["message"], beyond);
            EXPECT_EQ(known(path), unreadable::Known::Unchanged);
        }
    }
}

// A report whose last close comes late, because a process started meanwhile holds a copy of its writer's
// descriptors, is reported once that process lets go: after a report written later, and once.
TEST(FolderWatch, AReportLetGoOfLateIsReportedOnceWhenItIs) {
    TempStore store;
    TempDir dir, staging;
    RecordingApp app;
    w::WatcherState state(FAST);
    ASSERT_TRUE(handlers::start_folder_watch(app, state, dir.path().string(), false).ok());
    const std::string late = (dir / "late.pdf").string(), next = (dir / "next.pdf").string();
    std::ifstream source(report(staging / "1.pdf", 1), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    const int fd = ::open(late.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {  // holds its copy of the descriptors until told to end
        ::close(held[1]);
        char c;
        (void)::read(held[0], &c, 1);
        ::_exit(0);
    }
    ::close(held[0]);
    ::close(fd);
    fs::copy_file(report(staging / "2.pdf", 2), next);
    EXPECT_EQ(results_for(app, {next})[next], imported(next, 1));
    ::close(held[1]);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    EXPECT_EQ(results_for(app, {late})[late], imported(late, 2));
    ASSERT_TRUE(handlers::stop_folder_watch(state).ok());
    EXPECT_EQ(app.waiting(), 0u);
}

TEST(FolderWatch, RewritesInPlaceAreNoCreationsButLinksAre) {
    TempStore store;
    TempDir dir, staging;
    RecordingApp app;
    w::WatcherState state(FAST);
    fs::copy_file(report(staging / "1.pdf", 1), dir / "old.pdf");  // there before the watch
    ASSERT_TRUE(handlers::start_folder_watch(app, state, dir.path().string(), false).ok());

    // Rewritten in place: a modification, nothing imported.
    std::ofstream(dir / "old.pdf", std::ios::binary | std::ios::trunc) << std::ifstream(report(staging / "2.pdf", 2), std::ios::binary).rdbuf();
    // Links made to finished reports count as created.
    fs::create_hard_link(report(staging / "3.pdf", 3), dir / "hard.pdf");
    fs::create_symlink(report(staging / "4.pdf", 4), dir / "soft.pdf");
    fs::copy_file(report(staging / "5.pdf", 5), dir / "sentinel.pdf");

    EXPECT_EQ(payloads_until(app, (dir / "sentinel.pdf").string()),
              (std::vector<std::string>{imported((dir / "hard.pdf").string(), 1),
                                        imported((dir / "soft.pdf").string(), 2),
                                        imported((dir / "sentinel.pdf").string(), 3)}));
    ASSERT_TRUE(handlers::stop_folder_watch(state).ok());
}

// The state goes while a report waits its settle time: the watch's threads end with it, and the report is not
// imported, then or later.
TEST(FolderWatch, StateDestroyedWhileAWatchRunsEndsCleanly) {
    TempStore store;
    TempDir dir;
    RecordingApp app;
    const auto before = thread_ids();
    std::set<std::string> watching;
    {
        w::WatcherState state(w::WatchTimings{std::chrono::milliseconds(10), std::chrono::seconds(30)});
        ASSERT_TRUE(handlers::start_folder_watch(app, state, dir.path().string(), false).ok());
        for (const auto& id : thread_ids())
            if (!before.contains(id)) watching.insert(id);
        const int settles = w::testing::settles_begun();
        report(dir / "a.pdf", 1);
        ASSERT_TRUE(w::testing::await_settles(settles + 1, std::chrono::seconds(20)));  // waits its settle time
    }
    EXPECT_EQ(watching.size(), 2u);  // the notifier's and the loop's
    EXPECT_TRUE(all_ended(watching));
    EXPECT_EQ(app.waiting(), 0u);
    EXPECT_EQ(handlers::get_record_count().json(), "0");
}

// The whole road in the loopback host: the page starts a watch, a report appears, its result arrives on
// /__events.
TEST(FolderWatch, ResultReachesTheLoopbackHostsEventStream) {
    TempStore store;
    TempDir dir, staging;
    auto context = velnor::framework::generate_context();
    ASSERT_TRUE(context.has_value());
    auto states = std::make_shared<velnor::framework::StateManager>();
    states->manage(std::make_shared<w::WatcherState>(FAST));
    velnor::framework::Application app(std::move(*context), {}, states, [](velnor::framework::AppHandle&) {},
                                       velnor::framework::dispatch_command);
    std::promise<std::string> address;
    auto got = address.get_future();
    auto host = velnor::framework::make_http_host({0, [&](const std::string& a) { address.set_value(a); }});
    std::thread host_thread([&] { host->run(app); });
    ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string url = got.get();
    const int port = std::stoi(url.substr(url.find(':', 7) + 1));
    const std::string token = url.substr(url.find("token=") + 6);

    auto pdf = report(staging / "r.pdf", 1);
    const auto target = dir / "r.pdf";
    std::string received;
    std::thread page;
    httplib::Client sse("127.0.0.1", port);
    sse.set_read_timeout(30, 0);
    sse.Get(("/__events?token=" + token).c_str(), [&](const char* data, std::size_t n) {
        received.append(data, n);
        if (!page.joinable() && received.find(": connected") != std::string::npos) {
            page = std::thread([&] {
                httplib::Client ipc("127.0.0.1", port);
                auto r = ipc.Post("/__ipc/start_folder_watch", {{"X-Velnor-Token", token}},
                                  R"({"path":")" + dir.path().string() + R"(","recursive":false})", "application/json");
                EXPECT_TRUE(r && r->status == 200 && r->body == "null") << (r ? r->body : "no answer");
                fs::copy_file(pdf, target);
            });
        }
        return received.find("\n\n", received.find("event: ") == std::string::npos ? received.size()
                                                                                   : received.find("event: ")) ==
               std::string::npos;
    });
    if (page.joinable()) page.join();
    EXPECT_NE(received.find("event: auto-scan-result\ndata: " + imported(target.string(), 1) + "\n\n"),
              std::string::npos)
        << received;

    host->stop();
    host_thread.join();
    auto& state = *states->get<w::WatcherState>();
    EXPECT_EQ(handlers::stop_folder_watch(state).json(), "null");
    states->manage(std::shared_ptr<w::WatcherState>());  // its threads end while the application still exists
}

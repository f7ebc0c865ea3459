// Documents that explode when read or drawn (a content stream that inflates far, deeply nested graphics
// states, form XObjects drawing each other over many levels), through the commands: each fails its own
// command with the reason, while this process (the core) goes on and normal documents are read and drawn
// meanwhile and after. Readers run with lowered limits here, so that a case ends in seconds.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "pdf_worker/pdf_worker.hpp"
#include "pdf_worker/wire.hpp"
#include "support/child_process.hpp"
#include "support/dispatch_calls.hpp"
#include "support/import_fixtures.hpp"
#include "support/pdf_fixtures.hpp"
#include "support/store_fixtures.hpp"
#include "util/file_stamp.hpp"
#include "watcher/unreadable_files.hpp"

using namespace velnor;
using Json = nlohmann::json;
using velnor::testing::deliver;
using velnor::testing::TempDir;
using velnor::testing::TempStore;
namespace fs = std::filesystem;
namespace worker = velnor::pdf_worker;

namespace {

constexpr auto GUARD = std::chrono::seconds(240);  // only against a hang; never a timing assertion

std::string text_of(std::future<framework::Reply>& answer) { return velnor::testing::text_of(answer, GUARD); }

const std::string READ_FAILED = "error: PDF extraction failed: the document needs more memory or time than allowed";
const std::string DRAW_FAILED = "error: Failed to load PDF: the document needs more memory or time than allowed";
const std::string DRAW_DROPPED = "error: Failed to render page: another view of the document was asked since";

// Limits low enough for each exploding shape to pass them within seconds, high enough for a text report.
class ExplodingDocuments : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = worker::testing::limits();
        worker::testing::set_limits({1ull << 30, std::chrono::seconds(6), std::chrono::seconds(6)});
    }
    void TearDown() override {
        worker::testing::set_capacity(0);
        worker::testing::set_limits(saved_);
    }

    std::string file(const std::string& name) const { return (dir_ / name).string(); }

    struct Shape {
        std::string name;
        void (*write)(const std::string& path);
    };
    static std::vector<Shape> shapes() {
        return {
            {"inflating.pdf", [](const std::string& p) { fixtures::write_inflating_pdf(p, 128u << 20); }},
            {"nested.pdf", [](const std::string& p) { fixtures::write_nested_save_pdf(p, 2'000'000); }},
            {"forms.pdf", [](const std::string& p) { fixtures::write_form_tree_pdf(p, 10, 10); }},
        };
    }

    TempStore store_;
    TempDir dir_;
    worker::Limits saved_;
};

Json view(const std::string& path, double scale = 1.0) { return Json{{"path", path}, {"page", 1}, {"scale", scale}}; }

// Waits until `n` reader calls have been made since the process started (a marked state, not a timing guess).
void wait_for_calls_made(int n) {
    while (worker::testing::calls_made() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Waits until `n` calls wait for a reader.
void wait_for_calls_waiting(std::size_t n) {
    while (worker::testing::calls_waiting() != n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Waits until `n` calls have taken a reader since the process started.
void wait_for_calls_run(std::size_t n) {
    while (worker::testing::calls_run().size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Waits until a reader not among `seen` has a call sent to it; its process id.
pid_t wait_for_reader_at_work(const std::vector<pid_t>& seen) {
    for (;;) {
        for (pid_t pid : worker::testing::readers_at_work()) {
            if (std::find(seen.begin(), seen.end(), pid) == seen.end()) return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Sets the file's modification time (nanoseconds since the epoch).
void set_mtime(const std::string& path, std::int64_t ns) {
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A copy of `from` renamed over `to`, with `to`'s size (the same bytes) and modification time: only the
// inode and the change time tell it from the file it replaced.
void rename_copy_over(const std::string& from, const std::string& to, const std::string& staging) {
    const auto stamp = velnor::util::file_stamp(to);
    ASSERT_TRUE(stamp.has_value());
    fs::copy_file(from, staging, fs::copy_options::overwrite_existing);
    set_mtime(staging, stamp->mtime_ns);
    fs::rename(staging, to);
}

}  // namespace

TEST_F(ExplodingDocuments, EachFailsItsOwnCommandWhileNormalDocumentsAreReadAndDrawn) {
    const std::string report = file("report.pdf");
    fixtures::write_numbered_report_pdf(report, 1);
    auto normal_view = deliver("render_pdf_page", view(report));
    const std::string picture = text_of(normal_view);
    ASSERT_EQ(picture.rfind("\"data:image/png;base64,", 0), 0u) << picture.substr(0, 200);

    int n = 1;
    for (const auto& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const std::string path = file(shape.name);
        shape.write(path);
        const int before = worker::testing::calls_made();
        auto read = deliver("process_pdf", Json{{"path", path}});
        auto drawn = deliver("render_pdf_page", view(path));
        wait_for_calls_made(before + 2);

        // Meanwhile: another report is imported, another page drawn, its pages counted.
        const std::string other = file("other" + std::to_string(++n) + ".pdf");
        fixtures::write_numbered_report_pdf(other, n);
        auto imported = deliver("process_pdf", Json{{"path", other}});
        auto counted = deliver("get_pdf_page_count", Json{{"path", other}});
        auto other_view = deliver("render_pdf_page", view(report));
        EXPECT_NE(text_of(imported).find("\"success\":true"), std::string::npos);
        EXPECT_EQ(text_of(counted), "1");
        EXPECT_EQ(text_of(other_view), picture);

        EXPECT_EQ(text_of(read), READ_FAILED);
        EXPECT_EQ(text_of(drawn), DRAW_FAILED);
        auto size = deliver("get_pdf_page_size", Json{{"path", path}, {"page", 1}});
        EXPECT_EQ(text_of(size), R"({"width":612.0,"height":792.0})");  // opening it costs nothing
    }
    // Right after, by fresh readers: the same answers as before.
    auto again = deliver("render_pdf_page", view(report));
    EXPECT_EQ(text_of(again), picture);
    auto duplicate = deliver("process_pdf", Json{{"path", report}});
    EXPECT_NE(text_of(duplicate).find("\"success\":true"), std::string::npos);
}

TEST_F(ExplodingDocuments, AScanImportsTheOthersAndSkipsTheFileUntilItChanges) {
    fixtures::write_numbered_report_pdf(file("a.pdf"), 1);
    fixtures::write_form_tree_pdf(file("forms.pdf"), 10, 10);
    fixtures::write_numbered_report_pdf(file("b.pdf"), 2);
    const std::string failed = "Failed to extract PDF text: PDF extraction failed: the document needs more memory or "
                               "time than allowed";
    auto scan = [&](int* reads) {
        const int before = worker::testing::calls_made();
        auto answer = deliver("scan_folder_now", Json{{"path", dir_.path().string()}, {"recursive", false}});
        Json results = Json::parse(text_of(answer));
        *reads = worker::testing::calls_made() - before;
        std::map<std::string, Json> by_name;
        for (auto& r : results) by_name[fs::path(r["path"].get<std::string>()).filename().string()] = r;
        return by_name;
    };

    int reads = 0;
    auto first = scan(&reads);
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(first["a.pdf"]["success"], true);
    EXPECT_EQ(first["b.pdf"]["success"], true);
    EXPECT_EQ(first["forms.pdf"],
              (Json{{"path", file("forms.pdf")}, {"success", false}, {"message", failed}, {"record_id", nullptr},
                    {"is_duplicate", false}}));

    // The next scan (as at the next start) does not read it again: the same failure, two readings.
    auto second = scan(&reads);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(second["a.pdf"]["is_duplicate"], true);
    EXPECT_EQ(second["forms.pdf"], first["forms.pdf"]);

    // Changed, it is read again; replaced by a good report, it is imported.
    fixtures::write_form_tree_pdf(file("forms.pdf"), 10, 11);
    auto third = scan(&reads);
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(third["forms.pdf"], first["forms.pdf"]);
    fixtures::write_numbered_report_pdf(file("forms.pdf"), 3);
    auto fourth = scan(&reads);
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(fourth["forms.pdf"]["success"], true);
    auto fifth = scan(&reads);
    EXPECT_EQ(reads, 3);  // forgotten once it read well: read like any other
    EXPECT_EQ(fifth["forms.pdf"]["is_duplicate"], true);
}

TEST_F(ExplodingDocuments, OneFoundBeyondTheLimitsIsAnsweredAtOnceWhileItStaysTheSameFile) {
    const std::string path = file("forms.pdf");
    fixtures::write_form_tree_pdf(path, 10, 10);
    auto first = deliver("render_pdf_page", view(path));
    ASSERT_EQ(text_of(first), DRAW_FAILED);

    // Drawn again at another zoom, its pages counted: the same failures, and no reader asked.
    std::size_t run = worker::testing::calls_run().size();
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"render_pdf_page", view(path, 2.0)}, {"get_pdf_page_count", Json{{"path", path}}}}) {
        SCOPED_TRACE(command);
        auto answer = deliver(command, args);
        EXPECT_EQ(text_of(answer), DRAW_FAILED);
    }
    EXPECT_EQ(worker::testing::calls_run().size(), run);
    // Its page size costs nothing and is still answered.
    auto size = deliver("get_pdf_page_size", Json{{"path", path}, {"page", 1}});
    EXPECT_EQ(text_of(size), R"({"width":612.0,"height":792.0})");
    // Its reading is judged apart: a reader reads it (and finds it beyond the limits in its turn), then reading it
    // is refused at once too.
    run = worker::testing::calls_run().size();
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        auto read = deliver("process_pdf", Json{{"path", path}});
        EXPECT_EQ(text_of(read), READ_FAILED);
        EXPECT_EQ(worker::testing::calls_run().size(), run + 1);
    }

    // Once it is no longer the same file, a reader is asked again (and finds it beyond the limits again).
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"its modification time set again", [&] { set_mtime(path, velnor::util::file_stamp(path)->mtime_ns); }},
        {"a copy renamed over it, size and modification time copied",
         [&] { rename_copy_over(path, path, file("staging.pdf")); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        const std::size_t before = worker::testing::calls_run().size();
        auto again = deliver("render_pdf_page", view(path));
        EXPECT_EQ(text_of(again), DRAW_FAILED);
        EXPECT_EQ(worker::testing::calls_run().size(), before + 1);
    }
}

TEST_F(ExplodingDocuments, TwelveDrawsOfAnExplodingDocumentWaitingLeaveNormalDrawsAnsweredWithinTenSeconds) {
    // At the limits users run with (an exploding draw holds its reader for its whole 30 s of processor time), and
    // two readers, as on a two-core machine, whatever this one has: most of the twelve wait, and the document
    // holds one reader, never both.
    worker::testing::set_limits(worker::Limits{});
    worker::testing::set_capacity(2);
    const std::string report = file("report.pdf"), path = file("forms.pdf");
    fixtures::write_numbered_report_pdf(report, 1);
    fixtures::write_form_tree_pdf(path, 10, 10);
    auto warm = deliver("render_pdf_page", view(report));
    const std::string picture = text_of(warm);
    ASSERT_EQ(picture.rfind("\"data:image/png;base64,", 0), 0u) << picture.substr(0, 200);

    // The editor's draws as the user pages and zooms through the exploding document.
    const int before = worker::testing::calls_made();
    std::vector<std::future<framework::Reply>> exploding;
    for (int i = 0; i < 12; ++i) exploding.push_back(deliver("render_pdf_page", view(path, 1.0 + 0.125 * i)));
    wait_for_calls_made(before + 12);

    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        const auto asked = std::chrono::steady_clock::now();
        auto normal = deliver("render_pdf_page", view(report));
        EXPECT_EQ(text_of(normal), picture);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    }
    // Each either passed the limits (or was answered so as the document had), or was dropped while it waited for
    // a later one; the one that reached the queue last is never dropped.
    int failed = 0;
    for (auto& answer : exploding) {
        const std::string text = text_of(answer);
        EXPECT_TRUE(text == DRAW_FAILED || text == DRAW_DROPPED) << text;
        failed += text == DRAW_FAILED;
    }
    EXPECT_GE(failed, 1);
}

TEST_F(ExplodingDocuments, CallsTakeReadersInTheOrderTheyCameAndADrawNoLongerNeededNeverStarts) {
    worker::testing::set_capacity(1);
    const std::string blocker = file("forms.pdf"), a = file("a.pdf"), b = file("b.pdf"), c = file("c.pdf");
    fixtures::write_form_tree_pdf(blocker, 10, 10);
    fixtures::write_numbered_report_pdf(a, 1);
    fixtures::write_numbered_report_pdf(b, 2);
    fixtures::write_numbered_report_pdf(c, 3);
    const std::size_t run = worker::testing::calls_run().size();
    auto held = deliver("render_pdf_page", view(blocker));
    wait_for_calls_run(run + 1);  // it holds the one reader

    // Each queued before the next is asked.
    struct Queued {
        std::string command;
        Json args;
        worker::Operation operation;
        std::string path;
        float scale;
    };
    const std::vector<Queued> queued = {
        {"render_pdf_page", view(a), worker::Operation::Render, a, 1.0f},  // a later draw of a follows
        {"get_pdf_page_count", Json{{"path", b}}, worker::Operation::PageCount, b, 0.0f},
        {"render_pdf_page", view(b), worker::Operation::Render, b, 1.0f},
        {"get_pdf_page_size", Json{{"path", c}, {"page", 1}}, worker::Operation::PageSize, c, 0.0f},
        {"render_pdf_page", view(a, 2.0), worker::Operation::Render, a, 2.0f},
        {"get_pdf_page_count", Json{{"path", a}}, worker::Operation::PageCount, a, 0.0f},
    };
    std::vector<std::future<framework::Reply>> answers;
    for (const auto& q : queued) {
        const std::size_t waiting = worker::testing::calls_waiting();
        answers.push_back(deliver(q.command, q.args));
        if (q.command == "render_pdf_page" && q.path == a && q.scale == 2.0f) {
            // The first draw of a is answered as the later one enters the queue, in one step; the count of
            // calls waiting alone would not tell that the later one is in.
            answers[0].wait();
            wait_for_calls_waiting(waiting);
        } else {
            wait_for_calls_waiting(waiting + 1);
        }
    }
    EXPECT_EQ(text_of(answers[0]), DRAW_DROPPED);
    EXPECT_EQ(text_of(held), DRAW_FAILED);
    EXPECT_EQ(text_of(answers[1]), "1");
    EXPECT_EQ(text_of(answers[3]), R"({"width":612.0,"height":792.0})");
    for (std::size_t i : {2u, 4u}) EXPECT_EQ(text_of(answers[i]).rfind("\"data:image/png;base64,", 0), 0u);
    EXPECT_EQ(text_of(answers[5]), "1");

    const auto taken = worker::testing::calls_run();
    ASSERT_EQ(taken.size(), run + queued.size());  // the blocker and all but the dropped draw
    EXPECT_EQ(taken[run].path, blocker);
    for (std::size_t i = 1; i < queued.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& t = taken[run + i];
        EXPECT_EQ(t.operation, queued[i].operation);
        EXPECT_EQ(t.path, queued[i].path);
        if (t.operation == worker::Operation::Render) {
            EXPECT_EQ(t.scale, queued[i].scale);
        }
    }
}

// Readers killed from outside (as by kill -9 or the kernel's out-of-memory killer) while they read a scanned
// report during a scan: once, the fresh reader that takes the call again imports it; twice, the scan names
// what happened. Neither leaves the file remembered: the next scan reads it again.
TEST(ReadersKilledFromOutside, AreRetriedOnceAndLeaveNothingRemembered) {
    TempStore store;
    TempDir dir;
    struct Case {
        int kills;
        Json expected;  // the scan result's success and message
    };
    const auto record = fixtures::canonical_report_record();
    const std::vector<Case> cases = {
        {1, Json{{"success", true},
                 {"message", "Successfully imported: " + record.first_name + " " + record.last_name + " (" +
                                 record.test_date + ")"}}},
        {2, Json{{"success", false},
                 {"message", "Failed to extract PDF text: PDF extraction failed: the document reader stopped unexpectedly"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kills);
        const fs::path folder = dir / std::to_string(c.kills);
        fs::create_directories(folder);
        const std::string path = (folder / "scanned.pdf").string();
        fixtures::write_scanned_report_pdf(path);
        const Json scan_args{{"path", folder.string()}, {"recursive", false}};

        auto scan = deliver("scan_folder_now", scan_args);
        std::vector<pid_t> killed;
        for (int k = 0; k < c.kills; ++k) {
            killed.push_back(wait_for_reader_at_work(killed));
            ASSERT_EQ(::kill(killed.back(), SIGKILL), 0);
        }
        Json results = Json::parse(text_of(scan));
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ((Json{{"success", results[0]["success"]}, {"message", results[0]["message"]}}), c.expected)
            << results.dump();
        EXPECT_EQ(velnor::watcher::unreadable_files::known(path, velnor::util::file_stamp(path)),
                  velnor::watcher::unreadable_files::Known::No);

        const int reads = worker::testing::calls_made();
        auto again = deliver("scan_folder_now", scan_args);
        Json next = Json::parse(text_of(again));
        EXPECT_EQ(worker::testing::calls_made() - reads, 1);
        EXPECT_EQ(next[0]["success"].get<bool>() || next[0]["is_duplicate"].get<bool>(), true) << next.dump();
    }
}

namespace {

const std::string TIMED_OUT = std::string(worker::TIMED_OUT);

// The readers this process has started and that still run.
std::vector<pid_t> reader_processes() {
    std::vector<pid_t> out;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t pid = 0; children >> pid;) {
            std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
            const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
            if (args.find(std::string(worker::READER_FLAG) + '\0') != std::string::npos) out.push_back(pid);
        }
    }
    return out;
}

// A folder holding one good scanned report, and what a busy or stopped machine must leave of it: the report
// not remembered as unreadable, imported by the next scan (read by a reader), and its page drawn.
class GoodReport {
public:
    GoodReport() { fixtures::write_scanned_report_pdf(path()); }
    std::string path() const { return (dir_ / "scanned.pdf").string(); }
    Json scan() const {
        auto answer = deliver("scan_folder_now", Json{{"path", dir_.path().string()}, {"recursive", false}});
        Json results = Json::parse(text_of(answer));
        return results.size() == 1 ? results[0] : Json();
    }
    void expect_kept_whole() const {
        EXPECT_EQ(velnor::watcher::unreadable_files::known(path(), velnor::util::file_stamp(path())),
                  velnor::watcher::unreadable_files::Known::No);
        const int reads = worker::testing::calls_made();
        const Json result = scan();
        EXPECT_EQ(worker::testing::calls_made() - reads, 1);
        EXPECT_TRUE(result.value("success", false) || result.value("is_duplicate", false)) << result.dump();
        auto drawn = deliver("render_pdf_page", view(path()));
        EXPECT_EQ(text_of(drawn).rfind("\"data:image/png;base64,", 0), 0u);
    }

private:
    TempStore store_;
    TempDir dir_;
};

// Sets the limits for one test and the hook run once a reader has started on its call; both undone after.
struct Settings {
    worker::Limits saved = worker::testing::limits();
    explicit Settings(const worker::Limits& limits, std::function<void()> started = {}) {
        worker::testing::set_limits(limits);
        worker::testing::on_reader_started(std::move(started));
    }
    ~Settings() {
        worker::testing::on_reader_started({});
        worker::testing::set_limits(saved);
    }
};

}  // namespace

// At the limits users run with: the editor's top zoom of a good scanned report, drawn while the machine gives its
// reader no processor for longer than the draw's processor limit (as when six busy processes share it): the page
// comes once the reader has had its time, and nothing is held against the report.
TEST(ABusyOrStoppedMachine, DrawsAGoodReportAtTopZoomWhenItsReaderGetsNoProcessorForLongerThanItsLimit) {
    GoodReport report;
    ASSERT_EQ(worker::testing::limits().draw, worker::Limits{}.draw);
    ASSERT_EQ(worker::testing::limits().draw_wall, worker::Limits{}.draw_wall);
    std::promise<pid_t> started;
    auto stopped = started.get_future();
    Settings starved(worker::testing::limits(), [&started] {
        const pid_t reader = worker::testing::readers_at_work().back();
        ::kill(reader, SIGSTOP);
        started.set_value(reader);
    });
    auto drawn = deliver("render_pdf_page", view(report.path(), 6.0));
    const pid_t reader = stopped.get();
    std::this_thread::sleep_for(worker::Limits{}.draw + std::chrono::seconds(2));
    ::kill(reader, SIGCONT);
    EXPECT_EQ(text_of(drawn).rfind("\"data:image/png;base64,", 0), 0u);
    worker::testing::on_reader_started({});
    report.expect_kept_whole();
}

// A reader stopped from outside while it works: the call fails once its wall-clock deadline has passed (lowered
// here), with its own text, and the report stays as good as it was.
TEST(ABusyOrStoppedMachine, AReaderStoppedWhileItWorksFailsItsCallAloneAndHoldsNothingAgainstTheReport) {
    GoodReport report;
    worker::Limits limits;
    limits.read_wall = limits.draw_wall = std::chrono::seconds(3);
    {
        Settings stopping(limits, [] {
            for (pid_t pid : worker::testing::readers_at_work()) ::kill(pid, SIGSTOP);
        });
        EXPECT_EQ(report.scan()["message"], "Failed to extract PDF text: PDF extraction failed: " + TIMED_OUT);
        auto drawn = deliver("render_pdf_page", view(report.path()));
        EXPECT_EQ(text_of(drawn), "error: Failed to load PDF: " + TIMED_OUT);
    }
    report.expect_kept_whole();
}

// Readers kept started between calls, all stopped from outside: the next calls, for a report none of them has
// seen, go to fresh readers and are answered.
TEST(ABusyOrStoppedMachine, ReadersStoppedWhileUnusedAreReplacedForTheNextCalls) {
    GoodReport report;
    TempDir other;
    const std::string warm = (other / "warm.pdf").string();
    fixtures::write_numbered_report_pdf(warm, 1);
    auto read = deliver("process_pdf", Json{{"path", warm}});
    ASSERT_NE(text_of(read).find("\"success\":true"), std::string::npos);
    auto drawn = deliver("render_pdf_page", view(warm));
    ASSERT_EQ(text_of(drawn).rfind("\"data:image/png;base64,", 0), 0u);
    const std::vector<pid_t> kept = reader_processes();
    ASSERT_GE(kept.size(), 2u);  // one of each set at least
    for (pid_t pid : kept) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    report.expect_kept_whole();
    for (pid_t pid : kept) ::kill(pid, SIGCONT);
}

// The core itself stopped (or starved) after its reader has started on the call, until past the call's
// wall-clock deadline (lowered here): the answer the reader sent meanwhile is read, not judged late.
TEST(ABusyOrStoppedMachine, ACoreStoppedPastTheDeadlineReadsTheAnswerItsReaderSent) {
    GoodReport report;
    worker::Limits limits;
    limits.read_wall = limits.draw_wall = std::chrono::seconds(2);
    Settings late(limits, [] { std::this_thread::sleep_for(std::chrono::seconds(5)); });
    auto drawn = deliver("render_pdf_page", view(report.path()));
    EXPECT_EQ(text_of(drawn).rfind("\"data:image/png;base64,", 0), 0u);
    const Json result = report.scan();
    EXPECT_EQ(result["success"], true) << result.dump();
    EXPECT_EQ(velnor::watcher::unreadable_files::known(report.path(), velnor::util::file_stamp(report.path())),
              velnor::watcher::unreadable_files::Known::No);
}

TEST(ExplodingDocumentsInAScannedFolder, NoLongerEndTheProgramAtEachStart) {
    // The whole program, its limits lowered by the testing build's variable, started twice on one data folder
    // whose scanned folder holds an exploding file: each start's scan answers, and the program answers after.
    TempDir home, folder;
    fixtures::write_numbered_report_pdf((folder / "a.pdf").string(), 1);
    fixtures::write_nested_save_pdf((folder / "nested.pdf").string(), 2'000'000);
    const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", home.path().string()},
                                                    {"HOME", home.path().string()},
                                                    {"DISPLAY", ""},
                                                    {"WAYLAND_DISPLAY", ""},
                                                    {"VELNOR_PDF_WORKER_LIMITS", "1024:6:6"}};
    const std::string program = std::string(VELNOR_BINARY_DIR) + "/velnor";
    const std::string scan_body = Json{{"path", folder.path().string()}, {"recursive", false}}.dump();
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        velnor::testing::ChildProcess core(program, {"--serve", "--port", "0"}, env);
        auto line = core.read_line();
        ASSERT_TRUE(line);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))")));
        httplib::Client client("127.0.0.1", std::stoi(m[1]));
        client.set_read_timeout(GUARD);
        const httplib::Headers token{{"X-Velnor-Token", m[2]}};
        auto scan = client.Post("/__ipc/scan_folder_now", token, scan_body, "application/json");
        ASSERT_TRUE(scan);
        ASSERT_EQ(scan->status, 200) << scan->body;
        std::map<std::string, Json> by_name;
        for (auto& r : Json::parse(scan->body)) by_name[fs::path(r["path"].get<std::string>()).filename()] = r;
        EXPECT_EQ(by_name["a.pdf"][start == 0 ? "success" : "is_duplicate"], true);
        EXPECT_EQ(by_name["nested.pdf"]["message"], "Failed to extract PDF text: PDF extraction failed: the document "
                                                    "needs more memory or time than allowed");
        auto count = client.Post("/__ipc/get_record_count", token, "{}", "application/json");
        ASSERT_TRUE(count);
        EXPECT_EQ(count->body, "1");
        core.kill();
    }
}

TEST(ReaderMode, ABusyReaderEndsWithTheCore) {
    // The whole program, drawing a page that would take its reader ten minutes, is killed: the reader ends too.
    TempDir home, folder;
    const std::string path = (folder / "forms.pdf").string();
    fixtures::write_form_tree_pdf(path, 10, 10);
    const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", home.path().string()},
                                                    {"HOME", home.path().string()},
                                                    {"DISPLAY", ""},
                                                    {"WAYLAND_DISPLAY", ""},
                                                    {"VELNOR_PDF_WORKER_LIMITS", "1024:600:600"}};
    velnor::testing::ChildProcess core(std::string(VELNOR_BINARY_DIR) + "/velnor", {"--serve", "--port", "0"}, env);
    auto line = core.read_line();
    ASSERT_TRUE(line);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))")));
    std::thread page([port = std::stoi(m[1]), token = m[2].str(), body = view(path).dump()] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(GUARD);
        (void)client.Post("/__ipc/render_pdf_page", {{"X-Velnor-Token", token}}, body, "application/json");
    });

    // The core's reader, once it has drawn for a second of processor time.
    auto read_file = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto busy_reader = [&]() -> pid_t {
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(core.pid()) + "/task")) {
            std::istringstream children(read_file(task.path() / "children"));
            for (pid_t pid = 0; children >> pid;) {
                const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
                std::istringstream fields(stat.substr(stat.rfind(')') + 2));
                std::string field;
                long ticks = 0;
                for (int i = 3; i <= 15 && fields >> field; ++i) {
                    if (i >= 14) ticks += std::stol(field);  // utime, stime
                }
                if (ticks >= ::sysconf(_SC_CLK_TCK)) return pid;
            }
        }
        return 0;
    };
    pid_t reader = 0;
    while ((reader = busy_reader()) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, reader, 0));
    ASSERT_GE(handle, 0);
    core.kill();
    pollfd ended{handle, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(GUARD).count())), 1);
    if (ended.revents == 0) ::kill(reader, SIGKILL);
    ::close(handle);
    page.join();
}

TEST(ReaderWire, MessagesRoundTripAndBadFramesAreRefused) {
    const worker::wire::Message m{worker::wire::Kind::Answered, {"", std::string("a\0b", 3), std::string(70000, 'x')}};
    const std::string frame = worker::wire::encode(m);
    auto back = worker::wire::decode(std::string_view(frame).substr(4));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->kind, m.kind);
    EXPECT_EQ(back->fields, m.fields);
    EXPECT_FALSE(worker::wire::decode("").has_value());
    EXPECT_FALSE(worker::wire::decode(std::string("\x0b\x05\0\0\0ab", 8)).has_value());  // a field cut short
}

TEST(ReaderWire, AMessageThatCameBeforeTheDeadlineIsReadAfterIt) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    worker::wire::Reader reader(sv[0], 1 << 20);
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(worker::wire::send(sv[1], {worker::wire::Kind::Answered, {"late but here"}}));
    auto message = reader.next(past);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->fields, std::vector<std::string>{"late but here"});
    // Nothing more has come: now the deadline counts.
    EXPECT_EQ(reader.next(past).error(), worker::wire::Ended::Timeout);
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(ReaderMode, OnlyTheCoreStartsAReader) {
    // Started by hand, without the core's socket, the reader mode says so and ends.
    const std::string program = std::string(VELNOR_BINARY_DIR) + "/velnor";
    const std::string out = velnor::testing::command_output(program + " --pdf-worker 1000000 2>&1; echo \"status $?\"");
    EXPECT_EQ(out, "velnor: --pdf-worker is started by the application itself\nstatus 2\n");
    EXPECT_EQ(velnor::testing::command_output(program + " --help"),
              "usage: velnor [--serve] [--port N] [--version] [--help]\n");
}

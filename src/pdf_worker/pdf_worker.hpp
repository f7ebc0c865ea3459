#pragma once
// Documents from outside are read and drawn in reader processes: this executable started again in its
// reader mode, talking to the core over a socket (pdf_worker/wire). Each reader may hold at most
// Limits::memory_bytes of address space and, per call, a limit of its own processor time; past either it ends,
// or is ended, and the next call starts a fresh one. So a document that explodes fails its own call and never
// ends the core. Readers end with the core.
//
// Only what a document itself costs condemns it: its reader passing its processor or memory limit. A document
// found so is answered at once with the same failure for the rest of the run, while it stays the same file
// (util::FileStamp); reading and drawing judge apart, so a draw that passed the limits refuses further draws of
// the document, not its import. Each call also has a wall-clock deadline, well above its processor time, against
// a reader that hangs or is stopped: passing it fails that call alone (TIMED_OUT) and leaves nothing remembered.
// What the core's own stop costs is never the reader's: what the reader sent is read before any deadline is
// judged. A reader that died otherwise (killed from outside, a crash), or that does not start on the call sent
// to it (stopped while it waited), is replaced by a fresh one that takes the call once more.
//
// Two sets of readers, one for reading reports and one for drawing pages (so page views never wait behind
// an import), each of up to one reader per usable core, run side by side; one reader of each stays
// started between calls, others end after a while unused. The calls of a set take readers in the order they
// came, but the calls of one document hold at most one reader of a set at a time, so one bad document never
// holds every reader while others wait; a page drawn is no longer waited for once another page of the same
// document is asked to be drawn.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::pdf_worker {

// Why a call has no answer. Its reader passed the limits (in this call, or in an earlier one for the same file):
inline constexpr std::string_view BEYOND_LIMITS = "the document needs more memory or time than allowed";
// Its reader did not finish within the wall-clock deadline (a busy machine, a reader stopped from outside):
inline constexpr std::string_view TIMED_OUT =
    "the document reader did not finish in time; the computer may be too busy, please try again";
// Its reader died otherwise, and so did the fresh one that took the call again:
inline constexpr std::string_view STOPPED = "the document reader stopped unexpectedly";
// A page drawn: another draw of the same document was asked while this one waited for a reader:
inline constexpr std::string_view DROPPED = "another view of the document was asked since";
// The command-line flag of the reader mode (not part of the usage line: only the core starts readers).
inline constexpr std::string_view READER_FLAG = "--pdf-worker";

struct Limits {
    std::uint64_t memory_bytes = 2ull << 30;
    // The reader's own processor time for one call.
    std::chrono::seconds read{120};  // one report's text
    std::chrono::seconds draw{30};   // one page view (page count, page size, a page drawn)
    // The wall-clock deadline of one call, from its reader's start on it: five times its processor time, so that
    // a machine shared with several busy processes finishes the work.
    std::chrono::seconds read_wall{600};
    std::chrono::seconds draw_wall{150};
};

enum class Operation { Read, PageCount, PageSize, Render };

struct Request {
    Operation operation = Operation::Read;
    std::string path;
    std::uint32_t page = 0;
    float scale = 0;
};

// What the reader answered: the value's text (a report's text; a page view's JSON answer) or its own failure
// text (the extraction failure's text; the page-view command's error text).
struct Answer {
    bool ok = false;
    std::string text;
};

// Runs the request in a reader. The reason when there is no answer: BEYOND_LIMITS, TIMED_OUT, STOPPED, DROPPED,
// or why no reader could be started. Diagnostic lines the reader writes are written here, on the calling thread.
std::expected<Answer, std::string> call(const Request& request);

// The reader mode: when argv asks for it, serves requests on descriptor 3 until the core closes it, and
// answers the exit status; none otherwise. Every program that makes calls passes its arguments here first.
std::optional<int> run_if_reader(int argc, char** argv);

#ifdef VELNOR_TESTING
namespace testing {
// Replaces the limits for the calls that follow (readers started with other limits are ended). The limits at start are
// the defaults, or those of VELNOR_PDF_WORKER_LIMITS ("<memory MiB>:<read s>:<draw s>", optionally followed by
// ":<read wall s>:<draw wall s>").
void set_limits(const Limits& limits);
Limits limits();
// Calls made since the process started (counted as they begin).
int calls_made();
// Sets the readers each set may have at a time (0: one per usable core, as at start).
void set_capacity(std::size_t readers_per_set);
// The readers serving a call now (the call sent to them).
std::vector<pid_t> readers_at_work();
// The calls that took a reader, in the order they took it (the first 4096).
std::vector<Request> calls_run();
// The calls waiting for a reader now.
std::size_t calls_waiting();
// Runs on the calling thread once a reader has started on its call, before the core reads the reader's answer (a
// hook that blocks there stands for a core that is stopped or starved while its reader works).
void on_reader_started(std::function<void()> hook);
}  // namespace testing
#endif

}  // namespace velnor::pdf_worker

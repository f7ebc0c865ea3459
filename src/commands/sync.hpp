#pragma once
// Record synchronisation with the account service: push of local changes and deletions, pull of the
// server's changes page by page from a stored cursor, full sync, the sync status, sync now and the
// sync switch.
//
// A push sends the pending records and deletions in batches of at most PUSH_BATCH_SIZE of each, and
// marks each batch's records synced as soon as its answer is applied, so a push cut short keeps what
// the service took and the next one sends only the rest. last_sync_time is stamped when a whole
// operation has completed: a push after its last batch, a pull or full sync after its page, sync_now
// after its pulls and its push (not after each of its steps).
//
// Two locks keep synchronisation apart. The run lock holds one whole operation (push, pull, full sync,
// sync_now), so two never interleave. The batch lock (lock_sync) holds one step that reads rows and
// applies the answer about them: one push batch, one pull page, one full sync. Local deletes take the
// batch lock, so a record deleted during a push is soft-deleted after the batch that marks it (and its
// deletion is pushed next time) rather than purged unseen, and waits for one batch, not the whole sync.
// The store's lock is never held across a request: every store step is one with_connection call.
// Lock order: run lock, batch lock, the store's lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>

#include "util/outcome.hpp"
#include "commands/sync_wire.hpp"
#include "database/models.hpp"
#include "util/result.hpp"

namespace velnor::commands::sync {

using database::models::FitTestRecord;

// ---- Records on the wire ------------------------------------------------------------------------

// The record's compact JSON text (every key, fixed order): the data of a sent record.
std::string record_to_json(const FitTestRecord& record);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string calculate_hash(std::string_view bytes);
// One record from a JSON text followed by nothing but blanks; "Failed to parse record: {}".
Outcome<FitTestRecord> json_to_record(std::string_view text);

// RFC 3339 UTC with the offset "+00:00" and the fraction of the second in 0, 3, 6 or 9 digits, the
// fewest that show it exactly: "2024-05-01T08:30:00+00:00", "2024-05-01T08:30:00.250+00:00".
std::string format_sync_time(std::chrono::system_clock::time_point t);

// A stored record as sent: its JSON text and that text's hash, its sync id or a fresh one (not
// stored), its updated_at or `now`, its row id or 0.
LocalRecordPayload make_payload(const FitTestRecord& record, std::chrono::system_clock::time_point now);

// ---- Sync state ---------------------------------------------------------------------------------

// The stored cursor, "1970-01-01T00:00:00.000Z" when there is none.
Result<std::string> get_sync_cursor();
Result<void> set_sync_cursor(std::string_view cursor);
// Stamps last_sync_time with the current time.
Result<void> set_last_sync_time();

// ---- Applying replies (the caller holds the batch lock) -----------------------------------------

// Marks each acknowledged row synced under its sync id, purges soft-deleted rows now marked, stamps
// the time. A negative deleted_count of the reply counts as 0.
Outcome<SyncPushResult> apply_push_response(const SyncPushResponse& reply);
// Stores the live server records by sync id (insert, or overwrite; a local deletion not yet pushed
// stands, and an unsynced local row of the same test takes the record's sync id instead of a second
// row), removes the deleted sync ids, then stores the cursor and stamps the time.
Outcome<SyncPullResult> apply_pull_response(const SyncPullResponse& reply);
// Stores every server record as live by sync id, as a pull does, then the cursor and the time.
Outcome<SyncPullResult> apply_full_sync_response(const SyncFullResponse& reply);

// ---- Progress -----------------------------------------------------------------------------------

// How far a running sync has come. "pull": server records applied so far (no total: the service tells
// none). "push": records and deletions sent and answered so far, of all that were pending at its start.
struct SyncProgress {
    std::string_view phase;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
};
using ProgressSink = std::function<void(const SyncProgress&)>;

// The event of sync_now's progress, {"phase", "done", "total"}: at the start of each phase and after
// each page pulled and each batch pushed.
inline constexpr std::string_view SYNC_PROGRESS_EVENT = "sync-progress";
std::string to_json(const SyncProgress& p);

// ---- Operations ---------------------------------------------------------------------------------

// Sends every unsynchronised live record and the sync ids of pending local deletions, batch by batch,
// applying each batch's reply; then purges the deletions taken and stamps the time.
Outcome<SyncPushResult> sync_push(const ProgressSink& progress = {});
// Fetches and applies one page of server changes since the stored cursor.
Outcome<SyncPullResult> sync_pull();
// Sends every live record and applies the service's full set of records.
Outcome<SyncPullResult> sync_full();
// The sync switch (absent counts as on), the last sync time and the record counts.
Outcome<SyncStatusInfo> get_sync_status();
// Pulls until the service has no more pages, then pushes, then answers the status. Stops with
// "Sync stopped: the server's cursor did not advance" when a page that promises more leaves the
// cursor as it was, or when MAX_PULL_PAGES pages still promise more. Stamps last_sync_time only when
// all of it has completed.
Outcome<SyncStatusInfo> sync_now(const ProgressSink& progress = {});
Result<void> set_sync_enabled(bool enabled);

inline constexpr std::uint32_t MAX_PULL_PAGES = 10000;
inline constexpr std::string_view PULL_PAGE_LIMIT = "100";
inline constexpr std::string_view CURSOR_STUCK = "Sync stopped: the server's cursor did not advance";
// A push batch holds at most this many records and this many deletions: a few megabytes, answered in
// well under a second.
inline constexpr std::size_t PUSH_BATCH_SIZE = 1000;

// ---- The batch lock -----------------------------------------------------------------------------

// Takes the process's batch lock, waiting for a running synchronisation step (one push batch, one
// pull page, one full sync) to end. Not re-entrant.
std::unique_lock<std::mutex> lock_sync();

#ifdef VELNOR_TESTING
// Replaces MAX_PULL_PAGES for sync_now (0: back to the default).
void set_max_pull_pages_for_testing(std::uint32_t pages);
// Replaces PUSH_BATCH_SIZE (0: back to the default).
void set_push_batch_size_for_testing(std::size_t size);
#endif

}  // namespace velnor::commands::sync

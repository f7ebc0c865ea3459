/*
 * Synchronises local records with a remote service: pushes pending rows and deletions in batches,
 * pulls pages of server records from a stored cursor, and runs full syncs, applying each answer to
 * the database in one transaction per step. Two mutexes order the work: the run lock serialises
 * whole operations, and the batch lock is held from reading rows to applying the server's answer
 * about them. Every request goes through send_with_refresh, which retries once after a token
 * refresh on a 401 answer. sync_now pulls every page first, guarded by a page limit and a
 * stuck-cursor check, then pushes, then stamps the last sync time once. Failures come back as text
 * and keep whatever was already committed.
 */
#include "commands/sync.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <limits>
#include <span>

#include "commands/api_client.hpp"
#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "database/settings.hpp"
#include "framework/app_handle.hpp"
#include "util/hash.hpp"
#include "util/http_client.hpp"
#include "util/json_writer.hpp"

namespace velnor::commands::sync {
namespace {

using database::Connection;
using database::connection::with_connection;
namespace queries = database::queries;
namespace keys = database::keys;
namespace models = database::models;

// Whole operations.
std::mutex& run_mutex() {
    // A function-local static, so the mutex exists on first use whatever order static objects are
    // initialised in.
    static std::mutex m;
    return m;
}

// One step that reads rows and applies the answer about them; local deletes take it too.
std::mutex& batch_mutex() {
    static std::mutex m;
    return m;
}

// Taken by each public operation (sync_push, sync_pull, sync_full, sync_now) at its start; the
// *_locked steps rely on it and do not take it themselves.
std::unique_lock<std::mutex> lock_run() { return std::unique_lock<std::mutex>(run_mutex()); }

// Zero means no override, so the defaults MAX_PULL_PAGES and PUSH_BATCH_SIZE apply; in the shown
// code only the testing setters store other values.
std::atomic<std::uint32_t> max_pull_pages{0};
std::atomic<std::size_t> push_batch_override{0};

std::size_t push_batch_size() {
    std::size_t n = push_batch_override.load();
    return n == 0 ? PUSH_BATCH_SIZE : n;
}

// Does nothing when the sink is empty, so callers without progress reporting can pass an empty
// function.
void report(const ProgressSink& progress, std::string_view phase, std::uint64_t done,
            std::optional<std::uint64_t> total) {
    if (progress) progress(SyncProgress{phase, done, total});
}

std::uint32_t pull_page_limit() {
    std::uint32_t n = max_pull_pages.load();
    return n == 0 ? MAX_PULL_PAGES : n;
}

// Negative counts are clamped to zero, e.g. -3 gives 0.
std::uint64_t count_of(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

// Caps at the maximum instead of wrapping: with a = max - 1 and b = 5, a > max - 5 holds, so the
// answer is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Which branch store_server_record took; count_stored counts New as pulled and Overwritten as
// updated, and KeptDeletion in neither.
enum class Stored { New, Overwritten, KeptDeletion };

// Stores one server record by its sync id: the row with that sync id is overwritten, unless it is a local
// deletion still waiting for its push, which stands (the push sends it). Without such a row, a live local row
// of the same test that the server does not know yet takes the sync id (the server's copy of a record sent or
// restored here); otherwise the record is inserted.
Result<Stored> store_server_record(Connection& c, const FitTestRecord& r, const ServerSyncedRecord& server) {
    auto existing = queries::get_record_by_sync_id(c, server.sync_id);
    if (!existing) return std::unexpected(std::move(existing).error());
    if (!*existing) {
        auto adopted = queries::adopt_local_record(c, r, server.sync_id, server.updated_at);
        if (!adopted) return std::unexpected(std::move(adopted).error());
        // adopt_local_record answers false when there is no row to adopt; only then is a fresh row
        // inserted, so a record sent from here is not stored twice.
        if (!*adopted) VELNOR_TRY(queries::insert_record_from_server(c, r, server.sync_id, server.updated_at));
        return Stored::New;
    }
    // A local deletion not yet pushed (is_synced 0) wins over the server's copy, and the row is
    // left untouched.
    if ((*existing)->deleted_at && (*existing)->is_synced == 0) return Stored::KeptDeletion;
    VELNOR_TRY(queries::update_record_from_server(c, server.sync_id, r, server.updated_at));
    return Stored::Overwritten;
}

void count_stored(Stored s, SyncPullResult& result) {
    if (s == Stored::New) ++result.pulled_count;
    if (s == Stored::Overwritten) ++result.updated_count;
}

// Stores the records of an answer in order (a pull passes over those marked deleted), then removes the rows of
// the `deleted` sync ids, all in one transaction (a commit per row costs a disk sync per row). At the first
// record that does not parse or the first store failure it stops, keeping what came before, and answers the
// failure's text.
std::optional<std::string> store_server_records(const std::vector<ServerSyncedRecord>& records, bool skip_deleted,
                                                const std::vector<std::string>& deleted, SyncPullResult& result) {
    // Records are parsed before the transaction opens; the pairs point into `records`, which must
    // outlive this call.
    std::vector<std::pair<const ServerSyncedRecord*, FitTestRecord>> parsed;
    std::optional<std::string> unreadable;
    for (const auto& server : records) {
        if (skip_deleted && server.deleted_at) continue;
        auto record = json_to_record(server.record_data);
        if (!record.has_value()) {
            unreadable = std::move(record).error();
            // Records after an unreadable one are not stored even if they parse, but those before
            // it still are.
            break;
        }
        parsed.emplace_back(&server, std::move(*record));
    }
    auto stored = with_connection([&](Connection& c) -> Result<void> {
        auto tx = database::Transaction::begin(c);
        if (!tx) return std::unexpected(std::move(tx).error());
        // Commits what was already stored before failing, so a failure part way keeps the earlier
        // rows and the counts in `result` agree with the database.
        auto keep_and_fail = [&](AppError e) -> Result<void> {
            (void)tx->commit();
            return std::unexpected(e);
        };
        for (const auto& [server, record] : parsed) {
            auto s = store_server_record(c, record, *server);
            if (!s) return keep_and_fail(std::move(s).error());
            count_stored(*s, result);
        }
        // The deletions are applied only when every record parsed, so a partly readable answer
        // removes no rows.
        if (!unreadable) {
            for (const auto& sync_id : deleted) {
                if (auto removed = queries::delete_record_by_sync_id(c, sync_id); !removed)
                    return keep_and_fail(std::move(removed).error());
                ++result.deleted_count;
            }
        }
        return tx->commit();
    });
    // A database failure's text takes precedence over a parse failure's; with no database failure
    // the parse failure, if any, is answered.
    if (!stored) return stored.error().to_string();
    return unreadable;
}

// The end of every applied pull or full sync: the cursor, then (unless a longer operation stamps it at
// its own end) the time.
std::optional<std::string> finish_pull(const std::string& cursor, bool stamp) {
    // The cursor is saved before the time, so a failing stamp still leaves the cursor past the
    // records already stored.
    if (auto r = set_sync_cursor(cursor); !r) return r.error().to_string();
    if (!stamp) return std::nullopt;
    if (auto r = set_last_sync_time(); !r) return r.error().to_string();
    return std::nullopt;
}

Outcome<SyncPullResult> apply_pull(const SyncPullResponse& reply, bool stamp) {
    SyncPullResult result;
    // Records the server marks deleted are passed over; only the sync ids in reply.deleted remove
    // rows.
    if (auto failed = store_server_records(reply.records, true, reply.deleted, result)) return std::unexpected(std::move(*failed));
    if (auto failed = finish_pull(reply.cursor, stamp)) return std::unexpected(std::move(*failed));
    result.cursor = reply.cursor;
    result.has_more = reply.has_more;
    return result;
}

// Marks every acknowledged row synced under its sync id, in one transaction (a commit per row costs a disk
// sync per row); marks made before a failing one are kept. Then adds the reply to the counts.
std::optional<std::string> take_acknowledgements(const SyncPushResponse& reply, SyncPushResult& result) {
    auto marked = with_connection([&](Connection& c) -> Result<void> {
        auto tx = database::Transaction::begin(c);
        if (!tx) return std::unexpected(std::move(tx).error());
        for (const auto& item : reply.synced) {
            // Items without a local id have no row to mark; they are still counted below.
            if (!item.local_id) continue;
            if (auto m = queries::mark_record_synced(c, *item.local_id, item.sync_id); !m) {
                (void)tx->commit();
                return m;
            }
        }
        return tx->commit();
    });
    if (!marked) return marked.error().to_string();
    // A status other than the three named adds only to pushed_count.
    for (const auto& item : reply.synced) {
        if (item.status == "created") {
            ++result.created_count;
        } else if (item.status == "updated") {
            ++result.updated_count;
        } else if (item.status == "conflict") {
            ++result.conflict_count;
        }
    }
    result.pushed_count += reply.synced.size();
    // The server's deleted_count is clamped to zero if negative before the saturating add.
    result.deleted_count = saturating_add(result.deleted_count, count_of(reply.deleted_count));
    return std::nullopt;
}

// The end of a push: the taken deletions purged (added to the count), then (unless a longer operation stamps
// it at its own end) the time.
std::optional<std::string> finish_push(SyncPushResult& result, bool stamp) {
    auto purged = with_connection([](Connection& c) { return queries::purge_synced_deletions(c); });
    if (!purged) return purged.error().to_string();
    // stamp is false when sync_now runs the push, since it stamps once after both pull and push.
    if (stamp) {
        if (auto stamped = set_last_sync_time(); !stamped) return stamped.error().to_string();
    }
    result.deleted_count = saturating_add(result.deleted_count, *purged);
    return std::nullopt;
}

// ---- Talking to the service ---------------------------------------------------------------------

using RequestFactory = std::function<http::RequestBuilder(http::Client&, const std::string& access_token)>;

// The stored access token, or the text that stops the operation.
Outcome<std::string> access_token() {
    auto token = api::get_access_token();
    if (!token) return std::unexpected(token.error().to_string());
    // A successful read that finds no token stops the operation as not logged in rather than as a
    // store error.
    if (!*token) return std::unexpected("Not logged in");
    return std::move(**token);
}

// One send with the token; on a 401 answer one token refresh, `before_retry`, and one more send with
// the new token on the same client, whose answer stands whatever it is.
Outcome<http::Response> send_with_refresh(http::Client& client, const std::string& token, const RequestFactory& make,
                                          const std::function<std::optional<std::string>()>& before_retry = {}) {
    // The factory is called again for the retry, since a built request carries the old token.
    auto first = make(client, token).send();
    if (!first) return std::unexpected(api::network_error_message(first.error()));
    if (first->status() != 401) return std::move(first).value();
    auto refreshed = api::refresh_tokens(api::DeviceIdSource::ReadOnly, token);
    if (!refreshed.ok()) return std::unexpected(std::move(refreshed.error));
    // Runs only after a successful refresh; pull_locked passes one that rereads the stored cursor
    // into its request.
    if (before_retry) {
        if (auto failed = before_retry()) return std::unexpected(std::move(*failed));
    }
    // This answer stands even if it is another 401; no second refresh is tried.
    auto second = make(client, *refreshed.access_token).send();
    if (!second) return std::unexpected(api::network_error_message(second.error()));
    return std::move(second).value();
}

// A 2xx answer read as the reply type; any other its ErrorResponse text or the fallback.
template <class T>
Outcome<T> read_answer(const http::Response& res, std::string_view fallback) {
    if (!res.is_success()) return std::unexpected(api::error_text(res, fallback));
    return api::read_reply<T>(res, [](json::Reader& r, T& out) { return read_json(r, out); });
}

std::vector<LocalRecordPayload> payloads_of(const std::vector<FitTestRecord>& records, bool skip_deleted) {
    // One timestamp for the whole batch, so every record without updated_at gets the same value.
    auto now = std::chrono::system_clock::now();
    std::vector<LocalRecordPayload> out;
    out.reserve(records.size());
    for (const auto& r : records) {
        if (skip_deleted && r.deleted_at) continue;
        out.push_back(make_payload(r, now));
    }
    return out;
}

// The steps below expect the run lock to be held.

// Sends one batch: the rows among `ids` still pending and the deletions `deleted`, and applies the answer.
// Holds the batch lock from reading the rows to marking them.
std::optional<std::string> push_batch(http::Client& client, std::span<const std::int64_t> ids,
                                      std::span<const std::string> deleted, SyncPushResult& result) {
    // Taken per batch rather than for the whole push, so local deletes, which take this lock too,
    // can run between batches.
    auto hold = lock_sync();
    auto token = access_token();  // a refresh during an earlier batch may have replaced it
    if (!token.has_value()) return std::move(token).error();
    // Rows among ids that are no longer pending drop out here, so a row synced since the ids were
    // listed is not sent again.
    auto rows = with_connection([&](Connection& c) { return queries::get_pending_records(c, ids); });
    if (!rows) return rows.error().to_string();

    SyncPushRequest request;
    // Rows marked deleted are left out of the records; deletions travel as sync ids in
    // request.deleted.
    request.records = payloads_of(*rows, true);
    request.deleted.assign(deleted.begin(), deleted.end());
    // Built once and reused for the retry after a refresh.
    const std::string body = to_json(request);
    auto res = send_with_refresh(client, *token, [&](http::Client& c, const std::string& t) {
        return c.post(api::api_url("/api/sync/push")).bearer_auth(t).json(body);
    });
    if (!res.has_value()) return std::move(res).error();
    auto reply = read_answer<SyncPushResponse>(*res, "Push failed");
    if (!reply.has_value()) return std::move(reply).error();
    return take_acknowledgements(*reply, result);
}

// The records pending at the start and the pending deletions go out in batches, in their order; one request
// is sent even when there is nothing to send.
Outcome<SyncPushResult> push_locked(const ProgressSink& progress, bool stamp) {
    auto token = access_token();
    if (!token.has_value()) return std::unexpected(std::move(token).error());
    auto ids = with_connection([](Connection& c) { return queries::get_pending_record_ids(c); });
    if (!ids) return std::unexpected(ids.error().to_string());
    auto deletions = with_connection([](Connection& c) { return queries::get_pending_deletion_sync_ids(c); });
    if (!deletions) return std::unexpected(deletions.error().to_string());

    // The ids and deletions are listed once at the start; rows that become pending later wait for
    // the next push.
    const std::size_t batch = push_batch_size();
    const std::uint64_t total = ids->size() + deletions->size();
    report(progress, "push", 0, total);
    SyncPushResult result;
    http::Client client;
    std::span<const std::int64_t> records_left(*ids);
    std::span<const std::string> deletions_left(*deletions);
    std::uint64_t done = 0;
    // The do-while sends one request even when both lists are empty. With a batch of 100, 250 ids
    // and 30 deletions, requests carry 100+30, 100+0 and 50+0, and done reports 130, 230 and 280
    // against a total of 280.
    do {
        auto records = records_left.first(std::min(batch, records_left.size()));
        auto deleted = deletions_left.first(std::min(batch, deletions_left.size()));
        // A failing batch ends the push; rows marked by earlier batches stay marked, and
        // finish_push is not run.
        if (auto failed = push_batch(client, records, deleted, result)) return std::unexpected(std::move(*failed));
        records_left = records_left.subspan(records.size());
        deletions_left = deletions_left.subspan(deleted.size());
        done += records.size() + deleted.size();
        report(progress, "push", done, total);
    } while (!records_left.empty() || !deletions_left.empty());
    if (auto failed = finish_push(result, stamp)) return std::unexpected(std::move(*failed));
    return result;
}

// sent_cursor lets sync_now see whether a page moved the cursor on.
struct PulledPage {
    SyncPullResult result;
    std::string sent_cursor;  // the cursor of the request that was answered
};

// Holds the batch lock for the page.
Outcome<PulledPage> pull_locked(bool stamp) {
    auto hold = lock_sync();
    auto token = access_token();
    if (!token.has_value()) return std::unexpected(std::move(token).error());
    auto cursor = get_sync_cursor();
    if (!cursor) return std::unexpected(cursor.error().to_string());
    std::string sent = std::move(*cursor);

    http::Client client;
    // Captures `sent` by reference, so the retry after a refresh uses the cursor that reread
    // stored.
    auto make = [&](http::Client& c, const std::string& t) {
        return c.get(api::api_url("/api/sync/pull"))
            .query({{"cursor", sent}, {"limit", std::string(PULL_PAGE_LIMIT)}})
            .bearer_auth(t);
    };
    auto reread = [&]() -> std::optional<std::string> {
        auto again = get_sync_cursor();
        if (!again) return again.error().to_string();
        sent = std::move(*again);
        return std::nullopt;
    };
    auto res = send_with_refresh(client, *token, make, reread);
    if (!res.has_value()) return std::unexpected(std::move(res).error());
    auto reply = read_answer<SyncPullResponse>(*res, "Pull failed");
    if (!reply.has_value()) return std::unexpected(std::move(reply).error());
    // Stores the page and advances the cursor while the batch lock is still held, so no other
    // batch reads between the request and its application.
    auto applied = apply_pull(*reply, stamp);
    if (!applied.has_value()) return std::unexpected(std::move(applied).error());
    return PulledPage{std::move(*applied), std::move(sent)};
}

// Holds the batch lock throughout.
Outcome<SyncPullResult> full_locked() {
    auto hold = lock_sync();
    auto token = access_token();
    if (!token.has_value()) return std::unexpected(std::move(token).error());
    // payloads_of is told not to skip, so every row this query returns is sent, marked deleted or
    // not.
    auto live = with_connection([](Connection& c) { return queries::get_all_records_for_export(c); });
    if (!live) return std::unexpected(live.error().to_string());
    SyncFullRequest request;
    request.records = payloads_of(*live, false);
    const std::string body = to_json(request);

    http::Client client;
    auto res = send_with_refresh(client, *token, [&](http::Client& c, const std::string& t) {
        return c.post(api::api_url("/api/sync/full")).bearer_auth(t).json(body);
    });
    if (!res.has_value()) return std::unexpected(std::move(res).error());
    auto reply = read_answer<SyncFullResponse>(*res, "Full sync failed");
    if (!reply.has_value()) return std::unexpected(std::move(reply).error());
    // The full-sync reply is applied with the stamp, unlike pull pages inside sync_now.
    return apply_full_sync_response(*reply);
}

}  // namespace

// ---- Records on the wire ------------------------------------------------------------------------

std::string record_to_json(const FitTestRecord& record) { return models::to_json(record); }

std::string calculate_hash(std::string_view bytes) { return util::sha256_hex(bytes); }

Outcome<FitTestRecord> json_to_record(std::string_view text) {
    auto r = models::from_json(text);
    // The parser's message is kept, prefixed so callers can tell it came from a record.
    if (!r) return std::unexpected("Failed to parse record: " + r.error());
    return std::move(r).value();
}

// Whole seconds and a nonnegative fraction: -1.5 s gives ns -1'500'000'000, secs -1 and frac
// -500'000'000, corrected to secs -2 and frac 500'000'000, which reads 1969-12-31T23:59:58.500.
std::string format_sync_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    auto secs = ns / 1'000'000'000;
    auto frac = ns % 1'000'000'000;
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    // The shortest of 3, 6 or 9 digits that loses nothing: 250 ms gives .250, 1.5 ms gives
    // .001500, and a whole second gets no fraction at all.
    if (frac != 0) {
        char digits[16];
        if (frac % 1'000'000 == 0) {
            std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(frac / 1'000'000));
        } else if (frac % 1'000 == 0) {
            std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(frac / 1'000));
        } else {
            std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
        }
        out += digits;
    }
    // Always UTC, written as +00:00.
    out += "+00:00";
    return out;
}

LocalRecordPayload make_payload(const FitTestRecord& record, std::chrono::system_clock::time_point now) {
    LocalRecordPayload p;
    p.record_data = record_to_json(record);
    // The hash is taken over the exact JSON text that is sent.
    p.record_hash = calculate_hash(p.record_data);
    // A record without a sync id gets a new random one and one without updated_at gets `now`;
    // neither value is written back to the row here.
    p.sync_id = record.sync_id ? *record.sync_id : api::new_uuid_v4();
    p.updated_at = record.updated_at ? *record.updated_at : format_sync_time(now);
    // A record without an id is sent with local_id 0.
    p.local_id = record.id.value_or(0);
    return p;
}

// ---- Sync state ---------------------------------------------------------------------------------

Result<std::string> get_sync_cursor() {
    return with_connection([](Connection& c) { return queries::get_sync_cursor(c); });
}

Result<void> set_sync_cursor(std::string_view cursor) {
    return with_connection([&](Connection& c) { return queries::set_sync_state(c, keys::SYNC_CURSOR, cursor); });
}

Result<void> set_last_sync_time() {
    std::string now = format_sync_time(std::chrono::system_clock::now());
    return with_connection([&](Connection& c) { return queries::set_sync_state(c, keys::LAST_SYNC_TIME, now); });
}

// ---- Applying replies ---------------------------------------------------------------------------

Outcome<SyncPushResult> apply_push_response(const SyncPushResponse& reply) {
    SyncPushResult result;
    if (auto failed = take_acknowledgements(reply, result)) return std::unexpected(std::move(*failed));
    if (auto failed = finish_push(result, true)) return std::unexpected(std::move(*failed));
    return result;
}

Outcome<SyncPullResult> apply_pull_response(const SyncPullResponse& reply) { return apply_pull(reply, true); }

Outcome<SyncPullResult> apply_full_sync_response(const SyncFullResponse& reply) {
    SyncPullResult result;
    if (auto failed = store_server_records(reply.records, false, {}, result)) return std::unexpected(std::move(*failed));
    if (auto failed = finish_pull(reply.cursor, true)) return std::unexpected(std::move(*failed));
    result.cursor = reply.cursor;
    result.has_more = false;
    return result;
}

// ---- Operations ---------------------------------------------------------------------------------

std::string to_json(const SyncProgress& p) {
    std::string out;
    json::ObjectWriter w(out);
    w.field("phase", p.phase).field("done", p.done).field("total", p.total);
    w.finish();
    return out;
}

Outcome<SyncPushResult> sync_push(const ProgressSink& progress) {
    auto run = lock_run();
    // A lone push stamps the last sync time itself.
    return push_locked(progress, true);
}

Outcome<SyncPullResult> sync_pull() {
    auto run = lock_run();
    auto page = pull_locked(true);
    if (!page.has_value()) return std::unexpected(std::move(page).error());
    return std::move(page->result);
}

Outcome<SyncPullResult> sync_full() {
    auto run = lock_run();
    return full_locked();
}

Outcome<SyncStatusInfo> sync_now(const ProgressSink& progress) {
    auto run = lock_run();
    // Read once, so a testing override set during the loop does not apply to this run.
    const std::uint32_t limit = pull_page_limit();
    std::uint64_t received = 0;
    report(progress, "pull", 0, std::nullopt);
    // pages counts requests made: with a limit of 3, a third page that still has more ends with
    // CURSOR_STUCK, after its records were already stored.
    for (std::uint32_t pages = 1;; ++pages) {
        auto page = pull_locked(false);
        if (!page.has_value()) return std::unexpected(std::move(page).error());
        received += page->result.pulled_count + page->result.updated_count;
        report(progress, "pull", received, std::nullopt);
        if (!page->result.has_more) break;
        // A page that answers the cursor it was sent would repeat forever, so it is treated as
        // stuck.
        if (page->result.cursor == page->sent_cursor || pages >= limit)
            return std::unexpected(std::string(CURSOR_STUCK));
    }
    // The push comes after all pages are pulled, and the time is stamped once below rather than by
    // each phase.
    auto pushed = push_locked(progress, false);
    if (!pushed.has_value()) return std::unexpected(std::move(pushed).error());
    if (auto stamped = set_last_sync_time(); !stamped) return std::unexpected(stamped.error().to_string());
    // The answer is the status after the run, not the pull or push counts.
    return get_sync_status();
}

// ---- Status and switch --------------------------------------------------------------------------

Outcome<SyncStatusInfo> get_sync_status() {
    SyncStatusInfo s;
    auto pending = with_connection([](Connection& c) { return queries::get_pending_sync_count(c); });
    if (!pending) return std::unexpected(pending.error().to_string());
    auto synced = with_connection([](Connection& c) { return queries::get_synced_count(c); });
    if (!synced) return std::unexpected(synced.error().to_string());
    auto total = with_connection([](Connection& c) { return queries::get_record_count(c); });
    if (!total) return std::unexpected(total.error().to_string());
    auto enabled = with_connection([](Connection& c) { return queries::get_sync_state(c, keys::SYNC_ENABLED); });
    if (!enabled) return std::unexpected(enabled.error().to_string());
    auto last = with_connection([](Connection& c) { return queries::get_sync_state(c, keys::LAST_SYNC_TIME); });
    if (!last) return std::unexpected(last.error().to_string());
    s.pending_changes = count_of(*pending);
    s.synced_count = count_of(*synced);
    s.total_count = count_of(*total);
    // An unset SYNC_ENABLED counts as enabled; any stored value other than "true" counts as
    // disabled.
    s.enabled = !*enabled || **enabled == "true";
    s.last_sync_time = std::move(*last);
    return s;
}

Result<void> set_sync_enabled(bool enabled) {
    return with_connection(
        [&](Connection& c) { return queries::set_sync_state(c, keys::SYNC_ENABLED, enabled ? "true" : "false"); });
}

// ---- The batch lock -----------------------------------------------------------------------------

std::unique_lock<std::mutex> lock_sync() { return std::unique_lock<std::mutex>(batch_mutex()); }

#ifdef VELNOR_TESTING
// Zero restores the default limit, as pull_page_limit reads it.
void set_max_pull_pages_for_testing(std::uint32_t pages) { max_pull_pages.store(pages); }
void set_push_batch_size_for_testing(std::size_t size) { push_batch_override.store(size); }
#endif

}  // namespace velnor::commands::sync

namespace velnor::commands::handlers {
namespace {

// Turns an Outcome into a command answer through the sync::to_json overload for its type.
template <class T>
CommandResult answer(const Outcome<T>& r) {
    if (!r.has_value()) return CommandResult::error(r.error());
    return CommandResult::value(sync::to_json(*r));
}

}  // namespace

CommandResult sync_now(framework::AppHandle& app) {
    // Each progress report is emitted to the application as an event carrying its JSON.
    return answer(sync::sync_now([&](const sync::SyncProgress& p) { app.emit(sync::SYNC_PROGRESS_EVENT, sync::to_json(p)); }));
}
CommandResult sync_pull() { return answer(sync::sync_pull()); }
CommandResult sync_push() { return answer(sync::sync_push()); }
CommandResult sync_full() { return answer(sync::sync_full()); }
CommandResult get_sync_status() { return answer(sync::get_sync_status()); }

// A successful switch answers null; the new value can be read back through get_sync_status.
CommandResult set_sync_enabled(bool enabled) {
    auto r = sync::set_sync_enabled(enabled);
    if (!r) return CommandResult::error(r.error());
    return CommandResult::null();
}

}  // namespace velnor::commands::handlers

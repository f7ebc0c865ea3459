/*
 * Turns sync requests into compact JSON, reads the service's replies back into plain structs, and
 * writes the results the sync commands answer. Each reply struct is read by read_struct from a
 * table of key, optional flag and member reader. Nested lists go through read_list or
 * read_string_list, which call the same read_json overloads element by element. read_whole runs
 * one reader over a whole body and rejects it when more than blanks follow the value. Writers
 * append to one string in place through ObjectWriter and append_list.
 */
#include "commands/sync_wire.hpp"

#include "commands/api_client.hpp"
#include "util/json_writer.hpp"

namespace velnor::commands::sync {
namespace {

using json::read_struct;

// ---- Readers ------------------------------------------------------------------------------------

template <class T>
bool read_list(json::Reader& r, std::vector<T>& out) {
    // Cleared first, so a reused struct never keeps elements from an earlier reply; after a
    // failure the list holds the elements read before the bad one.
    out.clear();
    if (!r.enter_list("a sequence")) return false;
    while (r.next_element()) {
        // Each element goes through the read_json overload for T, so a list of ServerSyncedRecord
        // is read by that struct's own key table.
        T item{};
        if (!read_json(r, item)) return false;
        out.push_back(std::move(item));
    }
    // A stopped loop alone does not prove success: a reader left in a failed state rejects the
    // list before end_list is tried.
    return !r.failed() && r.end_list();
}

// The string counterpart of read_list, used for the sync ids in a pull's deleted list.
bool read_string_list(json::Reader& r, std::vector<std::string>& out) {
    out.clear();
    if (!r.enter_list("a sequence")) return false;
    while (r.next_element()) {
        std::string s;
        if (!r.read_string(s)) return false;
        out.push_back(std::move(s));
    }
    return !r.failed() && r.end_list();
}

template <class T>
std::optional<T> read_whole(std::string_view body) {
    // The value starts value-initialised, so optional members absent from the body stay empty;
    // none is returned both for a malformed value and when finish finds more than blanks after it.
    json::Reader r(body);
    T value{};
    if (!read_json(r, value) || !r.finish()) return std::nullopt;
    return value;
}

}  // namespace

// ---- Writers ------------------------------------------------------------------------------------

void write_json(std::string& out, const LocalRecordPayload& p) {
    json::ObjectWriter w(out);
    // Keys follow LocalRecordPayload's declaration order.
    w.field("sync_id", p.sync_id)
        .field("local_id", p.local_id)
        .field("record_data", p.record_data)
        .field("record_hash", p.record_hash)
        .field("updated_at", p.updated_at);
    w.finish();
}

namespace {
void write_payloads(std::string& out, const std::vector<LocalRecordPayload>& records) {
    json::append_list(out, records, [](std::string& o, const LocalRecordPayload& p) { write_json(o, p); });
}
}  // namespace

std::string to_json(const SyncPushRequest& r) {
    // Both keys are always written, even for a batch with no records or no deletions; the records
    // are payload objects and deleted is a list of JSON strings.
    std::string out;
    out += "{\"records\":";
    write_payloads(out, r.records);
    out += ",\"deleted\":";
    json::append_list(out, r.deleted, [](std::string& o, const std::string& s) { json::append_string(o, s); });
    out += '}';
    return out;
}

std::string to_json(const SyncFullRequest& r) {
    // Only the records key: a full sync carries no deletions.
    std::string out;
    out += "{\"records\":";
    write_payloads(out, r.records);
    out += '}';
    return out;
}

bool read_json(json::Reader& r, ServerSyncedRecord& out) {
    // deleted_at is the only optional key; a record lacking sync_id, record_data or updated_at
    // rejects the whole reply.
    return read_struct(r, "struct ServerSyncedRecord",
                       {{"sync_id", false, [&](json::Reader& x) { return x.read_string(out.sync_id); }},
                        {"record_data", false, [&](json::Reader& x) { return x.read_string(out.record_data); }},
                        {"updated_at", false, [&](json::Reader& x) { return x.read_string(out.updated_at); }},
                        {"deleted_at", true, [&](json::Reader& x) { return x.read_optional_string(out.deleted_at); }}});
}

bool read_json(json::Reader& r, SyncedResultItem& out) {
    // local_id may be absent or null; sync_id and status are required, and status is kept as
    // whatever text arrived.
    return read_struct(r, "struct SyncedResultItem",
                       {{"sync_id", false, [&](json::Reader& x) { return x.read_string(out.sync_id); }},
                        {"local_id", true, [&](json::Reader& x) { return x.read_optional_i64(out.local_id); }},
                        {"status", false, [&](json::Reader& x) { return x.read_string(out.status); }}});
}

bool read_json(json::Reader& r, SyncPullResponse& out) {
    // All four keys are required, so a page without has_more or cursor is rejected rather than
    // read as the last page.
    return read_struct(r, "struct SyncPullResponse",
                       {{"records", false, [&](json::Reader& x) { return read_list(x, out.records); }},
                        {"deleted", false, [&](json::Reader& x) { return read_string_list(x, out.deleted); }},
                        {"cursor", false, [&](json::Reader& x) { return x.read_string(out.cursor); }},
                        {"has_more", false, [&](json::Reader& x) { return x.read_bool(out.has_more); }}});
}

bool read_json(json::Reader& r, SyncPushResponse& out) {
    // deleted_count is read as a signed integer; apply_push_response counts a negative value as 0.
    return read_struct(r, "struct SyncPushResponse",
                       {{"synced", false, [&](json::Reader& x) { return read_list(x, out.synced); }},
                        {"deleted_count", false, [&](json::Reader& x) { return x.read_i64(out.deleted_count); }}});
}

bool read_json(json::Reader& r, SyncFullResponse& out) {
    // No deleted list and no has_more: one reply carries the service's whole set and the new
    // cursor.
    return read_struct(r, "struct SyncFullResponse",
                       {{"records", false, [&](json::Reader& x) { return read_list(x, out.records); }},
                        {"cursor", false, [&](json::Reader& x) { return x.read_string(out.cursor); }}});
}

// Each parser returns none on any mismatch and keeps no error text, since the reader lives only
// inside read_whole.
std::optional<SyncPullResponse> read_pull_response(std::string_view body) { return read_whole<SyncPullResponse>(body); }
std::optional<SyncPushResponse> read_push_response(std::string_view body) { return read_whole<SyncPushResponse>(body); }
std::optional<SyncFullResponse> read_full_response(std::string_view body) { return read_whole<SyncFullResponse>(body); }

// ---- Results ------------------------------------------------------------------------------------

std::string to_json(const SyncPushResult& r) {
    // Result writers emit each member under its own name in declaration order, the object shape
    // sent to the front end.
    std::string out;
    json::ObjectWriter w(out);
    w.field("pushed_count", r.pushed_count)
        .field("created_count", r.created_count)
        .field("updated_count", r.updated_count)
        .field("conflict_count", r.conflict_count)
        .field("deleted_count", r.deleted_count);
    w.finish();
    return out;
}

std::string to_json(const SyncPullResult& r) {
    std::string out;
    json::ObjectWriter w(out);
    w.field("pulled_count", r.pulled_count)
        .field("updated_count", r.updated_count)
        .field("deleted_count", r.deleted_count)
        .field("cursor", r.cursor)
        .field("has_more", r.has_more);
    w.finish();
    return out;
}

std::string to_json(const SyncStatusInfo& s) {
    std::string out;
    json::ObjectWriter w(out);
    w.field("enabled", s.enabled)
        .field("last_sync_time", s.last_sync_time)
        .field("pending_changes", s.pending_changes)
        .field("synced_count", s.synced_count)
        .field("total_count", s.total_count);
    w.finish();
    return out;
}

}  // namespace velnor::commands::sync

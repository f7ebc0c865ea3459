#pragma once
// Sync on the wire: the payloads a push or full sync sends, the replies read back, their JSON writers
// and strict readers, and what the sync commands answer.
//
// Writers emit compact JSON, one key per member in declaration order, never null. Readers are strict
// about what matters and lenient about order: any key order, unknown keys ignored, optional members
// absent or null; a duplicate key, a missing required member or a mistyped value rejects the reply.
// A positional array (members in declaration order) is accepted wherever an object is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_reader.hpp"

namespace velnor::commands::sync {

// ---- Sent ---------------------------------------------------------------------------------------

struct LocalRecordPayload {
    std::optional<std::string> sync_id;  // always set by this client: the record's own or a fresh one
    std::int64_t local_id = 0;           // the row id; 0 when the record has none
    std::string record_data;             // the record's JSON text
    std::string record_hash;             // SHA-256 hex of record_data
    std::string updated_at;              // as stored, or the time of sending

    bool operator==(const LocalRecordPayload&) const = default;
};

struct SyncPushRequest {
    std::vector<LocalRecordPayload> records;
    std::vector<std::string> deleted;  // sync ids of local deletions not yet taken by the service
};

struct SyncFullRequest {
    std::vector<LocalRecordPayload> records;
};

void write_json(std::string& out, const LocalRecordPayload& p);
std::string to_json(const SyncPushRequest& r);
std::string to_json(const SyncFullRequest& r);

// ---- Read ---------------------------------------------------------------------------------------

struct ServerSyncedRecord {
    std::string sync_id;
    std::string record_data;  // a record's JSON text
    std::string updated_at;
    std::optional<std::string> deleted_at;

    bool operator==(const ServerSyncedRecord&) const = default;
};

struct SyncedResultItem {
    std::string sync_id;
    std::optional<std::int64_t> local_id;
    std::string status;  // "created", "updated", "conflict" or any other text

    bool operator==(const SyncedResultItem&) const = default;
};

struct SyncPullResponse {
    std::vector<ServerSyncedRecord> records;
    std::vector<std::string> deleted;
    std::string cursor;
    bool has_more = false;
};

struct SyncPushResponse {
    std::vector<SyncedResultItem> synced;
    std::int64_t deleted_count = 0;
};

struct SyncFullResponse {
    std::vector<ServerSyncedRecord> records;
    std::string cursor;
};

// Each reads one value at the reader's position; on failure the reader holds the error.
bool read_json(json::Reader& r, ServerSyncedRecord& out);
bool read_json(json::Reader& r, SyncedResultItem& out);
bool read_json(json::Reader& r, SyncPullResponse& out);
bool read_json(json::Reader& r, SyncPushResponse& out);
bool read_json(json::Reader& r, SyncFullResponse& out);

// A whole body holding one reply, followed by nothing but blanks; none when it does not fit.
std::optional<SyncPullResponse> read_pull_response(std::string_view body);
std::optional<SyncPushResponse> read_push_response(std::string_view body);
std::optional<SyncFullResponse> read_full_response(std::string_view body);

// ---- Answered to the front end ------------------------------------------------------------------

struct SyncPushResult {
    std::uint64_t pushed_count = 0;
    std::uint64_t created_count = 0;
    std::uint64_t updated_count = 0;
    std::uint64_t conflict_count = 0;
    std::uint64_t deleted_count = 0;

    bool operator==(const SyncPushResult&) const = default;
};

struct SyncPullResult {
    std::uint64_t pulled_count = 0;
    std::uint64_t updated_count = 0;
    std::uint64_t deleted_count = 0;
    std::string cursor;
    bool has_more = false;

    bool operator==(const SyncPullResult&) const = default;
};

struct SyncStatusInfo {
    bool enabled = true;
    std::optional<std::string> last_sync_time;
    std::uint64_t pending_changes = 0;
    std::uint64_t synced_count = 0;
    std::uint64_t total_count = 0;

    bool operator==(const SyncStatusInfo&) const = default;
};

std::string to_json(const SyncPushResult& r);
std::string to_json(const SyncPullResult& r);
std::string to_json(const SyncStatusInfo& s);

}  // namespace velnor::commands::sync

#pragma once
// The fake account service's record synchronisation: per user, the records by sync id, each change
// numbered by a sequence that serves as the pull cursor (its decimal text; any other cursor counts
// as the start).
//
// Push checks every record's hash (SHA-256 of its record data) before taking anything, answers a
// 400 on a mismatch, creates unknown sync ids, takes a known one unless the stored copy is newer
// than the pushed updated_at ("conflict": the service keeps its copy), and marks the listed sync
// ids deleted. Pull answers the changes after the cursor in sequence order, a page at a time with
// has_more; a deleted record comes as a record with deleted_at and its sync id in "deleted". Full
// sync takes the records as a push does and answers every live record.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velnor::testing {

struct SyncAnswer {
    int status = 200;
    std::string body;
};

struct ServerRecord {
    std::string sync_id;
    std::string record_data;
    std::string updated_at;  // the service's time of the last change, RFC 3339
    std::optional<std::string> deleted_at;
    std::uint64_t seq = 0;   // the number of the last change
};

class FakeSyncStore {
public:
    // Answers one request of a sync route ("/api/sync/...") for a signed-in user; `query` is raw.
    SyncAnswer serve(std::int64_t user_id, const std::string& method, const std::string& path, const std::string& query,
                     const std::string& body);

    // A user's records in the order of their last change.
    std::vector<ServerRecord> records(std::int64_t user_id) const;
    // Pull pages hold at most this many changes (0: as many as the request's limit).
    void set_page_size(std::size_t n);
    // Every pull answers an empty page with has_more true and a cursor one further.
    void set_endless_pages(bool on);
    // Runs on the service's thread when a push arrives, before it is read and answered.
    void on_push(std::function<void()> hook);

private:
    struct UserStore {
        std::map<std::string, ServerRecord> by_sync_id;
        std::map<std::uint64_t, std::string> by_seq;  // each record's last change, for the pull's pages
        std::uint64_t seq = 0;
        // Numbers a change of the record.
        void changed(ServerRecord& r);
    };
    SyncAnswer push(UserStore& s, const std::string& body);
    SyncAnswer pull(UserStore& s, const std::string& query);
    SyncAnswer full(UserStore& s, const std::string& body);

    mutable std::mutex mu_;
    std::map<std::int64_t, UserStore> users_;
    std::size_t page_size_ = 0;
    bool endless_ = false;
    std::function<void()> on_push_;
};

}  // namespace velnor::testing

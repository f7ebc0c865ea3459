/*
 * Serves the fake sync routes from per-user stores held in memory. serve picks the route under one
 * mutex. push and full check the whole body with read_payloads before take applies each payload,
 * and pull pages through by_seq. Every change goes through UserStore::changed, which gives the
 * record the next sequence number and moves its single by_seq entry. So by_seq lists each record
 * once, in the order of its latest change, and a pull cursor is the last number a client has seen.
 * Stored times come from the store's own clock, never from the client.
 */
#include "support/fake_api_sync.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>

#include "util/hash.hpp"

namespace velnor::testing {
namespace {

using nlohmann::json;

// Success answers carry 200 and the dumped JSON; errors carry the given status and a body of the
// form {"error": text}.
SyncAnswer ok(const json& j) { return {200, j.dump()}; }
SyncAnswer err(int status, const std::string& text) { return {status, json{{"error", text}}.dump()}; }

// Current UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ, 24 characters: strftime writes the first 19 and
// snprintf appends the milliseconds, both taken from the same millisecond count so they agree.
std::string now_text() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
    return buf;
}

// "2024-05-01 10:00:00" and "2024-05-01T10:00:00.5+00:00" compare by their first 19 characters.
std::string comparable(std::string t) {
    if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
    return t.substr(0, 19);
}

std::string new_sync_id() {
    // The generator and its mutex are shared by every call; the lock keeps two draws from
    // interleaving.
    static std::mt19937_64 rng{std::random_device{}()};
    static std::mutex m;
    std::lock_guard lock(m);
    char buf[40];
    std::uint64_t a = rng(), b = rng();
    // Shaped like a version-4 UUID: 36 characters in 8-4-4-4-12 hex groups, the third group forced
    // to start with 4 and the fourth with 8; a supplies the first three groups, b the last two.
    std::snprintf(buf, sizeof buf, "%08llx-%04llx-4%03llx-8%03llx-%012llx", (unsigned long long)(a >> 32),
                  (unsigned long long)((a >> 16) & 0xffff), (unsigned long long)(a & 0xfff),
                  (unsigned long long)(b >> 52), (unsigned long long)(b & 0xffffffffffffULL));
    return buf;
}

std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // '+' decodes to a space and %XX to the byte with that hex value, as in form-encoded query
        // strings.
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::optional<std::string> query_param(const std::string& query, std::string_view name) {
    std::size_t start = 0;
    // Splits on '&' and decodes each name before comparing, so the first pair whose decoded name
    // matches wins; a pair with no '=' yields an empty value.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string_view pair(query.data() + start, end - start);
        auto eq = pair.find('=');
        if (url_decode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
        start = end + 1;
    }
    return std::nullopt;
}

// The sequence number a cursor stands for; any text that is not a decimal number is the start.
std::uint64_t cursor_seq(const std::string& cursor) {
    // At most 19 digits so std::stoull cannot overflow, since every 19-digit number is below 2^64;
    // e.g. "42" gives 42, while "abc" or "-1" give 0.
    if (cursor.empty() || cursor.size() > 19 || !std::all_of(cursor.begin(), cursor.end(), ::isdigit)) return 0;
    return std::stoull(cursor);
}

json record_json(const ServerRecord& r) {
    return {{"sync_id", r.sync_id},
            {"record_data", r.record_data},
            {"updated_at", r.updated_at},
            {"deleted_at", r.deleted_at ? json(*r.deleted_at) : json(nullptr)}};
}

// One pushed record after validation; sync_id is unset when the client sent null, and local_id is
// only echoed back in push answers.
struct Payload {
    std::optional<std::string> sync_id;
    std::int64_t local_id = 0;
    std::string record_data;
    std::string updated_at;
};

// Reads the payloads of a push or full-sync body, checking every hash; an error answer otherwise.
std::optional<SyncAnswer> read_payloads(const json& body, std::vector<Payload>& out) {
    if (!body.is_object() || !body.contains("records") || !body["records"].is_array())
        return err(400, "Invalid request body");
    // Every payload is checked (shape, hash, record_data parsing as JSON) before the caller
    // changes anything, so one bad record rejects the whole request; out may then hold the earlier
    // payloads, which the callers drop.
    for (const auto& p : body["records"]) {
        if (!p.is_object() || !p.contains("record_data") || !p["record_data"].is_string() ||
            !p.contains("record_hash") || !p["record_hash"].is_string() || !p.contains("updated_at") ||
            !p["updated_at"].is_string() || !p.contains("local_id") || !p["local_id"].is_number_integer() ||
            !p.contains("sync_id") || !(p["sync_id"].is_string() || p["sync_id"].is_null()))
            return err(400, "Invalid record payload");
        Payload x;
        x.record_data = p["record_data"].get<std::string>();
        // The hash is compared as exact text against util::sha256_hex of the record data as sent,
        // before that data is parsed.
        if (util::sha256_hex(x.record_data) != p["record_hash"].get<std::string>())
            return err(400, "Record hash mismatch");
        if (!json::accept(x.record_data)) return err(400, "Invalid record data");
        if (p["sync_id"].is_string()) x.sync_id = p["sync_id"].get<std::string>();
        x.local_id = p["local_id"].get<std::int64_t>();
        x.updated_at = p["updated_at"].get<std::string>();
        out.push_back(std::move(x));
    }
    return std::nullopt;
}

// Takes one payload; answers its status.
template <class Store>
std::string take(Store& s, const Payload& p, std::string& sync_id) {
    // A null or empty sync id gets a fresh one; a client-chosen id the store has never seen is
    // created under that id, not rejected.
    sync_id = p.sync_id && !p.sync_id->empty() ? *p.sync_id : new_sync_id();
    auto it = s.by_sync_id.find(sync_id);
    if (it == s.by_sync_id.end()) {
        // A new record takes the service's clock for updated_at, not the pushed time, and changed
        // numbers its first change.
        ServerRecord& r = s.by_sync_id[sync_id] = ServerRecord{sync_id, p.record_data, now_text(), std::nullopt, 0};
        s.changed(r);
        return "created";
    }
    ServerRecord& r = it->second;
    // A deleted record never comes back through a push. Times compare on their first 19
    // characters, so sub-second parts are ignored: pushed 10:00:05.9 against stored 10:00:06.1
    // conflicts, while 10:00:06.0 against 10:00:06.9 counts as not older and updates.
    if (r.deleted_at || comparable(p.updated_at) < comparable(r.updated_at)) return "conflict";
    r.record_data = p.record_data;
    r.updated_at = now_text();
    s.changed(r);
    return "updated";
}

}  // namespace

void FakeSyncStore::UserStore::changed(ServerRecord& r) {
    // Dropping the old entry keeps one by_seq entry per record; seq 0 marks a record never
    // numbered, which is why numbering starts at 1.
    if (r.seq != 0) by_seq.erase(r.seq);
    r.seq = ++seq;
    by_seq.emplace(r.seq, r.sync_id);
}

SyncAnswer FakeSyncStore::serve(std::int64_t user_id, const std::string& method, const std::string& path,
                                const std::string& query, const std::string& body) {
    if (method == "POST" && path == "/api/sync/push") {
        // The hook runs before the store is locked, so it may look at the records.
        std::function<void()> hook;
        {
            std::lock_guard lock(mu_);
            // Copied under the lock so a concurrent on_push cannot swap it mid-call; other
            // requests may still run between the hook and the push.
            hook = on_push_;
        }
        if (hook) hook();
        std::lock_guard lock(mu_);
        // users_[user_id] creates an empty store on a user's first request, so every route answers
        // for an unknown user.
        return push(users_[user_id], body);
    }
    std::lock_guard lock(mu_);
    if (method == "GET" && path == "/api/sync/pull") return pull(users_[user_id], query);
    if (method == "POST" && path == "/api/sync/full") return full(users_[user_id], body);
    return err(404, "Not found");
}

SyncAnswer FakeSyncStore::push(UserStore& s, const std::string& text) {
    json body = json::parse(text, nullptr, false);
    std::vector<Payload> payloads;
    if (auto bad = read_payloads(body, payloads)) return *bad;
    // The deleted list is checked in full before any record is taken, so a malformed list changes
    // nothing.
    if (!body.contains("deleted") || !body["deleted"].is_array()) return err(400, "Invalid request body");
    for (const auto& d : body["deleted"])
        if (!d.is_string()) return err(400, "Invalid request body");

    json synced = json::array();
    // Payloads are taken in body order; a later payload with the same sync id meets the earlier
    // one's result.
    for (const auto& p : payloads) {
        std::string sync_id;
        std::string status = take(s, p, sync_id);
        synced.push_back({{"sync_id", sync_id}, {"local_id", p.local_id}, {"status", status}});
    }
    std::int64_t deleted = 0;
    // Deletions run after the records, so a sync id pushed and listed as deleted in one request
    // ends deleted. Unknown or already deleted ids are skipped and not counted; a deletion stamps
    // updated_at with deleted_at and is a numbered change, so pulls see it.
    for (const auto& d : body["deleted"]) {
        auto it = s.by_sync_id.find(d.get<std::string>());
        if (it == s.by_sync_id.end() || it->second.deleted_at) continue;
        it->second.deleted_at = now_text();
        it->second.updated_at = *it->second.deleted_at;
        s.changed(it->second);
        ++deleted;
    }
    return ok({{"synced", synced}, {"deleted_count", deleted}});
}

SyncAnswer FakeSyncStore::pull(UserStore& s, const std::string& query) {
    std::string cursor = query_param(query, "cursor").value_or("");
    std::uint64_t after = cursor_seq(cursor);
    // Ignores the store and moves the cursor one on, e.g. cursor "7" gets "8", so a client that
    // follows has_more never stops.
    if (endless_)
        return ok({{"records", json::array()}, {"deleted", json::array()}, {"cursor", std::to_string(after + 1)},
                   {"has_more", true}});
    std::size_t limit = 100;
    // A missing, empty or non-digit limit keeps 100; page_size_ then caps it.
    if (auto l = query_param(query, "limit"); l && !l->empty() && std::all_of(l->begin(), l->end(), ::isdigit))
        limit = std::stoul(*l);
    if (page_size_ != 0) limit = std::min(limit, page_size_);

    std::vector<const ServerRecord*> changes;
    // upper_bound skips the change the cursor names. E.g. changes 1 to 5, cursor "2", limit 2: the
    // page holds 3 and 4, has_more is true and the next cursor is "4".
    auto next = s.by_seq.upper_bound(after);
    for (; next != s.by_seq.end() && changes.size() < limit; ++next) changes.push_back(&s.by_sync_id.at(next->second));
    bool has_more = next != s.by_seq.end();

    json records = json::array(), deleted = json::array();
    for (const ServerRecord* r : changes) {
        records.push_back(record_json(*r));
        if (r->deleted_at) deleted.push_back(r->sync_id);
    }
    // An empty page, from nothing newer or a limit of 0, hands the same cursor back.
    std::uint64_t last = changes.empty() ? after : changes.back()->seq;
    return ok({{"records", records}, {"deleted", deleted}, {"cursor", std::to_string(last)}, {"has_more", has_more}});
}

SyncAnswer FakeSyncStore::full(UserStore& s, const std::string& text) {
    json body = json::parse(text, nullptr, false);
    std::vector<Payload> payloads;
    if (auto bad = read_payloads(body, payloads)) return *bad;
    // Statuses are dropped: a conflicting payload just leaves the service's copy, which the answer
    // then carries.
    for (const auto& p : payloads) {
        std::string sync_id;
        take(s, p, sync_id);
    }
    json records = json::array();
    std::vector<const ServerRecord*> live;
    for (const auto& [id, r] : s.by_sync_id)
        if (!r.deleted_at) live.push_back(&r);
    // Live records only, in change order; the cursor is the latest change number, so a pull from
    // it sees only changes made after this sync.
    std::sort(live.begin(), live.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
    for (const ServerRecord* r : live) records.push_back(record_json(*r));
    return ok({{"records", records}, {"cursor", std::to_string(s.seq)}});
}

// Copies deleted records too; an unknown user gives an empty list without a store being created.
std::vector<ServerRecord> FakeSyncStore::records(std::int64_t user_id) const {
    std::lock_guard lock(mu_);
    std::vector<ServerRecord> out;
    if (auto it = users_.find(user_id); it != users_.end())
        for (const auto& [id, r] : it->second.by_sync_id) out.push_back(r);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    return out;
}

void FakeSyncStore::set_page_size(std::size_t n) {
    std::lock_guard lock(mu_);
    page_size_ = n;
}

void FakeSyncStore::set_endless_pages(bool on) {
    std::lock_guard lock(mu_);
    endless_ = on;
}

void FakeSyncStore::on_push(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_push_ = std::move(hook);
}

}  // namespace velnor::testing

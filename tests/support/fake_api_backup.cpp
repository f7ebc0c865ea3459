/*
 * Serves the /api/backup/ routes from in-memory state behind one mutex: backups in upload order, a
 * schedule per user and optional per-user overrides of the pending flag. serve() takes the lock,
 * checks the path prefix, then picks a branch by method and the rest of the path; the test
 * controls take the same lock. store(), pending() and schedule_json() expect the lock to be held
 * already. store() is shared by the upload route and add(), so both give the same ids, checksum,
 * schedule update and pruning. A nullopt answer tells the caller the route was not matched.
 */
#include "support/fake_api_backup.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "util/hash.hpp"

namespace velnor::testing {
namespace {

using nlohmann::json;

using Answer = FakeBackupService::Answer;

Answer ok(const json& j, int status = 200) { return {status, j.dump()}; }
Answer err(int status, const std::string& text) { return {status, json{{"error", text}}.dump()}; }

// Formats a UTC ISO-8601 time whose six-digit fraction is the caller's number, not the clock's;
// for example micros 7 prints ".000007Z".
std::string timestamp(std::chrono::sys_seconds t, long long micros) {
    using namespace std::chrono;
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss hms{t - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), micros);
    return buf;
}

// The time is truncated to whole seconds, so the fraction field is left free for the backup id.
std::chrono::sys_seconds now_seconds() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Creation times are strictly increasing, so the order of upload is the order of creation.
std::string created_at(std::int64_t id) { return timestamp(now_seconds(), static_cast<long long>(id)); }

// Any text other than "daily" or "monthly", "weekly" included, gives 7 days; "monthly" is a flat
// 30 days.
std::chrono::days period(const std::string& frequency) {
    return std::chrono::days(frequency == "daily" ? 1 : frequency == "monthly" ? 30 : 7);
}

// file_size is measured from the stored content rather than kept as a field.
json info_json(const FakeBackup& b) {
    return {{"id", b.id},
            {"filename", b.filename},
            {"file_size", static_cast<std::int64_t>(b.content.size())},
            {"record_count", b.record_count},
            {"checksum", b.checksum},
            {"backup_type", b.backup_type},
            {"created_at", b.created_at}};
}

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

// The record count is the length of data.fit_tests. Content that does not parse, or has another
// shape, gives 0, because parse is called with exceptions off.
FakeBackup FakeBackupService::store(std::int64_t user_id, std::string backup_type, std::string content,
                                    std::int64_t& removed) {
    json parsed = json::parse(content, nullptr, false);
    std::int64_t count = 0;
    if (parsed.is_object() && parsed.contains("data") && parsed["data"].is_object() &&
        parsed["data"].contains("fit_tests") && parsed["data"]["fit_tests"].is_array())
        count = static_cast<std::int64_t>(parsed["data"]["fit_tests"].size());
    FakeBackup b;
    // Ids only grow, so they are never reused after a delete or a prune.
    b.id = next_id_++;
    b.user_id = user_id;
    b.filename = "backup_" + std::to_string(b.id) + ".json";
    b.backup_type = std::move(backup_type);
    b.checksum = util::sha256_hex(content);
    b.content = std::move(content);
    b.record_count = count;
    b.created_at = created_at(b.id);
    backups_.push_back(b);
    // operator[] creates a default, disabled schedule if the user has none, so the last backup is
    // recorded even for users who never set a schedule.
    schedules_[user_id].last_backup_at = b.created_at;
    schedules_[user_id].last_backup_time = now_seconds();

    // backups_ is kept in upload order, so the first match is the user's oldest backup. With
    // kKeptPerUser at 10, an 11th upload erases one backup and reports removed = 1.
    removed = 0;
    auto mine = [&] {
        return static_cast<std::size_t>(
            std::count_if(backups_.begin(), backups_.end(), [&](const FakeBackup& x) { return x.user_id == user_id; }));
    };
    while (mine() > kKeptPerUser) {
        backups_.erase(std::find_if(backups_.begin(), backups_.end(),
                                    [&](const FakeBackup& x) { return x.user_id == user_id; }));
        ++removed;
    }
    return b;
}

// A set override wins. Otherwise a backup is due only while the schedule is on and the user has no
// backup at all, so a first upload clears it.
bool FakeBackupService::pending(std::int64_t user_id) const {
    if (auto it = pending_.find(user_id); it != pending_.end()) return it->second;
    auto s = schedules_.find(user_id);
    bool enabled = s != schedules_.end() && s->second.enabled;
    bool any = std::any_of(backups_.begin(), backups_.end(), [&](const FakeBackup& b) { return b.user_id == user_id; });
    return enabled && !any;
}

std::string FakeBackupService::schedule_json(std::int64_t user_id) const {
    FakeSchedule s;
    if (auto it = schedules_.find(user_id); it != schedules_.end()) s = it->second;
    json next = nullptr;
    // When the schedule is on, the next time is the last backup plus the period, or now if there
    // has been no backup. A daily schedule last run at T gives T + 1 day with a zero fraction.
    // When it is off, the value is null.
    if (s.enabled) next = timestamp(s.last_backup_time ? *s.last_backup_time + period(s.frequency) : now_seconds(), 0);
    return json{{"enabled", s.enabled},
                {"frequency", s.frequency},
                {"last_backup_at", optional_text(s.last_backup_at)},
                {"next_backup_at", next},
                {"backup_pending", pending(user_id)},
                {"user_id", user_id}}
        .dump();
}

std::optional<Answer> FakeBackupService::serve(std::string_view method, std::string_view path, std::int64_t user_id,
                                               std::string_view body,
                                               const std::vector<httplib::MultipartFormData>& parts) {
    constexpr std::string_view kPrefix = "/api/backup/";
    if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    std::string_view rest = path.substr(kPrefix.size());
    std::lock_guard lock(mu_);
    // Ids are compared as text, so "07" does not find backup 7. Another user's backup looks the
    // same as a missing one (404).
    auto mine = [&](std::string_view id) {
        return std::find_if(backups_.begin(), backups_.end(), [&](const FakeBackup& b) {
            return b.user_id == user_id && std::to_string(b.id) == id;
        });
    };

    // Both form parts must be present; if a name repeats, the last part wins. The file part must
    // be named backup.json with type application/json.
    if (method == "POST" && rest == "upload") {
        const httplib::MultipartFormData *type = nullptr, *file = nullptr;
        for (const auto& p : parts) {
            if (p.name == "backup_type") type = &p;
            if (p.name == "backup") file = &p;
        }
        if (!type || !file) return err(400, "Missing backup file");
        if (file->filename != "backup.json" || file->content_type != "application/json")
            return err(400, "The backup must be a JSON file");
        std::int64_t removed = 0;
        FakeBackup b = store(user_id, type->content, file->content, removed);
        // deleted_old_backups is null rather than 0 when nothing was pruned.
        return ok({{"success", true},
                   {"backup", info_json(b)},
                   {"deleted_old_backups", removed > 0 ? json(removed) : json(nullptr)}});
    }
    if (method == "GET" && rest == "list") {
        json list = json::array();
        // Walking in reverse gives the newest backup first.
        for (auto b = backups_.rbegin(); b != backups_.rend(); ++b)
            if (b->user_id == user_id) list.push_back(info_json(*b));
        return ok({{"backups", list}, {"total", static_cast<std::int64_t>(list.size())}});
    }
    // 9 is the length of "download/". The stored content is sent back byte for byte.
    if (method == "GET" && rest.substr(0, 9) == "download/") {
        auto it = mine(rest.substr(9));
        if (it == backups_.end()) return err(404, "Backup not found");
        return Answer{200, it->content, "application/json"};
    }
    if (method == "GET" && rest == "schedule") return Answer{200, schedule_json(user_id)};
    if (method == "PUT" && rest == "schedule") {
        // Only enabled and frequency change. The last-backup fields stay, and the reply nests
        // schedule_json's text inside a success object.
        json req = json::parse(body, nullptr, false);
        if (!req.is_object() || !req.contains("enabled") || !req["enabled"].is_boolean() ||
            !req.contains("frequency") || !req["frequency"].is_string())
            return err(400, "Invalid request body");
        std::string frequency = req["frequency"].get<std::string>();
        if (frequency != "daily" && frequency != "weekly" && frequency != "monthly")
            return err(400, "Invalid frequency");
        FakeSchedule& s = schedules_[user_id];
        s.enabled = req["enabled"].get<bool>();
        s.frequency = frequency;
        return Answer{200, R"({"success":true,"schedule":)" + schedule_json(user_id) + "}"};
    }
    if (method == "GET" && rest == "status") {
        FakeSchedule s;
        if (auto it = schedules_.find(user_id); it != schedules_.end()) s = it->second;
        auto total = std::count_if(backups_.begin(), backups_.end(),
                                   [&](const FakeBackup& b) { return b.user_id == user_id; });
        return ok({{"backup_pending", pending(user_id)},
                   {"schedule_enabled", s.enabled},
                   {"last_backup_at", optional_text(s.last_backup_at)},
                   {"total_backups", static_cast<std::int64_t>(total)}});
    }
    // Any single path segment is taken as an id. Deleting a backup leaves the schedule's
    // last_backup_at unchanged.
    if (method == "DELETE" && rest.find('/') == std::string_view::npos) {
        auto it = mine(rest);
        if (it == backups_.end()) return err(404, "Backup not found");
        backups_.erase(it);
        return ok({{"success", true}, {"message", "Backup deleted"}});
    }
    // Unknown methods or paths under the prefix also return nullopt.
    return std::nullopt;
}

std::int64_t FakeBackupService::add(std::int64_t user_id, std::string backup_type, std::string content) {
    std::lock_guard lock(mu_);
    std::int64_t removed = 0;
    // The count of pruned backups is thrown away here.
    return store(user_id, std::move(backup_type), std::move(content), removed).id;
}

// Returns copies in upload order, oldest first, unlike the list route.
std::vector<FakeBackup> FakeBackupService::backups(std::int64_t user_id) const {
    std::lock_guard lock(mu_);
    std::vector<FakeBackup> out;
    for (const auto& b : backups_)
        if (b.user_id == user_id) out.push_back(b);
    return out;
}

FakeSchedule FakeBackupService::schedule(std::int64_t user_id) const {
    std::lock_guard lock(mu_);
    auto it = schedules_.find(user_id);
    // A user with no schedule gets a default one, and nothing is inserted into the map.
    return it == schedules_.end() ? FakeSchedule{} : it->second;
}

void FakeBackupService::set_pending(std::int64_t user_id, std::optional<bool> pending) {
    std::lock_guard lock(mu_);
    // nullopt removes the override, so pending() goes back to deriving the flag.
    if (pending) {
        pending_[user_id] = *pending;
    } else {
        pending_.erase(user_id);
    }
}

}  // namespace velnor::testing

#pragma once
// The cloud-backup side of the fake account service: stored backups, the backup schedule and the
// backup status, per user; the list answers the newest backup first. FakeApi hands it every /api/backup/
// request of a signed-in user.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct MultipartFormData;
}

namespace velnor::testing {

struct FakeBackup {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string filename;
    std::string backup_type;
    std::string content;
    std::int64_t record_count = 0;
    std::string checksum;
    std::string created_at;
};

struct FakeSchedule {
    bool enabled = false;
    std::string frequency = "weekly";
    std::optional<std::string> last_backup_at;
    std::optional<std::chrono::sys_seconds> last_backup_time;
};

class FakeBackupService {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
    };

    // Uploads beyond this many per user remove the oldest ones.
    static constexpr std::size_t kKeptPerUser = 10;

    // Answers a backup route of a signed-in user; none when the path is no backup route.
    std::optional<Answer> serve(std::string_view method, std::string_view path, std::int64_t user_id,
                                std::string_view body, const std::vector<httplib::MultipartFormData>& parts);

    // Test controls.
    // Stores a backup as an upload would and answers its id.
    std::int64_t add(std::int64_t user_id, std::string backup_type, std::string content);
    std::vector<FakeBackup> backups(std::int64_t user_id) const;
    FakeSchedule schedule(std::int64_t user_id) const;
    // Overrides whether the status reports a scheduled backup as due (none: due when the schedule is
    // on and the user has no backup yet).
    void set_pending(std::int64_t user_id, std::optional<bool> pending);

private:
    FakeBackup store(std::int64_t user_id, std::string backup_type, std::string content, std::int64_t& removed);
    bool pending(std::int64_t user_id) const;
    std::string schedule_json(std::int64_t user_id) const;

    mutable std::mutex mu_;
    std::vector<FakeBackup> backups_;
    std::map<std::int64_t, FakeSchedule> schedules_;
    std::map<std::int64_t, bool> pending_;
    std::int64_t next_id_ = 1;
};

}  // namespace velnor::testing

#include "database/models.hpp"

#include "util/json_writer.hpp"

namespace velnor::database::models {

void write_json(std::string& out, const FitTestRecord& r) {
    json::ObjectWriter w(out);
    w.field("id", r.id)
        .field("created_at", r.created_at)
        .field("sync_id", r.sync_id)
        .field("updated_at", r.updated_at)
        .field("deleted_at", r.deleted_at)
        .field("is_synced", r.is_synced);
    for (const auto& f : DATA_FIELDS) w.field(f.name, r.*f.member);
    w.finish();
}

std::string to_json(const FitTestRecord& r) {
    std::string out;
    out.reserve(1024);
    write_json(out, r);
    return out;
}

std::string to_json(const std::vector<FitTestRecord>& records) {
    std::string out;
    out.reserve(records.size() * 1024 + 2);
    json::append_list(out, records, [](std::string& o, const FitTestRecord& r) { write_json(o, r); });
    return out;
}

void write_json(std::string& out, const ProcessResult& r) {
    json::ObjectWriter w(out);
    w.field("success", r.success).field("message", r.message).field("record_id", r.record_id).field("is_duplicate", r.is_duplicate);
    w.finish();
}

std::string to_json(const ProcessResult& r) {
    std::string out;
    write_json(out, r);
    return out;
}

std::string to_json(const std::vector<ProcessResult>& results) {
    std::string out;
    json::append_list(out, results, [](std::string& o, const ProcessResult& r) { write_json(o, r); });
    return out;
}

}  // namespace velnor::database::models

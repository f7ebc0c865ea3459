#include "commands/backup_document.hpp"

#include <cstdio>
#include <functional>
#include <initializer_list>

#include "database/connection.hpp"
#include "database/queries.hpp"
#include "util/hash.hpp"
#include "util/json_writer.hpp"

namespace velnor::commands::backup {
namespace {

using database::Connection;

// One member of a document object: its key and how its value is read.
struct Member {
    std::string_view name;
    std::function<bool(json::Reader&)> read;
};

// Reads one struct of the document: an object with every member required (keys in any order,
// unknown keys skipped, a repeated key refused), or a list of exactly its values in member order.
bool read_struct(json::Reader& r, std::string_view expected, std::initializer_list<Member> members) {
    auto c = r.peek_value();
    if (!c) return false;
    if (*c == '[') {
        if (!r.enter_list(expected)) return false;
        std::size_t n = 0;
        for (const Member& m : members) {
            if (!r.next_element()) {
                if (r.failed() || !r.end_list()) return false;
                return r.fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected) +
                              " with " + std::to_string(members.size()) +
                              (members.size() == 1 ? " element" : " elements"));
            }
            if (!m.read(r)) return false;
            ++n;
        }
        return r.end_list();
    }
    if (!r.enter_object(expected)) return false;
    std::vector<bool> seen(members.size(), false);
    std::string key;
    while (r.next_key(key)) {
        std::size_t i = 0;
        const Member* match = nullptr;
        for (const Member& m : members) {
            if (m.name == key) {
                match = &m;
                break;
            }
            ++i;
        }
        if (!match) {
            if (!r.colon() || !r.skip_value()) return false;
            continue;
        }
        if (seen[i]) return r.fail_duplicate_field(match->name);
        seen[i] = true;
        if (!r.colon() || !match->read(r)) return false;
    }
    if (r.failed() || !r.end_object()) return false;
    std::size_t i = 0;
    for (const Member& m : members) {
        if (!seen[i++]) return r.fail_missing_field(m.name);
    }
    return true;
}

bool read_records(json::Reader& r, std::vector<FitTestRecord>& out) {
    if (!r.enter_list("a sequence")) return false;
    std::vector<FitTestRecord> records;
    while (r.next_element()) {
        FitTestRecord rec;
        if (!database::models::read_json(r, rec)) return false;
        records.push_back(std::move(rec));
    }
    if (!r.end_list()) return false;
    out = std::move(records);
    return true;
}

bool read_content(json::Reader& r, BackupDataContent& out) {
    return read_struct(r, "struct BackupDataContent",
                       {{"fit_tests", [&](json::Reader& x) { return read_records(x, out.fit_tests); }}});
}

bool read_metadata(json::Reader& r, BackupMetadata& out) {
    return read_struct(r, "struct BackupMetadata",
                       {{"total_records", [&](json::Reader& x) { return x.read_u64(out.total_records, "usize"); }}});
}

bool read_document(json::Reader& r, BackupData& out) {
    return read_struct(r, "struct BackupData",
                       {{"backup_version", [&](json::Reader& x) { return x.read_string(out.backup_version); }},
                        {"backup_timestamp", [&](json::Reader& x) { return x.read_string(out.backup_timestamp); }},
                        {"app_version", [&](json::Reader& x) { return x.read_string(out.app_version); }},
                        {"data", [&](json::Reader& x) { return read_content(x, out.data); }},
                        {"metadata", [&](json::Reader& x) { return read_metadata(x, out.metadata); }}});
}

}  // namespace

std::string calculate_checksum(std::string_view data) { return util::sha256_hex(data); }

std::string format_backup_timestamp(TimePoint t) {
    using namespace std::chrono;
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<nanoseconds> hms{t - day};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    std::string out = buf;
    auto ns = hms.subseconds().count();
    if (ns != 0) {
        if (ns % 1000000 == 0) {
            std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ns / 1000000));
        } else if (ns % 1000 == 0) {
            std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(ns / 1000));
        } else {
            std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
        }
        out += buf;
    }
    out += "+00:00";
    return out;
}

BackupData make_backup_data(std::vector<FitTestRecord> records, std::string timestamp) {
    BackupData doc;
    doc.backup_version = std::string(BACKUP_VERSION);
    doc.backup_timestamp = std::move(timestamp);
    doc.app_version = VELNOR_VERSION;
    doc.metadata.total_records = records.size();
    doc.data.fit_tests = std::move(records);
    return doc;
}

void write_json(std::string& out, const BackupData& doc) {
    json::ObjectWriter w(out);
    w.field("backup_version", doc.backup_version)
        .field("backup_timestamp", doc.backup_timestamp)
        .field("app_version", doc.app_version);
    w.key("data");
    {
        json::ObjectWriter content(out);
        content.key("fit_tests");
        json::append_list(out, doc.data.fit_tests,
                          [](std::string& o, const FitTestRecord& r) { database::models::write_json(o, r); });
        content.finish();
    }
    w.key("metadata");
    {
        json::ObjectWriter meta(out);
        meta.field("total_records", doc.metadata.total_records);
        meta.finish();
    }
    w.finish();
}

std::string to_json(const BackupData& doc) {
    std::string out;
    write_json(out, doc);
    return out;
}

std::string to_json(const LocalBackupResult& result) {
    std::string out;
    out.reserve(result.json_string.size() + result.json_string.size() / 8 + 128);
    json::ObjectWriter w(out);
    w.field("json_string", result.json_string)
        .field("record_count", result.record_count)
        .field("checksum", result.checksum);
    w.finish();
    return out;
}

json::Parsed<BackupData> read_backup_data(std::string_view text) {
    json::Reader r(text);
    BackupData doc;
    if (!read_document(r, doc) || !r.finish()) return json::ReadError{r.error()};
    return doc;
}

Outcome<LocalBackupResult> create_local_backup() {
    return create_local_backup(std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()));
}

Outcome<LocalBackupResult> create_local_backup(TimePoint now) {
    using Out = Outcome<LocalBackupResult>;
    auto records = database::connection::with_connection(
        [](Connection& c) { return database::queries::get_all_records_for_export(c); });
    if (!records) return Out::failure("Failed to get records: " + records.error().to_string());

    BackupData doc = make_backup_data(std::move(*records), format_backup_timestamp(now));
    LocalBackupResult result;
    write_json(result.json_string, doc);
    result.record_count = doc.metadata.total_records;
    result.checksum = calculate_checksum(result.json_string);
    return Out::success(std::move(result));
}

}  // namespace velnor::commands::backup

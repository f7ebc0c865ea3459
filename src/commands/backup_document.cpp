#include "commands/backup_document.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>

#include "database/connection.hpp"
#include "database/queries.hpp"
#include "database/row_reader.hpp"
#include "util/hash.hpp"
#include "util/json_fields.hpp"
#include "util/json_writer.hpp"

namespace velnor::commands::backup {
namespace {

using database::Connection;

// Where the records of a document go: kept in the list, or handed on one by one.
using EachRecord = std::function<bool(FitTestRecord&&)>;

bool read_records(json::Reader& r, std::vector<FitTestRecord>& out, const EachRecord* each) {
    if (!r.enter_list("a sequence")) return false;
    std::vector<FitTestRecord> records;
    FitTestRecord rec;
    while (r.next_element()) {
        rec = FitTestRecord{};
        if (!database::models::read_json(r, rec)) return false;
        if (!each) records.push_back(std::move(rec));
        else if (!(*each)(std::move(rec))) return r.fail("the records were not taken");
    }
    if (!r.end_list()) return false;
    out = std::move(records);
    return true;
}

bool read_content(json::Reader& r, BackupDataContent& out, const EachRecord* each) {
    return json::read_struct(r, "struct BackupDataContent",
                       {{"fit_tests", false, [&](json::Reader& x) { return read_records(x, out.fit_tests, each); }}});
}

bool read_metadata(json::Reader& r, BackupMetadata& out) {
    return json::read_struct(r, "struct BackupMetadata",
                       {{"total_records", false, [&](json::Reader& x) { return x.read_u64(out.total_records, "usize"); }}});
}

bool read_document(json::Reader& r, BackupData& out, const EachRecord* each = nullptr) {
    return json::read_struct(r, "struct BackupData",
                       {{"backup_version", false, [&](json::Reader& x) { return x.read_string(out.backup_version); }},
                        {"backup_timestamp", false, [&](json::Reader& x) { return x.read_string(out.backup_timestamp); }},
                        {"app_version", false, [&](json::Reader& x) { return x.read_string(out.app_version); }},
                        {"data", false, [&](json::Reader& x) { return read_content(x, out.data, each); }},
                        {"metadata", false, [&](json::Reader& x) { return read_metadata(x, out.metadata); }}});
}

// The document's text before its records and after them.
void append_head(std::string& out, std::string_view version, std::string_view timestamp, std::string_view app) {
    out += "{\"backup_version\":";
    json::append_string(out, version);
    out += ",\"backup_timestamp\":";
    json::append_string(out, timestamp);
    out += ",\"app_version\":";
    json::append_string(out, app);
    out += ",\"data\":{\"fit_tests\":[";
}

void append_tail(std::string& out, std::uint64_t total_records) {
    out += "]},\"metadata\":{\"total_records\":";
    json::append_uint(out, total_records);
    out += "}}";
}

// Where the document goes as it is written: into one buffer, as it is or as the inside of a JSON string,
// with a running checksum over the document's own bytes. Records are written with record(), straight into
// the buffer (and hashed from there in stretches), or, as a string, once into a piece that is hashed and once,
// escaped, into the buffer.
class DocumentSink {
public:
    DocumentSink(std::string& out, bool as_string) : out_(out), as_string_(as_string), hashed_(out.size()) {}

    // Text of the document's own making (its head, its tail, the commas between records).
    void put(std::string_view text) {
        doc() += text;
        if (as_string_) json::append_escaped(out_, text);
        settle();
    }
    void record(const database::Statement& row, const database::detail::ColumnMap& map) {
        database::detail::append_row_json(doc(), row, map, as_string_ ? &out_ : nullptr);
        settle();
    }
    // Room for `bytes` more, so that the buffer is not copied as it grows. Memory that is reserved but
    // never written stays address space, not memory in use. The room is asked to be backed by huge pages:
    // filling a fresh gigabyte costs a page fault per 4 KiB otherwise, which takes longer than building the
    // document itself.
    void reserve(std::size_t bytes) {
        out_.reserve(out_.size() + bytes);
        constexpr std::uintptr_t PAGE = 4096;
        const auto begin = reinterpret_cast<std::uintptr_t>(out_.data() + out_.size());
        const auto end = reinterpret_cast<std::uintptr_t>(out_.data() + out_.capacity());
        const auto from = (begin + PAGE - 1) & ~(PAGE - 1), to = end & ~(PAGE - 1);
        if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    std::size_t written() const { return out_.size(); }
    std::string checksum() {
        hash();
        return sha_.hex();
    }

private:
    // Bytes are hashed in stretches of about this size, while they are still in the cache.
    static constexpr std::size_t STRETCH = 64 * 1024;

    std::string& doc() { return as_string_ ? piece_ : out_; }
    void settle() {
        if ((as_string_ ? piece_.size() : out_.size() - hashed_) >= STRETCH) hash();
    }
    void hash() {
        if (as_string_) {
            sha_.update(piece_);
            piece_.clear();
        } else {
            sha_.update(std::string_view(out_).substr(hashed_));
            hashed_ = out_.size();
        }
    }

    std::string& out_;
    bool as_string_;
    std::size_t hashed_;  // the document's bytes in out_ before this are hashed (not as a string)
    std::string piece_;   // the document's bytes not yet hashed (as a string)
    util::Sha256 sha_;
};

struct Built {
    std::uint64_t records = 0;
    std::string checksum;
};

// Builds the document of every live record at `now` into `out` (as the inside of a JSON string when
// `as_string`): the records are read newest first through one statement under one hold of the lock and
// written as they come, so no list of them is ever held.
Outcome<Built> build_document(std::string& out, bool as_string, TimePoint now) {
    DocumentSink sink(out, as_string);
    std::string text;
    append_head(text, BACKUP_VERSION, format_backup_timestamp(now), VELNOR_VERSION);
    sink.put(text);

    Built built;
    auto read = database::connection::with_connection([&](Connection& c) -> Result<void> {
        auto live = database::queries::get_record_count(c);
        if (!live) return std::unexpected(std::move(live).error());
        auto stmt = database::queries::live_records_newest_first(c, std::nullopt);
        if (!stmt) return std::unexpected(std::move(stmt).error());
        const database::detail::ColumnMap map(*stmt);
        // Sized from the first records: the rest is about their mean size times the number left, with a margin.
        constexpr std::uint64_t SAMPLE = 1000;
        const std::size_t head = sink.written();
        for (;;) {
            auto more = stmt->step();
            if (!more) return std::unexpected(std::move(more).error());
            if (!*more) return {};
            if (database::detail::row_fault(*stmt, map)) continue;  // a row that cannot be read is left out
            if (built.records > 0) sink.put(",");
            // Written from the columns as they are: the JSON form of the record without making the record.
            sink.record(*stmt, map);
            if (++built.records == SAMPLE && static_cast<std::uint64_t>(*live) > SAMPLE) {
                const double mean = static_cast<double>(sink.written() - head) / SAMPLE;
                sink.reserve(static_cast<std::size_t>(mean * 1.25 * static_cast<double>(*live - SAMPLE)) + 4096);
            }
        }
    });
    if (!read) return std::unexpected("Failed to get records: " + read.error().to_string());
    text.clear();
    append_tail(text, built.records);
    sink.put(text);
    built.checksum = sink.checksum();
    return built;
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
    append_head(out, doc.backup_version, doc.backup_timestamp, doc.app_version);
    bool first = true;
    for (const auto& r : doc.data.fit_tests) {
        if (!first) out += ',';
        first = false;
        database::models::write_json(out, r);
    }
    append_tail(out, doc.metadata.total_records);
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
    if (!read_document(r, doc) || !r.finish()) return std::unexpected(r.error());
    return doc;
}

json::Parsed<BackupData> read_backup_data(std::string_view text, const EachRecord& each) {
    json::Reader r(text);
    BackupData doc;
    if (!read_document(r, doc, &each) || !r.finish()) return std::unexpected(r.error());
    return doc;
}

Outcome<LocalBackupResult> create_local_backup() {
    return create_local_backup(std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()));
}

Outcome<LocalBackupResult> create_local_backup(TimePoint now) {
    LocalBackupResult result;
    auto built = build_document(result.json_string, false, now);
    if (!built.has_value()) return std::unexpected(std::move(built).error());
    result.record_count = built->records;
    result.checksum = std::move(built->checksum);
    return result;
}

Outcome<std::string> local_backup_answer(TimePoint now) {
    // to_json of the result, with the document written straight into its "json_string".
    std::string out = "{\"json_string\":\"";
    auto built = build_document(out, true, now);
    if (!built.has_value()) return std::unexpected(std::move(built).error());
    out += "\",\"record_count\":";
    json::append_uint(out, built->records);
    out += ",\"checksum\":";
    json::append_string(out, built->checksum);
    out += '}';
    return out;
}

}  // namespace velnor::commands::backup

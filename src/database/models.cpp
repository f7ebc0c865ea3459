/*
 * Reads and writes FitTestRecord and ProcessResult as JSON. A record may arrive as an object keyed
 * by field name or as a list in field order. Both forms turn each field into an index from 0 to 53
 * and pass it to read_field: 0 to 5 are the six metadata fields, and 6 onward reach DATA_FIELDS
 * through its member pointers. The record is built in a local and moved into the caller's only
 * when the whole value has been read. Writing always uses object form, with the metadata first and
 * then DATA_FIELDS in table order, which is the same order the list form expects.
 */
#include "database/models.hpp"

#include <bitset>
#include <unordered_map>

#include "util/json_writer.hpp"

namespace velnor::database::models {
namespace {

// The text handed to the reader's enter and failure calls as what was expected here.
constexpr std::string_view kRecordExpected = "struct FitTestRecord";
constexpr std::size_t kMetaFields = 6;
// Six metadata fields plus 48 data fields, 54 indices in all; the duplicate bitset and the list
// loop are both sized by it.
constexpr std::size_t kFieldCount = kMetaFields + DATA_FIELDS.size();
constexpr std::array<std::string_view, kMetaFields> META_NAMES = {"id", "created_at", "sync_id",
                                                                 "updated_at", "deleted_at", "is_synced"};

// Index 0 to 5 names a metadata field; any other index n names DATA_FIELDS[n - 6], so 6 gives
// "id_number" and 53 gives "overall_pass". The index must be below kFieldCount.
std::string_view field_name(std::size_t index) {
    return index < kMetaFields ? META_NAMES[index] : DATA_FIELDS[index - kMetaFields].name;
}

// The field's place in declaration order, or -1 for a key that names no field.
int field_index(std::string_view key) {
    // Built once, on the first call. The keys are views into constexpr arrays with static storage,
    // so they never dangle.
    static const std::unordered_map<std::string_view, int> index = [] {
        std::unordered_map<std::string_view, int> m;
        for (std::size_t k = 0; k < kFieldCount; ++k) m.emplace(field_name(k), static_cast<int>(k));
        return m;
    }();
    auto it = index.find(key);
    return it == index.end() ? -1 : it->second;
}

// The first six cases must follow META_NAMES order. Metadata is read as optional values, while
// data fields are read as plain strings through the member pointer.
bool read_field(json::Reader& r, FitTestRecord& rec, std::size_t index) {
    switch (index) {
        case 0: return r.read_optional_i64(rec.id);
        case 1: return r.read_optional_string(rec.created_at);
        case 2: return r.read_optional_string(rec.sync_id);
        case 3: return r.read_optional_string(rec.updated_at);
        case 4: return r.read_optional_string(rec.deleted_at);
        case 5: return r.read_optional_i32(rec.is_synced);
        default: return r.read_string(rec.*DATA_FIELDS[index - kMetaFields].member);
    }
}

bool read_object_form(json::Reader& r, FitTestRecord& rec) {
    if (!r.enter_object(kRecordExpected)) return false;
    // Catches a repeated key, so a second "last_name" fails the read instead of overwriting the
    // first.
    std::bitset<kFieldCount> seen;
    std::string key;
    while (r.next_key(key)) {
        int index = field_index(key);
        // An unknown key is skipped together with its value, so extra fields do not fail the read.
        if (index < 0) {
            if (!r.colon() || !r.skip_value()) return false;
            continue;
        }
        auto k = static_cast<std::size_t>(index);
        if (seen[k]) return r.fail_duplicate_field(field_name(k));
        seen.set(k);
        if (!r.colon() || !read_field(r, rec, k)) return false;
    }
    // The loop also stops on an error, so failed() is checked before the object is closed.
    return !r.failed() && r.end_object();
}

// Elements in declaration order; a shorter list leaves the remaining fields at their defaults.
bool read_list_form(json::Reader& r, FitTestRecord& rec) {
    if (!r.enter_list(kRecordExpected)) return false;
    // Reads at most 54 elements; a list of 3 fills only id, created_at and sync_id.
    for (std::size_t k = 0; k < kFieldCount; ++k) {
        if (!r.next_element()) {
            if (r.failed()) return false;
            break;
        }
        if (!read_field(r, rec, k)) return false;
    }
    return r.end_list();
}

}  // namespace

bool read_json(json::Reader& r, FitTestRecord& out) {
    // The first character of the value picks the form: '{' for an object, '[' for a list, anything
    // else fails.
    auto c = r.peek_value();
    if (!c) return false;
    FitTestRecord rec;
    bool ok = *c == '{'   ? read_object_form(r, rec)
              : *c == '[' ? read_list_form(r, rec)
                          : r.fail_unexpected(kRecordExpected);
    if (!ok) return false;
    // Assigned only here, so a failed read leaves the caller's record unchanged.
    out = std::move(rec);
    return true;
}

json::Parsed<FitTestRecord> from_json(std::string_view text) {
    json::Reader r(text);
    FitTestRecord rec;
    // finish() rejects anything but blanks after the record.
    if (!read_json(r, rec) || !r.finish()) return std::unexpected(r.error());
    return rec;
}

void write_json(std::string& out, const FitTestRecord& r) {
    json::ObjectWriter w(out);
    // This order matches META_NAMES, so object and list forms share one field order.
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
    // Capacity is reserved up front; the text may still grow past it.
    out.reserve(1024);
    write_json(out, r);
    return out;
}

std::string to_json(const std::vector<FitTestRecord>& records) {
    std::string out;
    // About 1024 bytes per record, plus the two brackets.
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

#include "database/row_reader.hpp"

#include <limits>

#include "util/text.hpp"

namespace velnor::database::detail {
namespace {

using models::DATA_FIELDS;

AppError column_error(const Statement& row, int c, std::string_view name) {
    if (c < 0) return AppError::database("Invalid column name: " + std::string(name));
    return AppError::database("Invalid column type " + std::string(value_type_name(row.column_type(c))) +
                              " at index: " + std::to_string(c) + ", name: " + std::string(name));
}

// Text of a column, or none when it is missing, not text, or not valid UTF-8.
std::optional<std::string_view> text_at(const Statement& row, int c) {
    if (c < 0 || row.column_type(c) != ValueType::Text) return std::nullopt;
    auto s = row.column_text(c);
    if (!util::is_valid_utf8(s)) return std::nullopt;
    return s;
}

std::string joined(std::string_view sep, auto&& item) {
    std::string out;
    for (std::size_t i = 0; i < DATA_FIELDS.size(); ++i) {
        if (i) out += sep;
        out += item(i);
    }
    return out;
}

}  // namespace

const char* value_type_name(ValueType t) {
    switch (t) {
        case ValueType::Integer: return "Integer";
        case ValueType::Real: return "Real";
        case ValueType::Text: return "Text";
        case ValueType::Blob: return "Blob";
        case ValueType::Null: return "Null";
    }
    return "Unknown";
}

ColumnMap::ColumnMap(const Statement& stmt) {
    data.fill(-1);
    const int n = stmt.column_count();
    for (int c = 0; c < n; ++c) {
        const auto name = stmt.column_name(c);
        int* slot = nullptr;
        if (name == "id") slot = &id;
        else if (name == "created_at") slot = &created_at;
        else if (name == "sync_id") slot = &sync_id;
        else if (name == "updated_at") slot = &updated_at;
        else if (name == "deleted_at") slot = &deleted_at;
        else if (name == "is_synced") slot = &is_synced;
        else {
            for (std::size_t f = 0; f < DATA_FIELDS.size(); ++f) {
                if (DATA_FIELDS[f].name == name) {
                    slot = &data[f];
                    break;
                }
            }
        }
        if (slot && *slot < 0) *slot = c;  // the first column of a name wins
    }
}

Result<FitTestRecord> read_row(const Statement& row, const ColumnMap& m) {
    FitTestRecord r;
    if (m.id < 0 || row.column_type(m.id) != ValueType::Null) {
        if (m.id < 0 || row.column_type(m.id) != ValueType::Integer) return column_error(row, m.id, "id");
        r.id = row.column_int64(m.id);
    }
    if (m.created_at < 0 || row.column_type(m.created_at) != ValueType::Null) {
        auto t = text_at(row, m.created_at);
        if (!t) return column_error(row, m.created_at, "created_at");
        r.created_at = std::string(*t);
    }
    if (auto t = text_at(row, m.sync_id)) r.sync_id = std::string(*t);
    if (auto t = text_at(row, m.updated_at)) r.updated_at = std::string(*t);
    if (auto t = text_at(row, m.deleted_at)) r.deleted_at = std::string(*t);
    if (m.is_synced >= 0 && row.column_type(m.is_synced) == ValueType::Integer) {
        const auto v = row.column_int64(m.is_synced);
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
            r.is_synced = static_cast<std::int32_t>(v);
        }
    }
    for (std::size_t f = 0; f < DATA_FIELDS.size(); ++f) {
        if (auto t = text_at(row, m.data[f])) r.*DATA_FIELDS[f].member = std::string(*t);
    }
    return r;
}

Result<std::vector<FitTestRecord>> read_rows(Statement& stmt) {
    const ColumnMap map(stmt);
    std::vector<FitTestRecord> out;
    for (;;) {
        auto row = stmt.step();
        if (!row) return row.take_error();
        if (!*row) return out;
        auto rec = read_row(stmt, map);
        if (rec) out.push_back(std::move(*rec));
    }
}

Result<std::optional<FitTestRecord>> read_one(Statement& stmt) {
    auto row = stmt.step();
    if (!row) return row.take_error();
    if (!*row) return std::optional<FitTestRecord>();
    auto rec = read_row(stmt, ColumnMap(stmt));
    if (!rec) return rec.take_error();
    return std::optional<FitTestRecord>(std::move(*rec));
}

Result<void> bind_data_fields(Statement& stmt, const FitTestRecord& r) {
    int i = 1;
    for (const auto& f : DATA_FIELDS) VELNOR_TRY(stmt.bind_text(i++, r.*f.member));
    return {};
}

const std::string& data_column_list() {
    static const std::string s = joined(", ", [](std::size_t i) { return DATA_FIELDS[i].name; });
    return s;
}

const std::string& data_placeholders() {
    static const std::string s = joined(", ", [](std::size_t) { return "?"; });
    return s;
}

}  // namespace velnor::database::detail

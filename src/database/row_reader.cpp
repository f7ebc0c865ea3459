/*
 * Reads fit_tests rows from prepared statements into records or JSON, finding each column by its
 * name, and orders records newest first. A ColumnMap is built once per statement from the column
 * names. read_row, append_row_json, field_view and data_view then look columns up through it, and
 * text_at makes any missing, non-text or invalid UTF-8 column read as absent. row_fault rejects a
 * row whose id is neither NULL nor an integer, or whose created_at cannot be read. read_rows_into
 * skips such rows, while read_one fails on them. order_key and newer_first compare created_at as
 * SQLite does, and the last helpers give columns, placeholders and bindings in DATA_FIELDS order.
 */
#include "database/row_reader.hpp"

#include <algorithm>
#include <limits>

#include <sqlite3.h>

#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace velnor::database::detail {

// The reserve guesses eight characters per id plus the two brackets; longer ids only make the
// string grow.
std::string id_array(std::span<const std::int64_t> ids) {
    std::string out;
    out.reserve(ids.size() * 8 + 2);
    json::append_list(out, ids, [](std::string& o, std::int64_t id) { json::append_int(o, id); });
    return out;
}
namespace {

using models::DATA_FIELDS;

// A negative column means the statement has no column of that name; otherwise the message names
// the type the row actually holds.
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

// Calls `item` once for each index of DATA_FIELDS, with `sep` between the results; with three
// fields and ", " the result has the form "a, b, c".
std::string joined(std::string_view sep, auto&& item) {
    std::string out;
    for (std::size_t i = 0; i < DATA_FIELDS.size(); ++i) {
        if (i) out += sep;
        out += item(i);
    }
    return out;
}

}  // namespace

// "Unknown" is reached only for a value outside the five enumerators.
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

// Every slot starts at -1, meaning absent, so later lookups see a missing column as negative.
// data[f] pairs with DATA_FIELDS[f] by matching name.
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

// A NULL id passes, as a row without an id, but a missing id column or any other non-integer type
// is a fault. created_at fails only when its column is missing or it holds something other than
// NULL or valid UTF-8 text.
std::optional<AppError> row_fault(const Statement& row, const ColumnMap& m) {
    if (m.id < 0 || row.column_type(m.id) != ValueType::Null) {
        if (m.id < 0 || row.column_type(m.id) != ValueType::Integer) return column_error(row, m.id, "id");
    }
    if (m.created_at < 0 || !readable_created_at(row, m.created_at)) return column_error(row, m.created_at, "created_at");
    return std::nullopt;
}

// Integer, real, blob and invalid UTF-8 values are unreadable; NULL counts as readable.
bool readable_created_at(const Statement& row, int column) {
    return row.column_type(column) == ValueType::Null || text_at(row, column).has_value();
}

// Every unreadable case (missing column, NULL, non-text, bad UTF-8) gives the empty view, so
// callers cannot tell them apart.
std::string_view field_view(const Statement& row, int column) { return text_at(row, column).value_or(std::string_view()); }

std::string_view data_view(const Statement& row, const ColumnMap& m, std::size_t field) {
    return text_at(row, m.data[field]).value_or(std::string_view());
}

// Fields that cannot be read stay at their defaults instead of failing the row. Only row_fault's
// checks on id and created_at reject the whole row.
Result<FitTestRecord> read_row(const Statement& row, const ColumnMap& m) {
    if (auto fault = row_fault(row, m)) return std::unexpected(std::move(*fault));
    FitTestRecord r;
    if (m.id >= 0 && row.column_type(m.id) == ValueType::Integer) r.id = row.column_int64(m.id);
    if (auto t = text_at(row, m.created_at)) r.created_at = std::string(*t);
    if (auto t = text_at(row, m.sync_id)) r.sync_id = std::string(*t);
    if (auto t = text_at(row, m.updated_at)) r.updated_at = std::string(*t);
    if (auto t = text_at(row, m.deleted_at)) r.deleted_at = std::string(*t);
    if (m.is_synced >= 0 && row.column_type(m.is_synced) == ValueType::Integer) {
        const auto v = row.column_int64(m.is_synced);
        // An is_synced value outside the int32 range is left unset rather than truncated.
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
            r.is_synced = static_cast<std::int32_t>(v);
        }
    }
    for (std::size_t f = 0; f < DATA_FIELDS.size(); ++f) {
        if (auto t = text_at(row, m.data[f])) r.*DATA_FIELDS[f].member = std::string(*t);
    }
    return r;
}

namespace {

using JsonKeys = std::array<std::string, 6 + DATA_FIELDS.size()>;

// The key of each field with what stands before it: "{\"id\":" first, then ",\"created_at\":" and so on.
const JsonKeys& json_keys() {
    // Built once on first use: six metadata keys, then one key per data field, and only the first
    // one starts with "{".
    static const auto keys = [] {
        JsonKeys k;
        constexpr std::array<std::string_view, 6> meta = {"id", "created_at", "sync_id", "updated_at", "deleted_at",
                                                          "is_synced"};
        for (std::size_t i = 0; i < k.size(); ++i) {
            k[i] = i == 0 ? "{" : ",";
            json::append_string(k[i], i < meta.size() ? meta[i] : DATA_FIELDS[i - meta.size()].name);
            k[i] += ':';
        }
        return k;
    }();
    return keys;
}

// The same as the inside of a JSON string.
const JsonKeys& escaped_json_keys() {
    static const auto keys = [] {
        JsonKeys k;
        // Each key is escaped again so that it can sit inside a JSON string, e.g. "id": becomes
        // \"id\":.
        for (std::size_t i = 0; i < k.size(); ++i) json::append_escaped(k[i], json_keys()[i]);
        return k;
    }();
    return keys;
}

// Writes the record's JSON to `out` and, when given, to `as_string` as the inside of a JSON string.
class RowJson {
public:
    // A null `as_string` writes only `out`; otherwise every token goes to both outputs in the same
    // order.
    RowJson(std::string& out, std::string* as_string) : out_(out), twice_(as_string) {}

    void key(std::size_t i) {
        out_ += json_keys()[i];
        if (twice_) *twice_ += escaped_json_keys()[i];
    }
    void raw(std::string_view token) {
        out_ += token;
        if (twice_) *twice_ += token;  // numbers, null and '}' hold nothing to escape
    }
    void integer(std::int64_t v) {
        // The digits are appended to out_ first and then copied from there, since digits need no
        // escaping.
        const std::size_t at = out_.size();
        json::append_int(out_, v);
        if (twice_) twice_->append(out_, at, std::string::npos);
    }
    void text(std::string_view v) {
        // Text with nothing to escape is written between plain quotes; inside the string form
        // those quotes become \".
        if (json::is_plain(v)) {
            out_ += '"';
            out_ += v;
            out_ += '"';
            if (twice_) {
                *twice_ += "\\\"";
                *twice_ += v;
                *twice_ += "\\\"";
            }
            return;
        }
        // Other text is written as an escaped JSON string, and that exact output is escaped once
        // more for the string form.
        const std::size_t at = out_.size();
        json::append_string(out_, v);
        if (twice_) json::append_escaped(*twice_, std::string_view(out_).substr(at));
    }
    void optional_text(const Statement& row, int c) {
        if (auto t = text_at(row, c)) text(*t);
        else raw("null");
    }

private:
    std::string& out_;
    std::string* twice_;
};

}  // namespace

// Keys follow json_keys' order: metadata first, then the data fields. Unreadable metadata becomes
// null, but data fields are always strings, empty when unreadable. No row_fault check is made
// here.
void append_row_json(std::string& out, const Statement& row, const ColumnMap& m, std::string* as_string) {
    RowJson w(out, as_string);
    w.key(0);
    if (m.id >= 0 && row.column_type(m.id) == ValueType::Integer) w.integer(row.column_int64(m.id));
    else w.raw("null");
    w.key(1);
    w.optional_text(row, m.created_at);
    w.key(2);
    w.optional_text(row, m.sync_id);
    w.key(3);
    w.optional_text(row, m.updated_at);
    w.key(4);
    w.optional_text(row, m.deleted_at);
    w.key(5);
    bool synced = false;
    if (m.is_synced >= 0 && row.column_type(m.is_synced) == ValueType::Integer) {
        const auto v = row.column_int64(m.is_synced);
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
            w.integer(v);
            synced = true;
        }
    }
    if (!synced) w.raw("null");
    for (std::size_t f = 0; f < DATA_FIELDS.size(); ++f) {
        w.key(6 + f);
        w.text(text_at(row, m.data[f]).value_or(std::string_view()));
    }
    w.raw("}");
}

// Rows that read_row rejects are skipped without an error. A failed step returns its error, and
// the records read before it stay in `out`.
Result<void> read_rows_into(Statement& stmt, std::vector<FitTestRecord>& out) {
    const ColumnMap map(stmt);
    for (;;) {
        auto row = stmt.step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) return {};
        auto rec = read_row(stmt, map);
        if (rec) out.push_back(std::move(*rec));
    }
}

Result<std::vector<FitTestRecord>> read_rows(Statement& stmt, std::size_t reserve_hint) {
    std::vector<FitTestRecord> out;
    out.reserve(reserve_hint);  // records are large: growing the list by copies costs more than the reads
    VELNOR_TRY(read_rows_into(stmt, out));
    return out;
}

// rank[i] is the final place of record i. Each swap moves the record at i straight to its final
// place, so n records take at most n-1 swaps. For rank {2,0,1}: i=0 swaps with 2, leaving rank
// {1,0,2}, then with 1, leaving {0,1,2}.
void apply_order(std::vector<FitTestRecord>& records, std::vector<std::size_t> rank) {
    // Follow each cycle of the permutation, swapping every record straight into its place.
    for (std::size_t i = 0; i < records.size(); ++i) {
        while (rank[i] != i) {
            const std::size_t j = rank[i];
            std::swap(records[i], records[j]);
            std::swap(rank[i], rank[j]);
        }
    }
}

// Records with a created_at come before those without, as NULL sorts last under SQLite's DESC.
// Then created_at descends bytewise and id descends, with a missing id counted as 0.
Result<std::vector<FitTestRecord>> read_rows_newest_first(Statement& stmt, std::size_t reserve_hint) {
    auto rows = read_rows(stmt, reserve_hint);
    if (!rows) return rows;
    // Readable rows hold text or NULL in created_at; text compares bytewise like SQLite's BINARY collation.
    auto& r = *rows;
    std::vector<std::size_t> order(r.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& ca = r[a].created_at;
        const auto& cb = r[b].created_at;
        if (ca.has_value() != cb.has_value()) return ca.has_value();
        if (ca && *ca != *cb) return *ca > *cb;
        return r[a].id.value_or(0) > r[b].id.value_or(0);
    });
    std::vector<std::size_t> rank(order.size());
    // Inverts the sort: order[place] is a record's index, so rank[that index] = place.
    for (std::size_t place = 0; place < order.size(); ++place) rank[order[place]] = place;
    apply_order(r, std::move(rank));
    return rows;
}

// Column 0 must be the id and column 1 created_at. The rank follows SQLite's type order, NULL <
// integer/real < text < blob, and ranks 1 and 2 merge into one class when compared.
OrderKey order_key(const Statement& row) {
    OrderKey k;
    k.id = row.column_int64(0);
    switch (row.column_type(1)) {
        case ValueType::Null: k.rank = 0; break;
        case ValueType::Integer:
            k.rank = 1;
            k.integer = row.column_int64(1);
            break;
        case ValueType::Real:
            k.rank = 2;
            k.real = sqlite3_column_double(row.handle(), 1);
            break;
        case ValueType::Text:
            k.rank = 3;
            k.bytes = std::string(row.column_text(1));
            break;
        case ValueType::Blob: {
            k.rank = 4;
            const auto* p = static_cast<const char*>(sqlite3_column_blob(row.handle(), 1));
            k.bytes.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), 1)));
            break;
        }
    }
    return k;
}

namespace {

// Compares created_at values as SQLite does: -1, 0 or 1.
int compare_created(const OrderKey& a, const OrderKey& b) {
    // Integers and reals share one class, so an integer 5 and a real 5.0 compare by value.
    const int class_a = a.rank == 2 ? 1 : a.rank, class_b = b.rank == 2 ? 1 : b.rank;  // numbers are one class
    if (class_a != class_b) return class_a < class_b ? -1 : 1;
    switch (class_a) {
        case 0: return 0;
        case 1: {
            // Integers and reals compare by exact value.
            const long double x = a.rank == 1 ? static_cast<long double>(a.integer) : a.real;
            const long double y = b.rank == 1 ? static_cast<long double>(b.integer) : b.real;
            // Two integers compare directly as int64; only a mixed pair goes through long double.
            if (a.rank == 1 && b.rank == 1) return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
            return x < y ? -1 : x > y ? 1 : 0;
        }
        default: {
            // Text and blob are in different classes by now, so this compares bytes of the same
            // kind only.
            const int c = a.bytes.compare(b.bytes);
            return c < 0 ? -1 : c > 0 ? 1 : 0;
        }
    }
}

}  // namespace

// True when `a` comes before `b` in created_at DESC, id DESC order.
bool newer_first(const OrderKey& a, const OrderKey& b) {
    const int c = compare_created(a, b);
    if (c != 0) return c > 0;
    return a.id > b.id;
}

// Only the first row is read. No row gives an empty optional, and an unreadable row is an error
// here, unlike read_rows_into.
Result<std::optional<FitTestRecord>> read_one(Statement& stmt) {
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return std::optional<FitTestRecord>();
    auto rec = read_row(stmt, ColumnMap(stmt));
    if (!rec) return std::unexpected(std::move(rec).error());
    return std::optional<FitTestRecord>(std::move(*rec));
}

Result<void> bind_data_fields(Statement& stmt, const FitTestRecord& r) {
    // Parameters start at 1 in DATA_FIELDS order, the same order as data_column_list and
    // data_placeholders, so the three line up in one INSERT or UPDATE.
    int i = 1;
    for (const auto& f : DATA_FIELDS) VELNOR_TRY(stmt.bind_text(i++, r.*f.member));
    return {};
}

const std::string& data_column_list() {
    // Built once: the DATA_FIELDS names joined by ", ".
    static const std::string s = joined(", ", [](std::size_t i) { return DATA_FIELDS[i].name; });
    return s;
}

const std::string& data_placeholders() {
    // One "?" per data field; three fields would give "?, ?, ?".
    static const std::string s = joined(", ", [](std::size_t) { return "?"; });
    return s;
}

}  // namespace velnor::database::detail

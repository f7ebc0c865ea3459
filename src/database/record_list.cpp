#include "database/record_list.hpp"

#include <sqlite3.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <climits>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "database/connection.hpp"
#include "database/record_text.hpp"
#include "database/row_reader.hpp"
#include "util/json_writer.hpp"

namespace velnor::database::queries {
namespace {

// ---- Reading columns as the row reader reads data fields

std::string_view field_text(const Statement& s, int c) { return detail::field_view(s, c); }

using detail::TextMap;

using detail::id_array;

// The distinct texts of a sort column, numbered as met; ranks() then gives each its place in collation order.
class SortTexts {
public:
    std::uint32_t number(std::string_view text) {
        auto it = numbers_.find(text);
        if (it != numbers_.end()) return it->second;
        const auto n = static_cast<std::uint32_t>(texts_.size());
        texts_.emplace_back(text);
        numbers_.emplace(std::string(text), n);
        return n;
    }

    // rank[number]: the place in the locale's collation, equal for texts that collate equal.
    std::vector<std::uint32_t> ranks(const std::string& locale) const { return detail::collation_ranks(texts_, locale); }

private:
    std::vector<std::string> texts_;
    TextMap<std::uint32_t> numbers_;
};

// ---- Candidates and their values

constexpr std::int32_t NO_DAY = INT32_MIN;
constexpr std::uint32_t NOWHERE = UINT32_MAX;

// Row id -> place in the candidate list: a table by id while the ids are dense enough, else a hash map.
class Places {
public:
    explicit Places(const std::vector<std::int64_t>& ids) {
        std::int64_t lo = 0, hi = -1;
        if (!ids.empty()) {
            const auto [a, b] = std::minmax_element(ids.begin(), ids.end());
            lo = *a;
            hi = *b;
        }
        dense_ = lo >= 0 && hi < static_cast<std::int64_t>(ids.size()) * 4 + 4096;
        if (dense_) {
            table_.assign(static_cast<std::size_t>(hi + 1), NOWHERE);
            for (std::size_t i = 0; i < ids.size(); ++i) table_[static_cast<std::size_t>(ids[i])] = static_cast<std::uint32_t>(i);
        } else {
            map_.reserve(ids.size());
            for (std::size_t i = 0; i < ids.size(); ++i) map_.emplace(ids[i], static_cast<std::uint32_t>(i));
        }
    }

    std::uint32_t at(std::int64_t id) const {
        if (dense_) return id >= 0 && static_cast<std::uint64_t>(id) < table_.size() ? table_[static_cast<std::size_t>(id)] : NOWHERE;
        auto it = map_.find(id);
        return it == map_.end() ? NOWHERE : it->second;
    }

private:
    bool dense_ = true;
    std::vector<std::uint32_t> table_;
    std::unordered_map<std::int64_t, std::uint32_t> map_;
};

// What a query reads of each candidate.
struct Needs {
    bool day = false, pass = false, company = false, sort_text = false, search = false;
    const char* sort_column = nullptr;  // last_name, company or location
};

// The values read, one entry per candidate.
struct Values {
    std::vector<std::int32_t> day;
    std::vector<std::uint8_t> pass, company, found;
    std::vector<std::uint32_t> sort_text;  // numbers of SortTexts
};

constexpr std::array<const char*, 6> SEARCHED = {"id_number", "first_name", "last_name", "company", "respirator", "manufacturer"};

class Reader {
public:
    Reader(const RecordQuery& q, const Needs& needs, std::size_t n) : q_(q), needs_(needs) {
        if (needs.day) v.day.assign(n, NO_DAY);
        if (needs.pass) v.pass.assign(n, 0);
        if (needs.company) v.company.assign(n, 0);
        if (needs.search) v.found.assign(n, 0);
        if (needs.sort_text) v.sort_text.assign(n, 0);
        needle_ = detail::lower_text(q.search);
    }

    // The columns of one statement that reads every value (after the id in column 0).
    std::string columns() const {
        std::string out = "id";
        if (needs_.day) out += ", test_date";
        if (needs_.pass) out += ", overall_pass";
        if (needs_.company) out += ", company";
        if (needs_.sort_text) out += std::string(", ") + needs_.sort_column;
        if (needs_.search)
            for (auto c : SEARCHED) out += std::string(", ") + c;
        return out;
    }

    // One row of a statement with columns(), for the candidate at place p.
    void read_all(const Statement& s, std::uint32_t p) {
        int c = 1;
        if (needs_.day) v.day[p] = day_of(field_text(s, c++));
        if (needs_.pass) v.pass[p] = pass_of(field_text(s, c++));
        if (needs_.company) v.company[p] = field_text(s, c++) == q_.company;
        if (needs_.sort_text) v.sort_text[p] = texts.number(field_text(s, c++));
        if (needs_.search) {
            std::array<std::string_view, 6> fields;
            for (auto& f : fields) f = field_text(s, c++);
            v.found[p] = detail::search_matches(fields, needle_, joined_);
        }
    }

    std::int32_t day_of(std::string_view t) {
        auto it = days_.find(t);
        if (it != days_.end()) return it->second;
        const auto d = test_date_day(t).value_or(NO_DAY);
        days_.emplace(std::string(t), d);
        return d;
    }
    bool pass_of(std::string_view t) {
        auto it = passes_.find(t);
        if (it != passes_.end()) return it->second;
        const bool p = detail::passes(t);
        passes_.emplace(std::string(t), p);
        return p;
    }

    Values v;
    SortTexts texts;

private:
    const RecordQuery& q_;
    Needs needs_;
    std::string needle_, joined_;
    TextMap<std::int32_t> days_;
    TextMap<bool> passes_;
};

// Steps through a statement of (id, value) rows; `each(place, text)` for the rows of candidates.
Result<void> scan_values(Statement& s, const Places& places, auto&& each) {
    for (;;) {
        auto row = s.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        if (s.column_type(0) != ValueType::Integer) continue;
        const auto p = places.at(s.column_int64(0));
        if (p != NOWHERE) each(p, field_text(s, 1));
    }
}

// "SELECT id, <column> FROM fit_tests INDEXED BY <index> ...", read from the index alone; the plain statement
// where the index is missing (a store the upgrade could not reach).
Result<Statement> column_scan(Connection& conn, const std::string& column, const std::string& index, bool live_index) {
    auto s = conn.prepare("SELECT id, " + column + " FROM fit_tests INDEXED BY " + index +
                          (live_index ? " WHERE deleted_at IS NULL" : ""));
    if (s) return s;
    return conn.prepare("SELECT id, " + column + " FROM fit_tests WHERE deleted_at IS NULL");
}

// The values of every live record (the candidates are all of them). The search and the location need the
// table, read once for every value; otherwise each value comes from its narrow index, a text judged once per
// run of equal texts (an index is in text order).
Result<void> read_all_live(Connection& conn, const RecordQuery& q, const Needs& needs, const Places& places, Reader& reader) {
    const bool table = needs.search || (needs.sort_text && std::string_view(needs.sort_column) == "location");
    if (table) {
        auto s = conn.prepare("SELECT " + reader.columns() + " FROM fit_tests NOT INDEXED WHERE deleted_at IS NULL");
        if (!s) return std::unexpected(s.error());
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return {};
            if (s->column_type(0) != ValueType::Integer) continue;
            const auto p = places.at(s->column_int64(0));
            if (p != NOWHERE) reader.read_all(*s, p);
        }
    }
    auto runs = [](auto judge) {
        using V = decltype(judge(std::string_view()));
        return [judge, last = std::string(), value = V(), first = true](std::string_view t) mutable {
            if (first || t != last) {
                value = judge(t);
                last.assign(t);
                first = false;
            }
            return value;
        };
    };
    if (needs.day) {
        auto s = column_scan(conn, "test_date", "idx_live_test_date", true);
        if (!s) return std::unexpected(s.error());
        auto day = runs([](std::string_view t) { return test_date_day(t).value_or(NO_DAY); });
        VELNOR_TRY(scan_values(*s, places, [&](std::uint32_t p, std::string_view t) { reader.v.day[p] = day(t); }));
    }
    if (needs.pass) {
        auto s = column_scan(conn, "overall_pass", "idx_overall_pass", false);
        if (!s) return std::unexpected(s.error());
        auto pass = runs([](std::string_view t) { return static_cast<std::uint8_t>(detail::passes(t)); });
        VELNOR_TRY(scan_values(*s, places, [&](std::uint32_t p, std::string_view t) { reader.v.pass[p] = pass(t); }));
    }
    const bool sort_company = needs.sort_text && std::string_view(needs.sort_column) == "company";
    if (needs.company || sort_company) {
        auto s = column_scan(conn, "company", "idx_live_company", true);
        if (!s) return std::unexpected(s.error());
        auto number = runs([&](std::string_view t) { return reader.texts.number(t); });
        VELNOR_TRY(scan_values(*s, places, [&](std::uint32_t p, std::string_view t) {
            if (needs.company) reader.v.company[p] = t == q.company;
            if (sort_company) reader.v.sort_text[p] = number(t);
        }));
    }
    if (needs.sort_text && std::string_view(needs.sort_column) == "last_name") {
        auto s = column_scan(conn, "last_name", "idx_name", false);
        if (!s) return std::unexpected(s.error());
        auto number = runs([&](std::string_view t) { return reader.texts.number(t); });
        VELNOR_TRY(scan_values(*s, places, [&](std::uint32_t p, std::string_view t) { reader.v.sort_text[p] = number(t); }));
    }
    return {};
}

// The values of a few candidates, read by their ids in one statement.
Result<void> read_by_id(Connection& conn, const std::vector<std::int64_t>& ids, const Places& places, Reader& reader) {
    auto s = conn.prepare("SELECT " + reader.columns() + " FROM fit_tests WHERE id IN (SELECT value FROM json_each(?1))");
    if (!s) return std::unexpected(s.error());
    VELNOR_TRY(s->bind_text(1, id_array(ids)));
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        const auto p = places.at(s->column_int64(0));
        if (p != NOWHERE) reader.read_all(*s, p);
    }
}

// The candidates in list order: the live records among the ids, those the search index names, or all.
// Rows the row reader could not read are left out, as every list leaves them out.
Result<std::vector<std::int64_t>> candidates(Connection& conn, const RecordQuery& q, const std::optional<std::string>& match) {
    constexpr std::string_view ORDER = " ORDER BY created_at DESC, id DESC";
    Result<Statement> s = std::unexpected(AppError::database(std::string("no statement")));
    if (q.ids) {
        s = conn.prepare("SELECT id, created_at FROM fit_tests WHERE deleted_at IS NULL AND id IN (SELECT value FROM json_each(?1))" +
                         std::string(ORDER));
        if (s) VELNOR_TRY(s->bind_text(1, id_array(*q.ids)));
    } else if (match) {
        s = conn.prepare("SELECT fit_tests.id, fit_tests.created_at FROM fit_tests_search CROSS JOIN fit_tests "
                         "ON fit_tests.id = fit_tests_search.rowid WHERE fit_tests_search MATCH ?1 AND "
                         "fit_tests.deleted_at IS NULL ORDER BY fit_tests.created_at DESC, fit_tests.id DESC");
        if (s) VELNOR_TRY(s->bind_text(1, *match));
    } else {
        s = conn.prepare("SELECT id, created_at FROM fit_tests WHERE deleted_at IS NULL" + std::string(ORDER));
    }
    if (!s) return std::unexpected(s.error());
    std::vector<std::int64_t> ids;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        if (s->column_type(0) == ValueType::Integer && detail::readable_created_at(*s, 1)) ids.push_back(s->column_int64(0));
    }
    return ids;
}

Result<RecordList> build(Connection& conn, const RecordQuery& q) {
    // A bound that is no date bounds nothing (the command refuses one before it comes here).
    const auto from = test_date_day(q.date_from), to = test_date_day(q.date_to);
    const bool dated = from || to;

    Needs needs;
    needs.day = dated || q.order == ListOrder::TestDate;
    needs.pass = q.status != StatusFilter::All;
    needs.company = !q.company.empty();
    needs.search = !q.search.empty();
    switch (q.order) {
        case ListOrder::LastName: needs.sort_column = "last_name"; break;
        case ListOrder::Company: needs.sort_column = "company"; break;
        case ListOrder::Location: needs.sort_column = "location"; break;
        default: break;
    }
    needs.sort_text = needs.sort_column != nullptr;

    // A search the index can narrow reads only the rows it names.
    std::optional<std::string> match;
    if (needs.search && !q.ids && q.also_ids.empty()) match = detail::search_candidates(detail::lower_text(q.search));
    auto found = candidates(conn, q, match);
    if (!found && match) {
        match.reset();  // no search index in this store: every row is a candidate
        found = candidates(conn, q, match);
    }
    if (!found) return std::unexpected(found.error());
    const std::vector<std::int64_t>& ids = *found;

    const Places places(ids);
    Reader reader(q, needs, ids.size());
    const bool any = needs.day || needs.pass || needs.company || needs.search || needs.sort_text;
    if (any) {
        if (q.ids || match) VELNOR_TRY(read_by_id(conn, ids, places, reader));
        else VELNOR_TRY(read_all_live(conn, q, needs, places, reader));
    }
    const Values& v = reader.v;

    const std::unordered_set<std::int64_t> except(q.except_ids.begin(), q.except_ids.end()),
        also(q.also_ids.begin(), q.also_ids.end());
    RecordList out;
    std::vector<std::uint32_t> kept;
    kept.reserve(ids.size());
    for (std::uint32_t p = 0; p < ids.size(); ++p) {
        if (!also.empty() && also.contains(ids[p])) {
            kept.push_back(p);
            continue;
        }
        if (!except.empty() && except.contains(ids[p])) continue;
        if (needs.search && !v.found[p]) continue;
        if (needs.pass && (q.status == StatusFilter::Pass) != (v.pass[p] != 0)) continue;
        if (needs.company && !v.company[p]) continue;
        if (dated) {
            const auto d = v.day[p];
            if (d == NO_DAY) {
                ++out.undated;
            } else if ((from && d < *from) || (to && d > *to)) {
                continue;
            }
        }
        kept.push_back(p);
    }

    // Sorting: one 64-bit key per row, its place (list order) in the low bits so ties keep list order.
    if (q.order == ListOrder::TestDate) {
        std::vector<std::uint64_t> keys;
        keys.reserve(kept.size());
        for (auto p : kept) {
            const auto d = v.day[p];
            std::uint64_t k;
            if (d == NO_DAY) {
                k = std::uint64_t{1} << 63;  // after every readable date, either way
            } else {
                // Day numbers of four-digit years fit 23 bits once shifted to be positive.
                auto day = static_cast<std::uint64_t>(static_cast<std::int64_t>(d) + (std::int64_t{1} << 22));
                if (q.descending) day = ((std::uint64_t{1} << 23) - 1) - day;
                k = day << 40;
            }
            keys.push_back(k | p);
        }
        std::sort(keys.begin(), keys.end());
        out.ids.reserve(keys.size());
        for (auto k : keys) out.ids.push_back(ids[k & ((std::uint64_t{1} << 40) - 1)]);
    } else if (needs.sort_text) {
        const auto rank = reader.texts.ranks(q.locale);
        std::vector<std::uint64_t> keys;
        keys.reserve(kept.size());
        for (auto p : kept) {
            std::uint64_t r = rank[v.sort_text[p]];
            if (q.descending) r = UINT32_MAX - r;
            keys.push_back(r << 32 | p);
        }
        std::sort(keys.begin(), keys.end());
        out.ids.reserve(keys.size());
        for (auto k : keys) out.ids.push_back(ids[k & UINT32_MAX]);
    } else {
        out.ids.reserve(kept.size());
        for (auto p : kept) out.ids.push_back(ids[p]);
    }
    return out;
}

// ---- Kept lists

// Commits begun on the store's connection, and the count as it stood when the last one had ended (or been
// rolled back). A commit is counted as it begins, before a reader can see it; while the two differ, one is
// under way. Of them, those whose transaction changed a row of fit_tests.
std::atomic<std::uint64_t> g_begun{0};
std::atomic<std::uint64_t> g_settled{0};
std::atomic<std::uint64_t> g_record_commits{0};
std::atomic<bool> g_rows_changed{false};  // of fit_tests, in the writer's open transaction
std::atomic<bool> g_any_rows_changed{false};  // of any table
sqlite3* g_writer = nullptr;

// The state of the records a view sees: this process's record commits, and an epoch of the commits of other
// connections to the file, raised whenever one may have come since the last look.
struct ListKey {
    std::uint64_t record_commits = 0;
    std::uint64_t outside = 0;
    bool operator==(const ListKey&) const = default;
};

struct Kept {
    ListKey key;
    RecordQuery query;
    std::shared_ptr<const RecordList> list;
};
// The lists of the last few queries (scrolling one, the selection's, a tick-all), most recent last.
constexpr std::size_t KEPT = 3;
std::mutex g_kept_mutex;
std::vector<Kept> g_kept;

// What one connection saw at its last view: PRAGMA data_version changes there with every commit of another
// connection (this process's writer included), the writer's own excepted.
struct Seen {
    std::int64_t data_version = 0;
    Generation generation;
    ListKey key;
};
std::recursive_mutex g_key_mutex;  // (a failed registration runs forget_seen at once) guards the three below and every Seen
std::uint64_t g_outside = 0;
std::optional<std::int64_t> g_writer_version;  // the writer's data_version at the last look
std::unordered_map<sqlite3*, std::unique_ptr<Seen>> g_seen;

// Forgets a connection's Seen when it closes (its handle may be reused by a new connection).
void forget_seen(void* db) {
    std::lock_guard lock(g_key_mutex);
    g_seen.erase(static_cast<sqlite3*>(db));
}
void no_function(sqlite3_context*, int, sqlite3_value**) {}

Result<std::int64_t> data_version(Connection& conn) {
    auto s = conn.prepare("PRAGMA data_version");
    if (!s) return std::unexpected(s.error());
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    return *row ? s->column_int64(0) : 0;
}

// Whether no other connection has committed since the writer was last looked at, by its data_version, which
// its own commits leave alone. Unknown (none) while a write holds the store's lock.
std::optional<bool> outside_unchanged() {
    auto guard = connection::try_lock_connection();
    if (!guard) return std::nullopt;
    auto v = data_version(guard->connection());
    if (!v) return std::nullopt;
    const bool same = g_writer_version == *v;
    g_writer_version = *v;
    return same;
}

// The key of the records `conn`'s open view holds; `as_of` as record_list takes it.
Result<ListKey> list_key(Connection& conn, const Generation& as_of) {
    auto version = data_version(conn);
    if (!version) return std::unexpected(version.error());
    std::lock_guard lock(g_key_mutex);
    auto& seen = g_seen[conn.handle()];
    const bool known = seen != nullptr;
    if (!known) {
        seen = std::make_unique<Seen>();
        // Registered only for its destructor, which runs as the connection closes.
        if (sqlite3_create_function_v2(conn.handle(), "velnor_list_seen", 0, SQLITE_UTF8, conn.handle(), no_function,
                                       nullptr, nullptr, forget_seen) != SQLITE_OK) {
            g_seen.erase(conn.handle());
            return ListKey{as_of.record_commits, ++g_outside};
        }
    }
    ListKey key{as_of.record_commits, g_outside};
    if (known && seen->data_version == *version && seen->key.record_commits == as_of.record_commits) {
        key = seen->key;  // nothing committed since this connection's last view
    } else if (conn.handle() == g_writer) {
        if (!known || seen->data_version != *version) key.outside = ++g_outside;  // the writer's own never show
    } else if (known && seen->generation.commits == as_of.commits) {
        key.outside = ++g_outside;  // no commit of this process since: another connection's
    } else if (outside_unchanged() != true) {
        key.outside = ++g_outside;  // this process's commits, and perhaps another's
    }
    *seen = Seen{*version, as_of, key};
    return key;
}

// The savepoints open in the writer's transaction, each with what the transaction had changed before it: a
// ROLLBACK TO undoes the changes made since, and no hook tells of it but the statement's own start.
struct Savepoint {
    std::string name;
    bool rows_changed;
    bool any_rows_changed;
};
std::vector<Savepoint> g_savepoints;  // touched only by the writer's statements and hooks

// The next word of `sql` from `at` (an identifier, bare or quoted), lower-cased; empty at the end.
std::string next_word(std::string_view sql, std::size_t& at) {
    while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at]))) ++at;
    if (at >= sql.size()) return {};
    std::string word;
    const char open = sql[at];
    if (open == '"' || open == '`' || open == '[' || open == '\'') {
        const char close = open == '[' ? ']' : open;
        for (++at; at < sql.size(); ++at) {
            if (sql[at] == close) {
                if (close == ']' || at + 1 >= sql.size() || sql[at + 1] != close) break;
                ++at;  // a doubled quote stands for itself
            }
            word += sql[at];
        }
        ++at;
    } else {
        for (; at < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[at])) || sql[at] == '_'); ++at)
            word += sql[at];
        if (word.empty()) ++at;  // punctuation: a word of its own, never a keyword
    }
    for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

// Follows SAVEPOINT, RELEASE and ROLLBACK TO on the writer as each statement starts.
int statement_starts(unsigned, void*, void*, void* text) {
    const std::string_view sql = static_cast<const char*>(text);
    std::size_t at = 0;
    const std::string first = next_word(sql, at);
    auto named = [&](std::string word) {
        if (word == "savepoint") word = next_word(sql, at);
        return std::find_if(g_savepoints.rbegin(), g_savepoints.rend(), [&](const Savepoint& p) { return p.name == word; });
    };
    if (first == "savepoint") {
        g_savepoints.push_back({next_word(sql, at), g_rows_changed.load(), g_any_rows_changed.load()});
    } else if (first == "release") {
        const auto it = named(next_word(sql, at));
        if (it != g_savepoints.rend()) g_savepoints.erase(std::prev(it.base()), g_savepoints.end());
    } else if (first == "rollback") {
        std::string word = next_word(sql, at);
        if (word == "transaction") word = next_word(sql, at);
        if (word != "to") return 0;  // the whole transaction: the rollback hook tells it
        const auto it = named(next_word(sql, at));
        if (it == g_savepoints.rend()) return 0;
        g_rows_changed = it->rows_changed;
        g_any_rows_changed = it->any_rows_changed;
        g_savepoints.erase(it.base(), g_savepoints.end());  // the savepoint itself stays open
    }
    return 0;
}

int commit_begins(void*) {
    g_savepoints.clear();
    if (g_rows_changed.exchange(false)) g_record_commits.fetch_add(1);
    const auto begun = g_begun.fetch_add(1) + 1;
    // A commit that changed no row may write nothing to the log, and then no hook tells its end: settled now.
    if (!g_any_rows_changed.exchange(false)) g_settled.store(begun);
    return 0;  // the commit goes ahead
}

void transaction_ends(void*) {
    g_savepoints.clear();
    g_rows_changed = false;
    g_any_rows_changed = false;
    g_settled.store(g_begun.load());
}

void row_changed(void*, int, const char*, const char* table, sqlite3_int64) {
    g_any_rows_changed = true;
    if (std::string_view(table) == "fit_tests") g_rows_changed = true;
}

// Called once a commit of the write-ahead log has taken place. In place of SQLite's own hook, whose work it
// also does: a checkpoint once the log holds 1000 pages.
int commit_ended(void*, sqlite3* db, const char* name, int pages) {
    g_settled.store(g_begun.load());
    if (pages >= 1000) (void)sqlite3_wal_checkpoint(db, name);
    return SQLITE_OK;
}

}  // namespace

std::optional<std::int32_t> test_date_day(std::string_view t) {
    auto number = [&](std::size_t from, std::size_t to, int& out) {
        if (from >= to) return false;
        out = 0;
        for (std::size_t i = from; i < to; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    int y = 0, m = 0, d = 0;
    bool ok = false;
    if (const auto a = t.find('-'); a == 4) {
        const auto b = t.find('-', a + 1);
        ok = b != std::string_view::npos && b - a - 1 <= 2 && t.size() - b - 1 <= 2 && number(0, 4, y) &&
             number(a + 1, b, m) && number(b + 1, t.size(), d);
    } else if (const auto s1 = t.find('/'); s1 != std::string_view::npos && s1 <= 2) {
        const auto s2 = t.find('/', s1 + 1);
        ok = s2 != std::string_view::npos && s2 - s1 - 1 <= 2 && t.size() - s2 - 1 == 4 && number(0, s1, m) &&
             number(s1 + 1, s2, d) && number(s2 + 1, t.size(), y);
    }
    if (!ok) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                          std::chrono::day(static_cast<unsigned>(d))};
    if (!ymd.ok()) return std::nullopt;
    return static_cast<std::int32_t>(std::chrono::sys_days(ymd).time_since_epoch().count());
}

Result<void> watch_commits(Connection& conn) {
    // Another store: nothing kept holds for it.
    g_record_commits.fetch_add(1);
    g_settled.store(g_begun.fetch_add(1) + 1);
    {
        std::lock_guard lock(g_key_mutex);
        g_writer = conn.handle();
        g_writer_version.reset();
    }
    g_savepoints.clear();
    sqlite3_commit_hook(conn.handle(), commit_begins, nullptr);
    sqlite3_rollback_hook(conn.handle(), transaction_ends, nullptr);
    sqlite3_update_hook(conn.handle(), row_changed, nullptr);
    sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, statement_starts, nullptr);
    sqlite3_wal_hook(conn.handle(), commit_ended, nullptr);
    return {};
}

void note_records_changed() { g_rows_changed = true; }

std::optional<std::uint64_t> outside_commits() {
    std::lock_guard lock(g_key_mutex);
    const auto unchanged = outside_unchanged();
    if (!unchanged) return std::nullopt;
    if (!*unchanged) ++g_outside;
    return g_outside;
}

std::optional<Generation> commit_generation() {
    const auto settled = g_settled.load();
    const auto records = g_record_commits.load();
    const auto begun = g_begun.load();
    if (settled != begun) return std::nullopt;
    return Generation{begun, records};
}

Result<std::shared_ptr<const RecordList>> record_list(Connection& conn, const RecordQuery& query,
                                                      std::optional<Generation> as_of) {
    std::optional<ListKey> key;
    if (as_of) {
        auto k = list_key(conn, *as_of);
        if (!k) return std::unexpected(k.error());
        key = *k;
    }
    // One list is made at a time: the page's requests for the pages of one new query wait for the first.
    std::lock_guard lock(g_kept_mutex);
    if (key)
        for (const auto& k : g_kept)
            if (k.key == *key && k.query == query) return k.list;
    auto made = build(conn, query);
    if (!made) return std::unexpected(made.error());
    auto list = std::make_shared<const RecordList>(std::move(*made));
    // Kept only when no commit began since before the view: then the view holds exactly the commits counted.
    if (key && g_begun.load() == as_of->commits) {
        std::erase_if(g_kept, [&](const Kept& k) { return k.key != *key; });
        if (g_kept.size() >= KEPT) g_kept.erase(g_kept.begin());
        g_kept.push_back({*key, query, list});
    }
    return list;
}

Result<std::vector<models::FitTestRecord>> records_in_order(Connection& conn, std::span<const std::int64_t> ids) {
    std::vector<models::FitTestRecord> out;
    if (ids.empty()) return out;
    auto s = conn.prepare("SELECT * FROM fit_tests WHERE deleted_at IS NULL AND id IN (SELECT value FROM json_each(?1))");
    if (!s) return std::unexpected(s.error());
    VELNOR_TRY(s->bind_text(1, id_array(ids)));
    auto rows = detail::read_rows(*s, ids.size());
    if (!rows) return std::unexpected(rows.error());
    std::unordered_map<std::int64_t, std::size_t> place;
    place.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) place.emplace(ids[i], i);
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (place in ids, index in rows)
    for (std::size_t i = 0; i < rows->size(); ++i) order.emplace_back(place.at(*(*rows)[i].id), i);
    std::sort(order.begin(), order.end());
    out.reserve(order.size());
    for (const auto& [_, i] : order) out.push_back(std::move((*rows)[i]));
    return out;
}

Result<std::vector<std::string>> company_choices(Connection& conn) {
    auto s = conn.prepare("SELECT DISTINCT company FROM fit_tests WHERE deleted_at IS NULL");
    if (!s) return std::unexpected(s.error());
    std::vector<std::pair<icu::UnicodeString, std::string>> found;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        const auto t = field_text(*s, 0);
        if (t.empty()) continue;
        found.emplace_back(icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<int32_t>(t.size()))), std::string(t));
    }
    // UnicodeString compares code units, as the page's own sort of texts did.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
    std::vector<std::string> out;
    out.reserve(found.size());
    for (auto& [_, t] : found) out.push_back(std::move(t));
    return out;
}

}  // namespace velnor::database::queries

#include "database/due_dates.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "database/record_list.hpp"
#include "database/record_text.hpp"
#include "util/text.hpp"

namespace velnor::database::queries {
namespace {

using detail::TextMap;

// Texts kept side by side in blocks that never move, so views of them stay valid.
class Arena {
public:
    std::string_view keep(std::string_view text) {
        if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < text.size()) {
            blocks_.emplace_back();
            blocks_.back().reserve(std::max<std::size_t>(BLOCK, text.size()));
        }
        std::string& b = blocks_.back();
        const std::size_t at = b.size();
        b.append(text);
        return std::string_view(b).substr(at, text.size());
    }

    // Keeps the texts of `other` too; views of them stay valid.
    void take(Arena&& other) {
        for (auto& b : other.blocks_) blocks_.insert(blocks_.begin(), std::move(b));
        other.blocks_.clear();
    }

private:
    static constexpr std::size_t BLOCK = 1 << 20;
    std::vector<std::string> blocks_;
};

// Numbers each distinct text from 1 (0 is left for "none"); a text is copied only the first time.
class Interner {
public:
    explicit Interner(Arena& arena) : arena_(arena) {}
    std::uint32_t number(std::string_view text) {
        auto it = numbers_.find(text);
        if (it != numbers_.end()) return it->second;
        const auto n = static_cast<std::uint32_t>(numbers_.size() + 1);
        numbers_.emplace(arena_.keep(text), n);
        return n;
    }

    // For each number of `other`, this one's number of the same text (0 for 0).
    std::vector<std::uint32_t> numbers_of(const Interner& other) {
        std::vector<std::uint32_t> out(other.numbers_.size() + 1, 0);
        for (const auto& [text, n] : other.numbers_) out[n] = number(text);
        return out;
    }

private:
    Arena& arena_;
    std::unordered_map<std::string_view, std::uint32_t, detail::TextHash> numbers_;
};

// Trimmed and lower-cased.
void normalise(std::string_view text, std::string& out) { detail::lower_text_into(util::trim(text), out); }

std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return std::uint64_t{a} << 32 | b; }

}  // namespace

struct CurrentTests::Impl {
    struct Test {
        std::int64_t id;
        std::uint32_t id_number;  // 0: empty
        std::uint32_t names, respirator;
        std::string_view created;  // into `arena`
        std::int32_t day;
        bool dated;
        bool has_created;  // created_at is not NULL
    };
    std::vector<Test> tests;
    Arena arena;
    Interner id_numbers{arena}, names{arena}, respirators{arena};
    std::string a, b;

    // Whether test x is later than test y: by the date read, then created_at (NULL first), then id.
    bool later(const Test& x, const Test& y) const {
        if (x.dated != y.dated) return x.dated;
        if (x.dated && x.day != y.day) return x.day > y.day;
        if (x.has_created != y.has_created) return x.has_created;
        if (x.created != y.created) return x.created > y.created;
        return x.id > y.id;
    }
};

CurrentTests::CurrentTests() : impl_(std::make_unique<Impl>()) {}
CurrentTests::~CurrentTests() = default;
CurrentTests::CurrentTests(CurrentTests&&) noexcept = default;
CurrentTests& CurrentTests::operator=(CurrentTests&&) noexcept = default;

std::uint32_t CurrentTests::add(std::int64_t id, std::string_view id_number, std::string_view last_name,
                                std::string_view first_name, std::string_view respirator, std::string_view test_date,
                                std::optional<std::string_view> created_at) {
    Impl& m = *impl_;
    Impl::Test t{};
    t.id = id;
    t.id_number = id_number.empty() ? 0 : m.id_numbers.number(id_number);
    normalise(last_name, m.a);
    normalise(first_name, m.b);
    m.a += '\x1f';
    m.a += m.b;
    t.names = m.names.number(m.a);
    normalise(respirator, m.a);
    t.respirator = m.respirators.number(m.a);
    t.has_created = created_at.has_value();
    if (created_at) t.created = m.arena.keep(*created_at);
    const auto day = test_date_day(test_date);
    t.dated = day.has_value();
    t.day = day.value_or(0);
    m.tests.push_back(t);
    return static_cast<std::uint32_t>(m.tests.size() - 1);
}

std::uint32_t CurrentTests::append(CurrentTests&& other) {
    Impl& m = *impl_;
    Impl& o = *other.impl_;
    const auto first = static_cast<std::uint32_t>(m.tests.size());
    const auto ids = m.id_numbers.numbers_of(o.id_numbers), names = m.names.numbers_of(o.names),
               respirators = m.respirators.numbers_of(o.respirators);
    m.arena.take(std::move(o.arena));  // the created_at views point into it
    m.tests.reserve(m.tests.size() + o.tests.size());
    for (auto t : o.tests) {
        t.id_number = ids[t.id_number];
        t.names = names[t.names];
        t.respirator = respirators[t.respirator];
        m.tests.push_back(t);
    }
    o.tests.clear();
    return first;
}

std::vector<bool> CurrentTests::current() const {
    const Impl& m = *impl_;
    // The latest test of each group, by its number: by id number, by name (all tests, and those without an id
    // number).
    std::unordered_map<std::uint64_t, std::uint32_t> by_id, by_name, by_name_without_id;
    by_id.reserve(m.tests.size());
    by_name.reserve(m.tests.size());
    auto raise = [&](auto& groups, std::uint64_t key, std::uint32_t n) {
        auto [it, fresh] = groups.try_emplace(key, n);
        if (!fresh && m.later(m.tests[n], m.tests[it->second])) it->second = n;
    };
    for (std::uint32_t n = 0; n < m.tests.size(); ++n) {
        const auto& t = m.tests[n];
        if (t.id_number != 0) raise(by_id, pair_key(t.id_number, t.respirator), n);
        raise(by_name, pair_key(t.names, t.respirator), n);
        if (t.id_number == 0) raise(by_name_without_id, pair_key(t.names, t.respirator), n);
    }
    std::vector<bool> out(m.tests.size());
    for (std::uint32_t n = 0; n < m.tests.size(); ++n) {
        const auto& t = m.tests[n];
        const auto names = pair_key(t.names, t.respirator);
        if (t.id_number != 0) {
            // The same id number, or a test without one under the same name.
            auto other = by_name_without_id.find(names);
            out[n] = by_id.at(pair_key(t.id_number, t.respirator)) == n &&
                     (other == by_name_without_id.end() || m.later(t, m.tests[other->second]));
        } else {
            out[n] = by_name.at(names) == n;
        }
    }
    return out;
}

std::optional<std::int32_t> due_day(std::string_view t) {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    return test_date_day(t);
}

void keep_overview(models::AnalyticsData& a, std::int32_t today, std::size_t rows) {
    // The summary counts every record, by the due dates' counts (one entry for each date text of the records).
    models::DueDateSummary s;
    for (const auto& e : a.due_dates) {
        s.total += e.count;
        const auto day = due_day(e.date);
        if (!day) {
            s.undated += e.count;
            continue;
        }
        const auto days = *day - today;
        (days < 0 ? s.overdue : days <= 7 ? s.due_soon : s.upcoming) += e.count;
    }
    std::vector<models::DueDateRecord> dated, undated;
    for (auto& r : a.due_date_records) {
        auto& list = due_day(r.due_date) ? dated : undated;
        // The lists are in date order, so the dated records come most overdue first.
        if (list.size() < rows) list.push_back(std::move(r));
    }
    a.due_date_records = std::move(dated);
    for (auto& r : undated) {
        if (a.due_date_records.size() >= rows) break;
        a.due_date_records.push_back(std::move(r));
    }
    a.due_date_summary = s;

    // The heatmap's months: from the first of today's month to the last day of the fifth month after it.
    namespace chrono = std::chrono;
    const chrono::year_month_day now{chrono::sys_days(chrono::days(today))};
    const auto from = chrono::sys_days(now.year() / now.month() / 1).time_since_epoch().count();
    const auto end_month = now.year() / now.month() + chrono::months(5);
    const auto to = chrono::sys_days(end_month / chrono::last).time_since_epoch().count();
    std::erase_if(a.due_dates, [&](const models::DueDateEntry& e) {
        const auto day = due_day(e.date);
        return !day || *day < from || *day > to;
    });
}

}  // namespace velnor::database::queries

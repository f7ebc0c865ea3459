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

// Numbers each distinct text from 1 (0 is left for "none").
class Interner {
public:
    std::uint32_t number(std::string_view text) {
        auto it = numbers_.find(text);
        if (it != numbers_.end()) return it->second;
        const auto n = static_cast<std::uint32_t>(numbers_.size() + 1);
        numbers_.emplace(std::string(text), n);
        return n;
    }
    const TextMap<std::uint32_t>& numbers() const { return numbers_; }

private:
    TextMap<std::uint32_t> numbers_;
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
        std::uint32_t created;  // number in `created_at` (0: NULL), made a rank by current()
        std::int32_t day;
        bool dated;
    };
    std::vector<Test> tests;
    Interner id_numbers, names, respirators, created_at;
    std::string a, b;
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
    t.created = created_at ? m.created_at.number(*created_at) : 0;
    const auto day = test_date_day(test_date);
    t.dated = day.has_value();
    t.day = day.value_or(0);
    m.tests.push_back(t);
    return static_cast<std::uint32_t>(m.tests.size() - 1);
}

std::vector<bool> CurrentTests::current() const {
    const Impl& m = *impl_;
    // created_at texts in text order: rank 0 for NULL, then 1, 2, ...
    std::vector<std::pair<std::string_view, std::uint32_t>> created(m.created_at.numbers().begin(), m.created_at.numbers().end());
    std::sort(created.begin(), created.end());
    std::vector<std::uint32_t> created_rank(created.size() + 1, 0);
    for (std::size_t i = 0; i < created.size(); ++i) created_rank[created[i].second] = static_cast<std::uint32_t>(i + 1);

    using Later = std::tuple<bool, std::int32_t, std::uint32_t, std::int64_t>;
    auto later = [&](const Impl::Test& t) { return Later{t.dated, t.dated ? t.day : 0, created_rank[t.created], t.id}; };

    // The latest test of each group: by id number, by name (all tests, and those without an id number).
    std::unordered_map<std::uint64_t, Later> by_id, by_name, by_name_without_id;
    by_id.reserve(m.tests.size());
    by_name.reserve(m.tests.size());
    auto raise = [](auto& groups, std::uint64_t key, const Later& k) {
        auto [it, fresh] = groups.try_emplace(key, k);
        if (!fresh && it->second < k) it->second = k;
    };
    for (const auto& t : m.tests) {
        const Later k = later(t);
        if (t.id_number != 0) raise(by_id, pair_key(t.id_number, t.respirator), k);
        raise(by_name, pair_key(t.names, t.respirator), k);
        if (t.id_number == 0) raise(by_name_without_id, pair_key(t.names, t.respirator), k);
    }
    std::vector<bool> out(m.tests.size());
    for (std::size_t i = 0; i < m.tests.size(); ++i) {
        const auto& t = m.tests[i];
        const Later k = later(t);
        const auto names = pair_key(t.names, t.respirator);
        if (t.id_number != 0) {
            // The same id number, or a test without one under the same name.
            auto other = by_name_without_id.find(names);
            out[i] = by_id.at(pair_key(t.id_number, t.respirator)) == k && (other == by_name_without_id.end() || other->second < k);
        } else {
            out[i] = by_name.at(names) == k;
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
    models::DueDateSummary s;
    s.total = static_cast<std::int64_t>(a.due_date_records.size());
    std::vector<models::DueDateRecord> dated, undated;
    for (auto& r : a.due_date_records) {
        const auto day = due_day(r.due_date);
        if (!day) {
            ++s.undated;
            if (undated.size() < rows) undated.push_back(std::move(r));
            continue;
        }
        const auto days = *day - today;
        if (days < 0) ++s.overdue;
        else if (days <= 7) ++s.due_soon;
        else ++s.upcoming;
        // The lists are in date order, so the dated records come most overdue first.
        if (dated.size() < rows) dated.push_back(std::move(r));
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

#include "database/due_dates.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>

#include "database/record_list.hpp"
#include "database/record_text.hpp"
#include "database/text_numbers.hpp"
#include "util/text.hpp"

namespace velnor::database::queries {
namespace {

using detail::TextNumbers;

// Trimmed and lower-cased, appended to `out`. Texts that start and end in a printable ASCII character have
// nothing to trim.
void append_normalised(std::string_view text, std::string& out) {
    auto plain = [](char c) { return c > ' ' && c < 0x7F; };
    if (text.empty() || !plain(text.front()) || !plain(text.back())) text = util::trim(text);
    detail::append_lower_text(text, out);
}

constexpr std::uint32_t NONE = TextNumbers::NONE;

// How far ahead of its use a group's slot is fetched.
constexpr std::size_t AHEAD = 16;

// The normalised respirators, numbered once for all the runs made beside one another.
struct SharedRespirators {
    std::mutex mutex;
    TextNumbers numbers;

    std::uint32_t number(std::string_view normalised) {
        std::lock_guard lock(mutex);
        return numbers.add(normalised).first;
    }
};

}  // namespace

// The tests of each run side by side, each with the keys of its two groups: the number of the normalised
// respirator (four bytes), then the id number, or the normalised last and first names joined by U+001F. Groups
// are found by the keys' hashes and confirmed by their texts, each share of the hashes' range by one worker.
struct CurrentTests::Impl {
    struct Test {
        std::int64_t id;
        char* keys;  // the key by id number, the key by name, created_at, side by side
        std::uint64_t by_id_hash, by_name_hash;
        std::uint32_t by_id_size, by_name_size, created_size;
        std::int32_t day;
        bool dated;
        bool has_id;       // the id number is not empty
        bool has_created;  // created_at is not NULL

        std::string_view by_id() const { return {keys, by_id_size}; }
        std::string_view by_name() const { return {keys + by_id_size, by_name_size}; }
        std::string_view created() const { return {keys + by_id_size + by_name_size, created_size}; }
        void hash() {
            by_id_hash = detail::text_hash(by_id());
            by_name_hash = detail::text_hash(by_name());
        }
    };
    struct Run {
        std::vector<Test> tests;
        detail::TextArena arena;
    };
    std::vector<Run> runs{1};
    std::shared_ptr<SharedRespirators> shared = std::make_shared<SharedRespirators>();
    // The number of each stored respirator text.
    detail::ByText<std::uint32_t> respirators;
    std::string key;

    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& r : runs) n += r.tests.size();
        return n;
    }

    // Whether test x is later than test y: by the date read, then created_at (NULL first), then id.
    static bool later(const Test& x, const Test& y) {
        if (x.dated != y.dated) return x.dated;
        if (x.dated && x.day != y.day) return x.day > y.day;
        if (x.has_created != y.has_created) return x.has_created;
        if (x.created() != y.created()) return x.created() > y.created();
        return x.id > y.id;
    }

    std::uint32_t respirator(std::string_view stored) {
        return respirators.at(stored, [&](std::string_view text) {
            key.clear();
            append_normalised(text, key);
            return shared->number(key);
        });
    }
};

namespace {

void put_number(std::string& key, std::uint32_t n) { key.append(reinterpret_cast<const char*>(&n), sizeof n); }

}  // namespace

CurrentTests::CurrentTests() : impl_(std::make_unique<Impl>()) {}
CurrentTests::~CurrentTests() = default;
CurrentTests::CurrentTests(CurrentTests&&) noexcept = default;
CurrentTests& CurrentTests::operator=(CurrentTests&&) noexcept = default;

CurrentTests CurrentTests::beside() const {
    CurrentTests other;
    other.impl_->shared = impl_->shared;
    return other;
}

std::uint32_t CurrentTests::add(std::int64_t id, std::string_view id_number, std::string_view last_name,
                                std::string_view first_name, std::string_view respirator, std::string_view test_date,
                                std::optional<std::string_view> created_at) {
    Impl& m = *impl_;
    Impl::Run& run = m.runs.back();
    const std::uint32_t r = m.respirator(respirator);
    std::string& k = m.key;
    Impl::Test t{};
    t.id = id;
    t.has_id = !id_number.empty();
    k.clear();
    put_number(k, r);
    if (t.has_id) k += id_number;
    t.by_id_size = static_cast<std::uint32_t>(k.size());
    put_number(k, r);
    append_normalised(last_name, k);
    k += '\x1f';
    append_normalised(first_name, k);
    t.by_name_size = static_cast<std::uint32_t>(k.size()) - t.by_id_size;
    t.has_created = created_at.has_value();
    if (created_at) k += *created_at;
    t.created_size = static_cast<std::uint32_t>(k.size()) - t.by_id_size - t.by_name_size;
    t.keys = const_cast<char*>(run.arena.keep(k).data());  // the arena's own bytes
    t.hash();
    const auto day = test_date_day(test_date);
    t.dated = day.has_value();
    t.day = day.value_or(0);
    run.tests.push_back(t);
    return static_cast<std::uint32_t>(m.size() - 1);
}

void CurrentTests::reserve(std::size_t n) {
    auto& tests = impl_->runs.back().tests;
    tests.reserve(tests.size() + n);
}

std::uint32_t CurrentTests::append(CurrentTests&& other) {
    Impl& m = *impl_;
    Impl& o = *other.impl_;
    const auto first = static_cast<std::uint32_t>(m.size());
    if (o.shared != m.shared) {
        // Numbered apart: the respirators of its keys are numbered here.
        std::vector<std::string> texts;
        {
            std::lock_guard lock(o.shared->mutex);
            for (std::uint32_t n = 0; n < o.shared->numbers.size(); ++n) texts.emplace_back(o.shared->numbers.text(n));
        }
        std::vector<std::uint32_t> numbers;
        for (const auto& t : texts) numbers.push_back(m.shared->number(t));
        for (auto& r : o.runs)
            for (auto& t : r.tests) {
                std::uint32_t n;
                std::memcpy(&n, t.keys, sizeof n);
                std::memcpy(t.keys, &numbers[n], sizeof n);
                std::memcpy(t.keys + t.by_id_size, &numbers[n], sizeof n);
                t.hash();
            }
    }
    for (auto& r : o.runs) m.runs.push_back(std::move(r));
    o.runs.clear();
    o.runs.emplace_back();
    return first;
}

std::vector<std::uint8_t> CurrentTests::current(std::size_t workers) const {
    const Impl& m = *impl_;
    using Test = Impl::Test;
    const std::size_t count = m.size();
    workers = std::clamp<std::size_t>(workers, 1, 64);
    if (count < 10'000) workers = 1;
    auto side_by_side = [&](auto&& work) {
        std::vector<std::thread> others;
        for (std::size_t p = 1; p < workers; ++p) others.emplace_back(work, p);
        work(0);
        for (auto& t : others) t.join();
    };
    auto range = [&](std::size_t p) { return std::pair(count * p / workers, count * (p + 1) / workers); };

    // The tests in one row, with what the workers read of each of them side by side.
    std::vector<const Test*> tests(count);
    {
        std::size_t n = 0;
        for (const auto& r : m.runs)
            for (const auto& t : r.tests) tests[n++] = &t;
    }
    // The worker of each group is found by its hash. rank: the date read, as later() orders it first (0 for none).
    auto share_of = [&](std::uint64_t hash) { return static_cast<std::uint8_t>(((hash >> 32) * workers) >> 32); };
    constexpr std::uint8_t NO_SHARE = 0xFF;
    std::vector<std::uint64_t> id_hash(count), name_hash(count), rank(count);
    std::vector<std::uint8_t> id_share(count), name_share(count);
    side_by_side([&](std::size_t p) {
        for (auto [n, end] = range(p); n < end; ++n) {
            const Test& t = *tests[n];
            id_hash[n] = t.by_id_hash;
            name_hash[n] = t.by_name_hash;
            id_share[n] = t.has_id ? share_of(t.by_id_hash) : NO_SHARE;
            name_share[n] = share_of(t.by_name_hash);
            rank[n] = t.dated ? (std::uint64_t{1} << 32) + static_cast<std::uint32_t>(t.day ^ INT32_MIN) : 0;
        }
    });

    // The latest test of a group, with its rank beside it.
    struct Latest {
        std::uint64_t rank = 0;
        std::uint32_t n = NONE;
    };
    auto raise = [&](Latest& latest, std::uint32_t n) {
        if (latest.n == NONE || rank[n] > latest.rank ||
            (rank[n] == latest.rank && Impl::later(*tests[n], *tests[latest.n])))
            latest = {rank[n], n};
    };
    // Each worker's share of the groups: the latest test of each, by id number, and by name (of all tests and of
    // those without an id number); each test's group number in its share.
    struct Share {
        std::vector<Latest> by_id, by_name, by_name_without_id;
    };
    std::vector<Share> shares(workers);
    std::vector<std::uint32_t> id_group(count), name_group(count);
    side_by_side([&](std::size_t p) {
        Share& share = shares[p];
        std::vector<std::uint32_t> mine;
        auto number = [&](bool by_id) {
            const auto& hashes = by_id ? id_hash : name_hash;
            const auto& share_numbers = by_id ? id_share : name_share;
            mine.clear();
            for (std::uint32_t n = 0; n < count; ++n)
                if (share_numbers[n] == p) mine.push_back(n);
            TextNumbers groups;
            for (std::size_t i = 0; i < mine.size(); ++i) {
                if (i + AHEAD < mine.size()) {
                    groups.prefetch(hashes[mine[i + AHEAD]]);
                    __builtin_prefetch(tests[mine[i + AHEAD]]);
                    __builtin_prefetch(tests[mine[i + AHEAD / 2]]->keys);
                }
                const std::uint32_t n = mine[i];
                const Test& t = *tests[n];
                const std::uint32_t g = groups.add(by_id ? t.by_id() : t.by_name(), hashes[n]).first;
                if (by_id) {
                    if (g == share.by_id.size()) share.by_id.emplace_back();
                    raise(share.by_id[g], n);
                    id_group[n] = g;
                } else {
                    if (g == share.by_name.size()) {
                        share.by_name.emplace_back();
                        share.by_name_without_id.emplace_back();
                    }
                    raise(share.by_name[g], n);
                    if (!t.has_id) raise(share.by_name_without_id[g], n);
                    name_group[n] = g;
                }
            }
        };
        number(true);
        number(false);
    });
    std::vector<std::uint8_t> out(count);
    side_by_side([&](std::size_t p) {
        for (auto [n, end] = range(p); n < end; ++n) {
            const Share& names = shares[name_share[n]];
            if (tests[n]->has_id) {
                // The same id number, or a test without one under the same name.
                const Latest& other = names.by_name_without_id[name_group[n]];
                const bool later_than_other = other.n == NONE || rank[n] > other.rank ||
                                              (rank[n] == other.rank && Impl::later(*tests[n], *tests[other.n]));
                out[n] = shares[id_share[n]].by_id[id_group[n]].n == n && later_than_other;
            } else {
                out[n] = names.by_name[name_group[n]].n == n;
            }
        }
    });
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

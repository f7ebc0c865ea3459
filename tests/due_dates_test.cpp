// The rule of current tests as CurrentTests finds it on many tests, by one worker or several, in one run or
// several taken over, against the rule worked out test by test; and the numbering of texts whose hashes are equal.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database/due_dates.hpp"
#include "database/record_list.hpp"
#include "database/record_text.hpp"
#include "database/text_numbers.hpp"
#include "util/text.hpp"

namespace q = velnor::database::queries;
namespace detail = velnor::database::detail;

namespace {

struct Test {
    std::int64_t id;
    std::string id_number, last, first, respirator, test_date;
    std::optional<std::string> created;
};

// Retests under the same id number or name written in several ways, several respirators, equal dates and
// created_at, dates that cannot be read.
std::vector<Test> make_tests(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    auto pick = [&](const std::vector<std::string>& pool) { return pool[rng() % pool.size()]; };
    const std::vector<std::string> lasts = {"Ray", "RAY", " ray ", "Lin", "Çelik", " ÇELIK", "\u00a0Ray", "", "Roe"};
    const std::vector<std::string> firsts = {"Al", "al", "Bo", "Ana ", "", "Ëva", "ëva"};
    const std::vector<std::string> respirators = {"3M 8210", " 3m 8210 ", "N95", "n95", "MSA", ""};
    const std::vector<std::string> dates = {"2024-01-10", "2024-1-10", "1/10/2024", "2023-05-01", "2024-02-29",
                                            "someday", "", "2024-13-01", "12/31/2023"};
    const std::vector<std::optional<std::string>> created = {"2024-01-01 00:00:00", "2024-01-01 00:00:01", std::nullopt, ""};
    std::vector<Test> out;
    for (std::size_t i = 0; i < count; ++i) {
        Test t;
        t.id = static_cast<std::int64_t>(i) * 3 + 1;
        const auto person = rng() % 400;
        t.id_number = rng() % 4 == 0 ? std::string(rng() % 2 ? "" : "ID1 ") : "ID" + std::to_string(person % 150);
        t.last = pick(lasts) + (person % 3 ? std::to_string(person % 40) : "");
        t.first = pick(firsts);
        t.respirator = pick(respirators);
        t.test_date = pick(dates);
        t.created = created[rng() % created.size()];
        out.push_back(t);
    }
    return out;
}

std::string normalised(std::string_view s) { return detail::lower_text(velnor::util::trim(s)); }

// Test x is later than test y: by the date read (none first), then created_at (NULL first), then id.
bool later(const Test& x, const Test& y) {
    const auto dx = q::test_date_day(x.test_date), dy = q::test_date_day(y.test_date);
    if (dx.has_value() != dy.has_value()) return dx.has_value();
    if (dx && *dx != *dy) return *dx > *dy;
    if (x.created.has_value() != y.created.has_value()) return x.created.has_value();
    if (x.created && *x.created != *y.created) return *x.created > *y.created;
    return x.id > y.id;
}

// Whether each test is current: no later test of the same person (the same id number when both have one,
// else the same names) and the same respirator.
std::vector<std::uint8_t> by_the_rule(const std::vector<Test>& tests) {
    std::map<std::string, std::vector<std::size_t>> by_id, by_name;
    auto name_key = [](const Test& t) {
        return normalised(t.respirator) + '\x1e' + normalised(t.last) + '\x1f' + normalised(t.first);
    };
    for (std::size_t i = 0; i < tests.size(); ++i) {
        const Test& t = tests[i];
        if (!t.id_number.empty()) by_id[normalised(t.respirator) + '\x1e' + t.id_number].push_back(i);
        by_name[name_key(t)].push_back(i);
    }
    std::vector<std::uint8_t> out(tests.size(), 1);
    for (std::size_t i = 0; i < tests.size(); ++i) {
        const Test& t = tests[i];
        auto beaten_by = [&](const std::vector<std::size_t>& others, bool without_id_only) {
            for (const auto o : others)
                if (o != i && (!without_id_only || tests[o].id_number.empty()) && later(tests[o], t)) return true;
            return false;
        };
        if (!t.id_number.empty())
            out[i] = !beaten_by(by_id[normalised(t.respirator) + '\x1e' + t.id_number], false) &&
                     !beaten_by(by_name[name_key(t)], true);
        else
            out[i] = !beaten_by(by_name[name_key(t)], false);
    }
    return out;
}

void add(q::CurrentTests& to, const Test& t) {
    to.add(t.id, t.id_number, t.last, t.first, t.respirator, t.test_date,
           t.created ? std::optional<std::string_view>(*t.created) : std::nullopt);
}

}  // namespace

TEST(CurrentTests, OneWorkerOrSeveralAndRunsTakenOverFollowTheRule) {
    // Enough tests for the work to be shared out.
    const auto tests = make_tests(24'000, 11);
    const auto expected = by_the_rule(tests);
    std::size_t current = 0;
    for (auto c : expected) current += c;
    ASSERT_GT(current, 100u);
    ASSERT_LT(current, tests.size() / 2);

    q::CurrentTests one;
    for (const auto& t : tests) add(one, t);
    for (std::size_t workers : {1u, 2u, 3u, 8u}) EXPECT_EQ(one.current(workers), expected) << workers << " workers";

    // Three runs, as the scan's views read them, taken over in order: made beside the first, or apart.
    for (const bool apart : {false, true}) {
        std::vector<q::CurrentTests> runs(1);
        for (int k = 1; k < 3; ++k) runs.push_back(apart ? q::CurrentTests() : runs[0].beside());
        for (std::size_t i = 0; i < tests.size(); ++i) add(runs[i * 3 / tests.size()], tests[i]);
        EXPECT_EQ(runs[0].append(std::move(runs[1])), 8000u);
        EXPECT_EQ(runs[0].append(std::move(runs[2])), 16000u);
        for (std::size_t workers : {1u, 3u})
            EXPECT_EQ(runs[0].current(workers), expected) << workers << " workers" << (apart ? ", apart" : "");
    }
}

TEST(TextNumbers, TextsOfEqualHashesKeepTheirOwnNumbers) {
    detail::TextNumbers numbers;
    std::vector<std::uint32_t> given;
    // Every text on one hash, past several growths of the table.
    for (int i = 0; i < 100; ++i) {
        const auto [n, fresh] = numbers.add("text " + std::to_string(i), 42);
        EXPECT_TRUE(fresh);
        EXPECT_EQ(n, static_cast<std::uint32_t>(i));
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(numbers.add("text " + std::to_string(i), 42), std::pair(static_cast<std::uint32_t>(i), false));
        EXPECT_EQ(numbers.find("text " + std::to_string(i), 42), static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(numbers.find("text 100", 42), detail::TextNumbers::NONE);
    // Longer texts, alike in their first and last bytes, on the same hash.
    detail::TextNumbers longer;
    for (int i = 0; i < 40; ++i) EXPECT_EQ(longer.add("the same start " + std::to_string(i) + " the same end", 42).first, i);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(longer.find("the same start " + std::to_string(i) + " the same end", 42), static_cast<std::uint32_t>(i));
    EXPECT_EQ(longer.find("the same start 40 the same end", 42), detail::TextNumbers::NONE);

    // Taken over: the same texts get the numbers they have here, the others new ones.
    detail::TextNumbers other;
    other.add("text 100", 42);
    other.add("text 7", 42);
    other.add("text 5", 42);
    other.add("other", 42);
    EXPECT_EQ(numbers.take(std::move(other)), (std::vector<std::uint32_t>{100, 7, 5, 101}));
    EXPECT_EQ(numbers.size(), 102u);
    EXPECT_EQ(numbers.text(101), "other");
    EXPECT_EQ(numbers.find("text 100", 42), 100u);
}

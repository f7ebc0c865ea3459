// velnor-seed: fills the store in the data folder (under $XDG_DATA_HOME, as the application opens it) with
// realistic fit-test records, for browser tests and benchmarks.
// Usage: velnor-seed <count> [--previous-schema]
// Writes <count> distinct records into an empty store (a store that holds records is refused) in one
// transaction and prints the number written and the rate to standard error. Each person is tested about once
// a year: record n is person n % P in year round n / P (P = count / 5 rounded up), tested on a fixed day of that
// person's year, so the test dates cover the five years before today;
// the due date is a year after the test, which puts some of the latest tests due within the next month.
// About one test in twelve fails on one exercise. The same count always gives the same people and results.
// With --previous-schema the store is then left as the previous version kept it (make_previous_schema), so
// the next start of the application upgrades it.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "database/queries.hpp"
#include "database/row_reader.hpp"
#include "support/store_fixtures.hpp"

namespace {

using velnor::database::models::FitTestRecord;

constexpr const char* FIRST_NAMES[] = {
    "JAMES", "MARY", "ROBERT", "PATRICIA", "JOHN", "JENNIFER", "MICHAEL", "LINDA", "DAVID", "ELIZABETH",
    "WILLIAM", "BARBARA", "RICHARD", "SUSAN", "JOSEPH", "JESSICA", "THOMAS", "SARAH", "CARLOS", "KAREN",
    "DANIEL", "LISA", "MATTHEW", "NANCY", "ANTHONY", "BETTY", "MARK", "SANDRA", "PAUL", "ASHLEY",
    "STEVEN", "EMILY", "ANDREW", "DONNA", "KENNETH", "MICHELLE", "JOSHUA", "CAROL", "KEVIN", "AMANDA",
};
constexpr const char* LAST_NAMES[] = {
    "SMITH", "JOHNSON", "WILLIAMS", "BROWN", "JONES", "GARCIA", "MILLER", "DAVIS", "RODRIGUEZ", "MARTINEZ",
    "HERNANDEZ", "LOPEZ", "GONZALEZ", "WILSON", "ANDERSON", "THOMAS", "TAYLOR", "MOORE", "JACKSON", "MARTIN",
    "LEE", "PEREZ", "THOMPSON", "WHITE", "HARRIS", "SANCHEZ", "CLARK", "RAMIREZ", "LEWIS", "ROBINSON",
    "WALKER", "YOUNG", "ALLEN", "KING", "WRIGHT", "SCOTT", "TORRES", "NGUYEN", "HILL", "FLORES",
    "GREEN", "ADAMS", "NELSON", "BAKER", "HALL", "RIVERA", "CAMPBELL", "MITCHELL", "CARTER", "ROBERTS",
};
struct Company {
    const char* name;
    const char* locations[3];
};
constexpr Company COMPANIES[] = {
    {"ACME STEEL WORKS", {"PLANT 4", "PLANT 7", "FOUNDRY"}},
    {"NORTHWIND CHEMICALS", {"LAB A", "WAREHOUSE", "BLENDING"}},
    {"BLUE RIDGE MINING", {"SHAFT 2", "MILL", "SURFACE"}},
    {"HARBOR SHIPYARDS", {"DRYDOCK 1", "PAINT SHOP", "HULL BAY"}},
    {"PINE VALLEY HOSPITAL", {"ICU", "EMERGENCY", "SURGERY"}},
    {"SUMMIT CONSTRUCTION", {"SITE 12", "SITE 15", "YARD"}},
    {"RIVERSIDE PHARMA", {"CLEAN ROOM", "PACKAGING", "QA"}},
    {"EAGLE AEROSPACE", {"HANGAR 3", "COMPOSITES", "PAINT BAY"}},
    {"GRANITE CEMENT CO", {"KILN", "QUARRY", "BAGGING"}},
    {"METRO TRANSIT", {"DEPOT NORTH", "DEPOT SOUTH", "SHOPS"}},
    {"CEDAR WOODWORKS", {"SAW MILL", "FINISHING", "SHOP"}},
    {"SILVERLINE AUTO", {"BODY SHOP", "PAINT LINE", "ASSEMBLY"}},
};
constexpr const char* OPERATORS[] = {"JOHN SMITH", "MARIA GOMEZ", "DEREK OWENS", "PRIYA SHAH", "TOM BECKER",
                                     "LENA FISCHER", "OMAR HADDAD", "GRACE KIM"};
struct Respirator {
    const char* manufacturer;
    const char* model;
    const char* style;
    const char* filter;
    const char* approval;
    int pass_level;
};
constexpr Respirator RESPIRATORS[] = {
    {"3M", "8210 N95", "Filtering Facepiece", "N95", "TC-84A-0007", 100},
    {"3M", "1860 N95", "Filtering Facepiece", "N95", "TC-84A-0006", 100},
    {"Moldex", "2405 N95", "Filtering Facepiece", "N95", "TC-84A-0123", 100},
    {"Honeywell", "DC365 N95", "Filtering Facepiece", "N95", "TC-84A-5572", 100},
    {"3M", "6200", "Elastomeric Half Mask", "P100", "TC-84A-0017", 100},
    {"3M", "7502", "Elastomeric Half Mask", "P100", "TC-84A-0033", 100},
    {"Honeywell", "North 7700", "Elastomeric Half Mask", "P100", "TC-84A-0290", 100},
    {"MSA", "Advantage 200 LS", "Elastomeric Half Mask", "P100", "TC-84A-0347", 100},
    {"3M", "6800", "Full Facepiece", "P100", "TC-84A-0039", 500},
    {"MSA", "Advantage 3200", "Full Facepiece", "P100", "TC-84A-0521", 500},
};
constexpr const char* SIZES[] = {"S", "M", "M", "L"};
constexpr const char* PORTACOUNTS[] = {"8030123", "8048211", "8038417", "8040652"};

template <class T, std::size_t N>
constexpr std::size_t size_of(const T (&)[N]) {
    return N;
}

// A small fast generator (splitmix64), seeded per record so every record is the same for the same count.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
};

std::string iso_date(std::chrono::sys_days day) {
    std::chrono::year_month_day d{day};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

std::string two_digits(std::uint64_t v) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02u", static_cast<unsigned>(v));
    return buf;
}

// Person p, tested in year round `round` (0: within the last year).
void fill(FitTestRecord& r, std::uint64_t p, std::uint64_t round, std::chrono::sys_days today) {
    Random person{p * 0x2545F4914F6CDD1Dull + 1};
    r.id_number = std::to_string(100000 + p);
    r.first_name = FIRST_NAMES[person.below(size_of(FIRST_NAMES))];
    r.last_name = LAST_NAMES[person.below(size_of(LAST_NAMES))];
    const Company& company = COMPANIES[person.below(size_of(COMPANIES))];
    r.company = company.name;
    r.location = company.locations[person.below(3)];
    const Respirator& resp = RESPIRATORS[person.below(size_of(RESPIRATORS))];
    r.mask_size = SIZES[person.below(size_of(SIZES))];
    r.glasses = person.below(4) == 0 ? "Y" : "N";
    r.head_wear = person.below(6) == 0 ? "HARD HAT" : "NONE";
    const auto day_of_year = static_cast<int>(person.below(365));

    Random test{(p << 3 | round) * 0x9E3779B97F4A7C15ull + 7};
    const std::chrono::sys_days tested = today - std::chrono::days(365 * static_cast<int>(round) + day_of_year);
    r.test_date = iso_date(tested);
    r.test_time = two_digits(7 + test.below(10)) + ":" + two_digits(test.below(60));
    r.due_date = iso_date(tested + std::chrono::days(365));
    r.fit_test_operator = OPERATORS[test.below(size_of(OPERATORS))];
    r.portacount_sn = PORTACOUNTS[test.below(size_of(PORTACOUNTS))];
    r.n95_companion = resp.pass_level == 100 && resp.filter[0] == 'N' ? "Y" : "N";
    r.filter = resp.filter;
    r.mask = resp.style;
    r.respirator = std::string(resp.manufacturer) + " " + resp.model;
    r.manufacturer = resp.manufacturer;
    r.model = resp.model;
    r.mask_style = resp.style;
    r.protocol = "OSHA Standard";
    r.pass_level = std::to_string(resp.pass_level);
    r.approval = resp.approval;
    r.efficiency_99_percent = resp.filter[0] == 'N' ? "N" : "Y";
    r.note = test.below(20) == 0 ? "Retest after facial hair change" : "";

    // Fit factors: well above the pass level, but one exercise of a failed test falls below it.
    const bool failed = test.below(12) == 0;
    const int weak = failed ? static_cast<int>(test.below(7)) : -1;
    std::string* rows[7][3] = {
        {&r.normal_breathing_1_duration, &r.normal_breathing_1_fit_factor, &r.normal_breathing_1_pass},
        {&r.deep_breathing_duration, &r.deep_breathing_fit_factor, &r.deep_breathing_pass},
        {&r.head_side_to_side_duration, &r.head_side_to_side_fit_factor, &r.head_side_to_side_pass},
        {&r.head_up_and_down_duration, &r.head_up_and_down_fit_factor, &r.head_up_and_down_pass},
        {&r.talk_out_loud_duration, &r.talk_out_loud_fit_factor, &r.talk_out_loud_pass},
        {&r.bending_over_duration, &r.bending_over_fit_factor, &r.bending_over_pass},
        {&r.normal_breathing_2_duration, &r.normal_breathing_2_fit_factor, &r.normal_breathing_2_pass},
    };
    double inverse_sum = 0;
    for (int i = 0; i < 7; ++i) {
        const int level = resp.pass_level;
        const int factor = i == weak ? 10 + static_cast<int>(test.below(level - 10))
                                     : level + 20 + static_cast<int>(test.below(level * 2));
        inverse_sum += 1.0 / factor;
        *rows[i][0] = "60";
        *rows[i][1] = std::to_string(factor);
        *rows[i][2] = factor >= level ? "Y" : "N";
    }
    r.overall_fit_factor = std::to_string(static_cast<int>(7 / inverse_sum));
    r.overall_pass = failed ? "N" : "Y";
}

// Writes the records into an empty store in one transaction. The indexes and triggers of fit_tests are
// dropped first and made again from their own definitions at the end, the search index rebuilt from the rows
// and the planner statistics renewed, which is many times faster than keeping every index up to date row by
// row; the records are distinct by construction, so no duplicate test is needed.
velnor::Result<void> fill_store(velnor::database::Connection& conn, std::uint64_t count, std::chrono::sys_days today) {
    namespace db = velnor::database;
    auto held = db::query_int64(conn, "SELECT COUNT(*) FROM fit_tests");
    if (!held) return std::unexpected(std::move(held).error());
    if (*held != 0) return std::unexpected(velnor::AppError::database("the store already holds " + std::to_string(*held) + " records"));
    // Sort space in memory and helper threads for the index builds.
    VELNOR_TRY(conn.execute("PRAGMA cache_size = -262144"));
    VELNOR_TRY(conn.execute("PRAGMA temp_store = MEMORY"));
    VELNOR_TRY(conn.execute("PRAGMA threads = 4"));

    auto tx = db::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx).error());
    std::vector<std::pair<std::string, std::string>> indexes;  // "INDEX" or "TRIGGER" and name, CREATE statement
    {
        auto list = conn.prepare("SELECT upper(type) || ' \"' || name || '\"', sql FROM sqlite_master "
                                 "WHERE type IN ('index', 'trigger') AND tbl_name = 'fit_tests' AND sql IS NOT NULL");
        if (!list) return std::unexpected(std::move(list).error());
        for (;;) {
            auto row = list->step();
            if (!row) return std::unexpected(std::move(row).error());
            if (!*row) break;
            indexes.emplace_back(std::string(list->column_text(0)), std::string(list->column_text(1)));
        }
    }
    for (const auto& [name, sql] : indexes) VELNOR_TRY(conn.execute("DROP " + name));

    auto insert = conn.prepare("INSERT INTO fit_tests (" + db::detail::data_column_list() + ") VALUES (" +
                               db::detail::data_placeholders() + ")");
    if (!insert) return std::unexpected(std::move(insert).error());
    const std::uint64_t people = (count + 4) / 5;
    FitTestRecord r;
    for (std::uint64_t n = 0; n < count; ++n) {
        fill(r, n % people, n / people, today);
        // Bound without a copy: the record outlives the step.
        int column = 1;
        for (const auto& f : velnor::database::models::DATA_FIELDS) {
            const std::string& v = r.*f.member;
            VELNOR_TRY(conn.check(sqlite3_bind_text64(insert->handle(), column++, v.data(), v.size(), SQLITE_STATIC,
                                                      SQLITE_UTF8)));
        }
        VELNOR_TRY(insert->run());
        VELNOR_TRY(insert->reset());
    }
    for (const auto& [name, sql] : indexes) VELNOR_TRY(conn.execute(sql));
    auto search = db::query_int64(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'fit_tests_search'");
    if (!search) return std::unexpected(std::move(search).error());
    if (*search) VELNOR_TRY(conn.execute("INSERT INTO fit_tests_search(fit_tests_search) VALUES ('rebuild')"));
    VELNOR_TRY(conn.execute("ANALYZE fit_tests"));
    return tx->commit();
}

}  // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const long long count = argc >= 2 ? std::strtoll(argv[1], &end, 10) : -1;
    const bool previous = argc == 3 && std::string_view(argv[2]) == "--previous-schema";
    if (argc < 2 || argc > 3 || (argc == 3 && !previous) || *end != '\0' || count < 0) {
        std::fprintf(stderr, "usage: velnor-seed <count> [--previous-schema]\n");
        return 2;
    }
    namespace db = velnor::database;
    const auto started = std::chrono::steady_clock::now();
    if (auto opened = db::connection::init_database(); !opened) {
        std::fprintf(stderr, "velnor-seed: %s\n", opened.error().to_string().c_str());
        return 1;
    }
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    auto written = db::connection::with_connection([&](db::Connection& conn) -> velnor::Result<void> {
        return fill_store(conn, static_cast<std::uint64_t>(count), today);
    });
    if (written) written = db::connection::checkpoint();
    if (written && previous) written = db::connection::with_connection(velnor::testing::make_previous_schema);
    if (!written) {
        std::fprintf(stderr, "velnor-seed: %s\n", written.error().to_string().c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "velnor-seed: %lld records in %.2f s (%.0f records/s)\n", count, seconds,
                 seconds > 0 ? count / seconds : 0.0);
    return 0;
}

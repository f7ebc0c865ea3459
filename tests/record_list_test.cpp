// The Database page's list over the whole store: the rules case by case, then against one plain reference
// statement on randomised stores (near-equal names in several scripts, both date forms and broken ones,
// NULLs, shared creation times, soft-deleted rows), and the kept lists across commits.
#include "database/record_list.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "support/store_fixtures.hpp"
#include "util/text.hpp"

namespace {

using velnor::Result;
using velnor::database::Connection;
using velnor::database::ValueType;
using velnor::testing::exec_sql;
using velnor::testing::TempStore;
namespace q = velnor::database::queries;
namespace conn = velnor::database::connection;

using Value = std::optional<std::string>;  // none: NULL

// One value per inserted column, in the order the INSERT in put names them; std::nullopt binds SQL
// NULL, while an empty string binds empty text, which the list reads the same way but which keeps
// created_at from taking the current time.
struct Row {
    Value id_number, first_name, last_name, company, location, respirator, manufacturer, test_date, overall_pass,
        created_at, deleted_at;
};

// Inserts one row through the write connection and returns its rowid. On failure it records a
// non-fatal test failure and returns -1, an id no list ever contains, so the calling test goes on
// and fails on its own comparisons.
std::int64_t put(const Row& r) {
    auto id = conn::with_connection([&](Connection& c) -> Result<std::int64_t> {
        // created_at goes through COALESCE, so a NULL bound here takes the current time; a NULL
        // created_at that the list must read is set later by an UPDATE instead.
        auto s = c.prepare(
            "INSERT INTO fit_tests (id_number, first_name, last_name, company, location, respirator, manufacturer, "
            "test_date, overall_pass, created_at, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "COALESCE(?, CURRENT_TIMESTAMP), ?)");
        if (!s) return std::unexpected(s.error());
        // The pointer order must match the column list above: element i binds parameter i + 1,
        // because SQLite numbers parameters from 1.
        const Value* v[] = {&r.id_number, &r.first_name, &r.last_name, &r.company, &r.location, &r.respirator,
                            &r.manufacturer, &r.test_date, &r.overall_pass, &r.created_at, &r.deleted_at};
        // Eleven is the count of columns and placeholders; a field without a value binds NULL
        // rather than empty text.
        for (int i = 0; i < 11; ++i) VELNOR_TRY(*v[i] ? s->bind_text(i + 1, **v[i]) : s->bind_null(i + 1));
        VELNOR_TRY(s->run());
        // Read on the same connection right after the insert, so it is this row's id.
        return c.last_insert_rowid();
    });
    EXPECT_TRUE(id.has_value());
    return id ? *id : -1;
}

// Lists through a snapshot with the current commit generation, so calls between commits may return
// the kept list. Only the ids are returned; a failed query is reported and yields an empty vector.
std::vector<std::int64_t> list(const q::RecordQuery& query) {
    auto r = conn::with_snapshot([&](Connection& c) { return q::record_list(c, query, q::commit_generation()); });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? (*r)->ids : std::vector<std::int64_t>{};
}

// A query with only the search text set; order, filters and ids keep their defaults.
q::RecordQuery search(std::string text) {
    q::RecordQuery query;
    query.search = std::move(text);
    return query;
}

// Four people with every searched field filled, newest last.
struct People {
    // Ids in insertion order. created_at rises by one second per person, so newest first is bo,
    // amy, john, jane.
    std::int64_t jane, john, amy, bo;
    People() {
        // Jane: company Acme, an ISO test date in 2024, flag Y, so she passes and is dated after
        // 2024-01-01.
        jane = put({"A100", "Jane", "Doe", "Acme", "", "N95", "3M", "2024-03-15", "Y", "2024-01-01 10:00:00", {}});
        // John's company contains "Jane", so searches for jane also find him through the company
        // field; flag N fails.
        john = put({"B200", "John", "Smith", "Jane Street", "", "P100", "Moldex", "2023-06-01", "N", "2024-01-01 10:00:01", {}});
        // Amy: a lower-case company that the exact company filter keeps apart from Acme, an
        // M/D/YYYY date in 2023, the flag "pass", and the only location, which search never reads.
        amy = put({"C300", "Amy", "Lee", "acme", "Leeds", "", "", "3/15/2023", "pass", "2024-01-01 10:00:02", {}});
        // Bo has an empty test date and a NULL flag: undated under every date bound, and a fail
        // under the status filter.
        bo = put({"D400", "Bo", "Ng", "", "", "", "", "", {}, "2024-01-01 10:00:03", {}});
    }
};

TEST(RecordList, SearchOverTheJoinedFields) {
    TempStore store;
    const People p;
    // With an empty search, the list in its default order is the creation order reversed.
    const auto all = std::vector<std::int64_t>{p.bo, p.amy, p.john, p.jane};  // newest first
    struct Case {
        std::string search;
        std::vector<std::int64_t> found;
    };
    // The searched text is id number, first name, last name, company, respirator and manufacturer
    // joined with single blanks and lower-cased. "doe jane" misses because the last name follows
    // the first; "smith jane" hits John because his last name is followed by his company.
    const Case cases[] = {
        {"", all},
        {" ", all},  // one blank lies between any two joined fields
        {"jane doe", {p.jane}},
        {"doe jane", {}},
        {"smith jane", {p.john}},  // the last name runs into the company
        {"JANE", {p.john, p.jane}},
        {"3m", {p.jane}},  // manufacturer
        {"p100 moldex", {p.john}},  // respirator then manufacturer
        {"c300", {p.amy}},  // the person's ID number
        {"leeds", {}},  // location is not searched
        {" jane", {p.john, p.jane}},  // not trimmed: the blank before "Jane" is in both texts
        {"jane ", {p.john, p.jane}},
        {"doe ", {p.jane}},
        {"%", {}},  // no wildcards
        {"_", {}},
        {"ohn smi", {p.john}},  // the index narrows; the joined text decides
        {"mith jan", {p.john}},
    };
    // Each case compares ids in order, so the matches and their newest-first order are both
    // checked.
    for (const auto& c : cases) EXPECT_EQ(list(search(c.search)), c.found) << '"' << c.search << '"';
}

// Both the stored fields and the search are lower-cased with the full mapping, so a character that
// maps to two code points needs both of them in the search.
TEST(RecordList, SearchFoldsCaseLikeTheFullLowerCaseMapping) {
    TempStore store;
    const auto kelvin = put({"1", "\xE2\x84\xAA" "elvin", "Ray", "", "", "", "", "", {}, {}, {}});  // K (Kelvin sign)
    const auto istanbul = put({"2", "\xC4\xB0" "stanbul", "Ada", "", "", "", "", "", {}, {}, {}});  // İ
    const auto sigma = put({"3", "\xCE\xA3\xCE\x91\xCE\xA3", "Eva", "", "", "", "", "", {}, {}, {}});  // ΣΑΣ
    const auto mueller = put({"4", "M\xC3\x9CLLER", "Udo", "", "", "", "", "", {}, {}, {}});  // MÜLLER
    struct Case {
        std::string search;
        std::vector<std::int64_t> found;
    };
    const Case cases[] = {
        {"kelvin", {kelvin}},
        {"KEL", {kelvin}},
        {"i\xCC\x87stanbul", {istanbul}},  // İ lower-cases to i and a combining dot
        {"istanbul", {}},
        {"stanbul", {istanbul}},
        {"\xCF\x83\xCE\xB1\xCF\x82", {sigma}},  // σας: a final sigma before the joining blank
        {"m\xC3\xBCller", {mueller}},
        {"M\xC3\x9C", {mueller}},
    };
    // A case with an empty expected list means no row may match.
    for (const auto& c : cases) EXPECT_EQ(list(search(c.search)), c.found) << '"' << c.search << '"';
}

// Checks date bounds, status and exact company together with the count of undated rows, which are
// those whose test date reads as no date and which a bound therefore never excludes.
TEST(RecordList, FiltersAndDatesReadAsDates) {
    TempStore store;
    const People p;
    struct Case {
        std::string from, to;
        q::StatusFilter status;
        std::string company;
        std::vector<std::int64_t> found;
        std::int64_t undated;
    };
    using S = q::StatusFilter;
    // Tracing the first case: from 2024-01-01 keeps Jane (2024-03-15), drops Amy (3/15/2023) and
    // John (2023-06-01), and keeps Bo because his empty date is no date, so undated is 1.
    const Case cases[] = {
        // 3/15/2023 is a date before 2024; the empty date is never hidden by a bound and is counted.
        {"2024-01-01", "", S::All, "", {p.bo, p.jane}, 1},
        {"", "2023-12-31", S::All, "", {p.bo, p.amy, p.john}, 1},
        {"2023-03-15", "2023-03-15", S::All, "", {p.bo, p.amy}, 1},  // both bounds inside
        {"2023-06-01", "2024-03-15", S::All, "", {p.bo, p.john, p.jane}, 1},
        {"", "", S::Pass, "", {p.amy, p.jane}, 0},  // "pass" upper-cases to PASS; no flag is no pass
        {"", "", S::Fail, "", {p.bo, p.john}, 0},
        {"", "", S::All, "Acme", {p.jane}, 0},  // exact, letter case included
        {"", "", S::All, "Acm", {}, 0},
        {"", "", S::Fail, "Acme", {}, 0},
    };
    // Each case builds a fresh query, so no filter from an earlier case carries over.
    for (const auto& c : cases) {
        q::RecordQuery query;
        query.date_from = c.from;
        query.date_to = c.to;
        query.status = c.status;
        query.company = c.company;
        // Calls record_list directly rather than through list, because list drops the undated
        // count that this test checks.
        auto r = conn::with_snapshot([&](Connection& cn) { return q::record_list(cn, query, q::commit_generation()); });
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)->ids, c.found) << c.from << ".." << c.to << " " << c.company;
        EXPECT_EQ((*r)->undated, c.undated) << c.from << ".." << c.to;
    }
}

// Day numbers count from 1970-01-01. 2024-03-15 is 19797; 2024-3-5 is ten days earlier, 19787;
// 2024-02-29 is fifteen days before March 15, 19782. Two-digit years, a day-first form with month
// 15, a time suffix, a leading blank, slashes in the year-first form and a three-digit month all
// read as no date.
TEST(RecordList, TestDatesThatReadAsDates) {
    using D = std::optional<std::int32_t>;
    struct Case {
        std::string text;
        D day;
    };
    const Case cases[] = {
        {"2024-03-15", 19797}, {"3/15/2024", 19797}, {"03/15/2024", 19797}, {"2024-3-5", 19787}, {"1970-01-01", 0},
        {"2024-02-29", 19782}, {"2023-02-29", {}}, {"2024-02-30", {}}, {"15/3/2024", {}}, {"2024-03-15 10:00", {}},
        {" 2024-03-15", {}}, {"2024/03/15", {}}, {"3/15/24", {}}, {"2024-003-15", {}}, {"", {}}, {"March 7, 2024", {}},
        {"1/2/3/2024", {}}, {"-1/5/2024", {}},
    };
    // test_date_day is checked on its own, with no store involved.
    for (const auto& c : cases) EXPECT_EQ(q::test_date_day(c.text), c.day) << c.text;
}

// Every row shares one created_at, so ties fall back to id descending. TestDate descending gives
// e, a (both 2024-03-15, e newer), c, g, then the unreadable h, f, b; ascending gives g, c, e, a,
// with ties still newest first.
TEST(RecordList, SortOrders) {
    TempStore store;
    auto dated = [](const char* d) { return Row{"x", "", "", "", "", "", "", d, {}, "2024-01-01 00:00:00", {}}; };
    // Created in this order (ids ascending), so ties come newest first: h, f, e, ...
    const auto a = put(dated("2024-03-15")), b = put(dated("garbage")), c = put(dated("1/2/2024")),
               e = put(dated("2024-03-15")), f = put(dated("")), g = put(dated("2023-12-31")), h = put(dated("2/30/2024"));
    // Builds a query with only the order and direction set and lists it.
    auto order = [](q::ListOrder o, bool descending) {
        q::RecordQuery query;
        query.order = o;
        query.descending = descending;
        return list(query);
    };
    // Unreadable dates ("garbage", "", 2/30/2024) after readable ones in both directions, newest first.
    EXPECT_EQ(order(q::ListOrder::TestDate, true), (std::vector<std::int64_t>{e, a, c, g, h, f, b}));
    EXPECT_EQ(order(q::ListOrder::TestDate, false), (std::vector<std::int64_t>{g, c, e, a, h, f, b}));
    // With equal creation times, Newest is id descending.
    EXPECT_EQ(order(q::ListOrder::Newest, true), (std::vector<std::int64_t>{h, g, f, e, c, b, a}));
    // Empties the table for the name orders; new rows take higher ids, so creation order still
    // matches id order.
    exec_sql("DELETE FROM fit_tests");

    // Rows that differ only in last name, company and location; a std::nullopt location is stored
    // as NULL.
    auto person = [](const char* last, const char* company, Value location) {
        return Row{"x", "", last, company, location, "", "", "", {}, "2024-01-01 00:00:00", {}};
    };
    // p1's last name is the accented form of p4's, and p2's company differs from p1's and p4's
    // only in letter case.
    const auto p1 = put(person("\xC3\xA9mile", "b", "Z")), p2 = put(person("Zed", "B", {})),
               p3 = put(person("adams", "a", "a")), p4 = put(person("Emile", "b", ""));
    using V = std::vector<std::int64_t>;
    // The locale's order: accents after the plain letter, lower case before upper case; equal texts newest first.
    EXPECT_EQ(order(q::ListOrder::LastName, false), (V{p3, p4, p1, p2}));
    // No two last names tie, so descending is the exact reverse.
    EXPECT_EQ(order(q::ListOrder::LastName, true), (V{p2, p1, p4, p3}));
    // p4 and p1 tie on "b", and the tie goes newest first (p4), in both directions: descending
    // gives p2 (B), then p4 and p1, then p3.
    EXPECT_EQ(order(q::ListOrder::Company, false), (V{p3, p4, p1, p2}));
    EXPECT_EQ(order(q::ListOrder::Company, true), (V{p2, p4, p1, p3}));
    // p4's empty location and p2's NULL both read as empty text and tie, newest first, ahead of
    // "a" and "Z".
    EXPECT_EQ(order(q::ListOrder::Location, false), (V{p4, p2, p3, p1}));  // a NULL location is empty text
}

// A non-text created_at (42) makes Amy unreadable, and a set deleted_at hides John, so neither
// appears in any list, even when named by id.
TEST(RecordList, IdsAndRowsTheRecordReaderCannotRead) {
    TempStore store;
    const People p;
    exec_sql("UPDATE fit_tests SET created_at = 42 WHERE id = " + std::to_string(p.amy));  // not readable
    exec_sql("UPDATE fit_tests SET deleted_at = '2024-02-01', sync_id = 's' WHERE id = " + std::to_string(p.john));
    // The default list keeps only Bo and Jane, newest first.
    EXPECT_EQ(list({}), (std::vector<std::int64_t>{p.bo, p.jane}));
    q::RecordQuery query;
    // Duplicated, missing, deleted and unreadable ids are all named; Jane is listed once.
    query.ids = std::vector<std::int64_t>{p.jane, p.john, p.amy, 999, p.jane};
    EXPECT_EQ(list(query), (std::vector<std::int64_t>{p.jane}));
    query.ids = std::vector<std::int64_t>{p.bo, p.jane};
    query.order = q::ListOrder::LastName;
    query.descending = false;
    // Named ids still follow the requested order: Doe before Ng.
    EXPECT_EQ(list(query), (std::vector<std::int64_t>{p.jane, p.bo}));
    query.search = "ng";
    // The search still applies on top of the ids: only Bo's last name contains "ng".
    EXPECT_EQ(list(query), (std::vector<std::int64_t>{p.bo}));
}

// A selection named by the query that ticked it, with ids taken out and added, lists what its ids list.
TEST(RecordList, ASelectionByItsQueryIsTheListOfItsIds) {
    TempStore store;
    const People p;
    // Eve: company Acme, a test date in 2030 and flag N, so she falls under some filters and
    // outside others.
    const auto extra = put({"E500", "Eve", "Ng", "Acme", "", "", "", "2030-01-01", "N", "2024-01-01 09:00:00", {}});
    using S = q::StatusFilter;
    struct Case {
        std::string search, from;
        S status;
        std::string company;
    };
    const Case cases[] = {{"", "", S::All, ""}, {"jane", "", S::All, ""}, {"", "", S::Fail, ""}, {"", "", S::All, "Acme"},
                          {"", "2024-01-01", S::All, ""}, {"a", "", S::Pass, ""}};
    for (const auto& c : cases) {
        for (auto order : {q::ListOrder::Newest, q::ListOrder::LastName, q::ListOrder::TestDate}) {
            q::RecordQuery query;
            query.search = c.search;
            query.date_from = c.from;
            query.status = c.status;
            query.company = c.company;
            query.order = order;
            auto ids = list(query);
            q::RecordQuery selection = query;
            // Taking out the first id exercises except_ids on every non-empty result.
            if (!ids.empty()) selection.except_ids = {ids.front()};
            for (std::int64_t id : {p.bo, extra, std::int64_t{999}})
                if (std::find(ids.begin(), ids.end(), id) == ids.end()) selection.also_ids.push_back(id);
            // The expected ids: the result after its first entry, then the added ids.
            std::vector<std::int64_t> chosen(ids.begin() + (ids.empty() ? 0 : 1), ids.end());
            for (auto id : selection.also_ids) chosen.push_back(id);
            q::RecordQuery by_ids;
            by_ids.order = order;
            by_ids.ids = chosen;
            EXPECT_EQ(list(selection), list(by_ids)) << '"' << c.search << "\" " << c.from << " " << c.company << " order "
                                                     << static_cast<int>(order);
        }
    }
}

// get returns the kept list's handle, so equal handles mean the list was reused rather than built
// again.
TEST(RecordList, KeptUntilTheNextCommit) {
    TempStore store;
    const People p;
    q::RecordQuery query;
    query.order = q::ListOrder::TestDate;
    auto get = [&] {
        auto r = conn::with_snapshot([&](Connection& c) { return q::record_list(c, query, q::commit_generation()); });
        EXPECT_TRUE(r.has_value());
        return *r;
    };
    const auto first = get();
    EXPECT_EQ(get(), first);  // the same list, not made again
    // A NULL created_at takes the current time; the 2030 test date puts Eve first in this order,
    // as the check below expects.
    const auto added = put({"E500", "Eve", "Ng", "", "", "", "", "2030-01-01", "Y", {}, {}});
    const auto second = get();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->ids.front(), added);
    // The delete commits, so the list is built again; its ids match the first list, but it is
    // compared by ids, not by handle.
    exec_sql("DELETE FROM fit_tests WHERE id = " + std::to_string(added));
    EXPECT_EQ(get()->ids, first->ids);
    // A rolled-back change commits nothing and keeps the list.
    const auto kept = get();
    // Everything inside the savepoint is rolled back before release, so no record changes and the
    // commit generation keeps the same kept list.
    exec_sql("SAVEPOINT s");
    exec_sql("DELETE FROM fit_tests");
    exec_sql("ROLLBACK TO s");
    exec_sql("RELEASE s");
    EXPECT_EQ(get()->ids, first->ids);
    EXPECT_EQ(get(), kept);  // the same list, not made again
}

// Commits that touch only the settings and sync_state tables leave the kept record list in place.
TEST(RecordList, KeptAcrossWritesThatChangeNoRecord) {
    TempStore store;
    const People p;
    const auto first = conn::with_snapshot([&](Connection& c) { return q::record_list(c, {}, q::commit_generation()); });
    ASSERT_TRUE(first.has_value());
    exec_sql("INSERT INTO settings (key, value) VALUES ('theme', 'dark')");
    exec_sql("INSERT INTO sync_state (key, value) VALUES ('sync_cursor', 'c1')");
    const auto again = conn::with_snapshot([&](Connection& c) { return q::record_list(c, {}, q::commit_generation()); });
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);  // the same list, not made again
    // clear_all_records empties the table in one call; the next list, read after that commit, is
    // empty.
    auto cleared = conn::with_connection([](Connection& c) { return q::clear_all_records(c); });  // all at once
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(list({}), std::vector<std::int64_t>{});
}

// Another connection to the file (another process on the same data folder) changes the records: the next query
// answers them, though this process has committed nothing since.
TEST(QueryRecordsCommand, SeesTheCommitsOfAnotherConnection) {
    TempStore store;
    const People p;
    namespace h = velnor::commands::handlers;
    auto first_page = [] {
        // Page 1 of size 2; every other argument is left unset.
        auto r = h::query_records(1, 2, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {});
        EXPECT_TRUE(r.ok()) << r.error_text();
        return r.json();
    };
    EXPECT_NE(first_page().find("\"total\":4,"), std::string::npos);
    auto other = Connection::open(store.file());
    ASSERT_TRUE(other.has_value());
    struct Case {
        std::string sql;
        std::string total;
    };
    // total_pages is the total divided by the page size, rounded up: 3 rows give 2 pages and 5
    // rows give 3.
    const Case cases[] = {
        {"DELETE FROM fit_tests WHERE id = " + std::to_string(p.bo), "\"total\":3,\"page\":1,\"page_size\":2,\"total_pages\":2"},
        {"INSERT INTO fit_tests (id_number, last_name, created_at) VALUES ('N1', 'Newer', '2030-01-01 00:00:00'), "
         "('N2', 'Newest', '2030-01-01 00:00:01')",
         "\"total\":5,\"page\":1,\"page_size\":2,\"total_pages\":3"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(other->execute(c.sql).has_value()) << c.sql;
        const auto json = first_page();
        EXPECT_NE(json.find(c.total), std::string::npos) << json;
    }
    // The newest two are the other connection's, in the page's records.
    const auto json = first_page();
    // The two new rows have 2030 creation times, so they head the default order, the newest first.
    EXPECT_LT(json.find("\"last_name\":\"Newest\""), json.find("\"last_name\":\"Newer\"")) << json;
    // Bo, whose last name is Ng, was deleted by the first case, so his record is on no page.
    EXPECT_EQ(json.find("\"last_name\":\"Ng\""), std::string::npos) << json;
}

// Pages read straight from the indexes are those of the whole list, on a table of stores and queries; a store
// with one irregular live row (a test date in another form or no calendar day, an unreadable created_at) reads
// the whole list instead.
TEST(RecordList, DirectPagesAreThoseOfTheWholeList) {
    using O = q::ListOrder;
    // irregular makes row 6 (the sixth insert, live because 5 % 9 is not 4) irregular; declined
    // names the one order that then reads the whole list, and when it is empty with irregular SQL
    // set, every order does.
    struct Store {
        const char* name;
        std::string irregular;  // SQL making one live row irregular; empty: none
        std::optional<O> declined;  // the one order read as a whole list; none: every order when irregular
    };
    const Store stores[] = {
        {"regular", "", {}},
        {"M/D/YYYY date", "UPDATE fit_tests SET test_date = '3/15/2024' WHERE id = 6", {}},
        {"no calendar day", "UPDATE fit_tests SET test_date = '2024-02-30' WHERE id = 6", {}},
        {"unpadded date", "UPDATE fit_tests SET test_date = '2024-3-5' WHERE id = 6", {}},
        {"empty date", "UPDATE fit_tests SET test_date = NULL WHERE id = 6", {}},
        {"integer created_at", "UPDATE fit_tests SET created_at = 7 WHERE id = 6", {}},
        {"blob last name", "UPDATE fit_tests SET last_name = x'41' WHERE id = 6", O::LastName},
        {"blob company", "UPDATE fit_tests SET company = x'41' WHERE id = 6", O::Company},
    };
    struct Query {
        q::ListOrder order;
        bool descending;
        std::string from, to;
    };
    const Query queries[] = {
        {O::LastName, false, "", ""}, {O::LastName, true, "", ""}, {O::Company, false, "", ""}, {O::Company, true, "", ""},
        {O::Newest, true, "", ""},           {O::TestDate, true, "", ""},          {O::TestDate, false, "", ""},
        {O::TestDate, true, "2024-01-01", ""}, {O::TestDate, false, "", "2023-06-30"}, {O::TestDate, true, "2023-03-15", "2024-03-15"},
        {O::TestDate, false, "3/15/2023", "2024-3-5"}, {O::TestDate, true, "2030-01-01", ""},
    };
    // Pairs of offset and limit. On 60 rows, offset 57 with limit 10 gives three ids, and offset
    // 500 gives none.
    const std::pair<std::uint64_t, std::uint32_t> pages[] = {{0, 5}, {3, 4}, {0, 1000}, {57, 10}, {500, 10}};
    // Seven dates, all padded ISO; (i * 3) % 7 visits each of them because 3 and 7 share no
    // factor.
    const char* dates[] = {"2024-03-15", "2023-03-15", "2024-03-05", "2023-06-30", "2023-12-31", "2024-01-01", "2022-07-04"};
    const char* created[] = {"2024-01-01 10:00:00", "2024-01-01 10:00:01", "2024-01-02 09:00:00"};
    // Equal names, names equal but for case, an accent composed and decomposed (they collate equal), empty, NULL.
    const Value names[] = {"Smith", "SMITH", "Smith", "smith", "\xC3\x89mile", "E\xCC\x81mile", "Emile", "",
                           std::nullopt, "Zed", "adams", "Smith"};
    for (const auto& st : stores) {
        TempStore store;
        // All 60 inserts commit together, as a single commit.
        exec_sql("BEGIN");
        for (int i = 0; i < 60; ++i) {
            // Equal dates and equal creation times, so ties decide much of the order; some rows soft-deleted with
            // dates of any form, which never make the store irregular.
            const bool deleted = i % 9 == 4;
            put({"x", "", names[i % std::size(names)], names[(i * 5 + 2) % std::size(names)], "", "", "",
                 deleted && i % 2 ? "garbage" : dates[(i * 3) % 7], {}, created[i % 3],
                 deleted ? Value("2024-05-01 00:00:00") : std::nullopt});
        }
        // The reference accepts a NULL created_at as readable, so row 11 stays in every list and
        // sorts as the column's NULL does.
        exec_sql("UPDATE fit_tests SET created_at = NULL WHERE id = 11");  // NULL reads and orders last
        exec_sql("COMMIT");
        // Applied after the commit, as a separate change to a single live row.
        if (!st.irregular.empty()) exec_sql(st.irregular);
        for (const auto& qu : queries) {
            q::RecordQuery query;
            query.order = qu.order;
            query.descending = qu.descending;
            query.date_from = qu.from;
            query.date_to = qu.to;
            // The whole list is the yardstick from which each direct page's expected ids are
            // sliced.
            const auto whole = conn::with_snapshot([&](Connection& c) { return q::record_list(c, query, std::nullopt); });
            ASSERT_TRUE(whole.has_value());
            for (const auto& [offset, limit] : pages) {
                // direct_page answers a result holding an optional: empty means the page was
                // declined and must be read from the whole list.
                auto direct = conn::with_snapshot([&](Connection& c) { return q::direct_page(c, query, offset, limit); });
                ASSERT_TRUE(direct.has_value()) << direct.error().to_string();
                const std::string what = std::string(st.name) + ", order " + std::to_string(static_cast<int>(qu.order)) +
                                         (qu.descending ? " desc " : " asc ") + qu.from + ".." + qu.to + ", at " +
                                         std::to_string(offset);
                // For a blob store only the named order declines; otherwise a store declines every
                // order exactly when it has irregular SQL.
                const bool declines = st.declined ? *st.declined == qu.order : !st.irregular.empty();
                ASSERT_EQ(direct->has_value(), !declines) << what;
                if (!*direct) continue;
                const auto& ids = (*whole)->ids;
                // Both ends are clamped to the list size, so offset 500 gives the empty range from
                // 60 to 60.
                const auto first = std::min<std::size_t>(offset, ids.size());
                const auto last = std::min<std::size_t>(first + limit, ids.size());
                EXPECT_EQ((*direct)->ids, std::vector<std::int64_t>(ids.begin() + first, ids.begin() + last)) << what;
                EXPECT_EQ((*direct)->total, static_cast<std::int64_t>(ids.size())) << what;
                // Reached only where a direct page answered, and those stores have every live test
                // date readable, so nothing is undated.
                EXPECT_EQ((*whole)->undated, 0) << what;
            }
        }
        // Filters, searches, other orders, chosen ids and far pages read the whole list.
        q::RecordQuery other;
        other.search = "smith";
        auto declined = [&](const q::RecordQuery& query, std::uint64_t offset, std::uint32_t limit) {
            auto r = conn::with_snapshot([&](Connection& c) { return q::direct_page(c, query, offset, limit); });
            return r.has_value() && !r->has_value();
        };
        EXPECT_TRUE(declined(other, 0, 10));
        other = {};
        other.order = O::Location;
        EXPECT_TRUE(declined(other, 0, 10));
        other.order = O::LastName;
        other.date_from = "2024-01-01";
        EXPECT_TRUE(declined(other, 0, 10));
        other = {};
        other.status = q::StatusFilter::Pass;
        EXPECT_TRUE(declined(other, 0, 10));
        other = {};
        other.date_from = "2024-01-01";  // a range in the list order
        EXPECT_TRUE(declined(other, 0, 10));
        other = {};
        other.ids = std::vector<std::int64_t>{1, 2};
        EXPECT_TRUE(declined(other, 0, 10));
        // An offset of DIRECT_ROWS, even with a limit of 1, is declined.
        EXPECT_TRUE(declined({}, q::DIRECT_ROWS, 1));
    }
}

// ---- Against the reference statement

// The reference's own readings: a field as the record reads it, the full lower- and upper-case mappings and the
// locale's collation, registered on the connection as SQL functions.
void text_function(sqlite3_context* ctx, int, sqlite3_value** argv, std::string (*map)(std::string_view)) {
    // NULL, numbers and blobs read as empty text, as f() reads a column in the reference SQL.
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) return sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
    // The length comes from sqlite3_value_bytes after sqlite3_value_text, so it is that of the
    // UTF-8 text.
    std::string_view t(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])), static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    const std::string out = map(t);
    // SQLITE_TRANSIENT makes SQLite copy the result, because out is destroyed when this function
    // returns.
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// The root-locale collator is built on the first call and shared by every later comparison.
icu::Collator* root_collator() {
    static std::unique_ptr<icu::Collator> c = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<icu::Collator>(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }();
    return c.get();
}

// The SQLite collation callback: the buffers are not NUL-terminated, so both lengths are passed,
// and the ICU result's sign gives the order.
int collate(void*, int n1, const void* a, int n2, const void* b) {
    UErrorCode status = U_ZERO_ERROR;
    return root_collator()->compareUTF8(icu::StringPiece(static_cast<const char*>(a), n1),
                                        icu::StringPiece(static_cast<const char*>(b), n2), status);
}

// Registers ref_lower, ref_upper and the LOCALE collation on the given connection; reference calls
// it on its own connection before preparing, because the statement names them.
Result<void> register_reference(Connection& c) {
    auto lower = [](sqlite3_context* x, int n, sqlite3_value** v) {
        text_function(x, n, v, [](std::string_view s) { return velnor::util::to_lower(s); });
    };
    auto upper = [](sqlite3_context* x, int n, sqlite3_value** v) {
        text_function(x, n, v, [](std::string_view s) { return velnor::util::to_upper(s); });
    };
    VELNOR_TRY(c.check(sqlite3_create_function_v2(c.handle(), "ref_lower", 1, SQLITE_UTF8, nullptr, lower, nullptr, nullptr, nullptr)));
    VELNOR_TRY(c.check(sqlite3_create_function_v2(c.handle(), "ref_upper", 1, SQLITE_UTF8, nullptr, upper, nullptr, nullptr, nullptr)));
    return c.check(sqlite3_create_collation_v2(c.handle(), "LOCALE", SQLITE_UTF8, nullptr, collate, nullptr));
}

// A column as a record's field reads it.
std::string f(const std::string& column) { return "(CASE WHEN typeof(" + column + ") = 'text' THEN " + column + " ELSE '' END)"; }

// The day number of a test date that reads as a date (YYYY-M-D or M/D/YYYY naming a real day), else NULL.
std::string day_sql(const std::string& t) {
    // Year first: a four-digit year, then a one- or two-digit month and day.
    const std::string iso = "(" + t + " GLOB '[0-9][0-9][0-9][0-9]-[0-9]-[0-9]' OR " + t +
                            " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9]' OR " + t +
                            " GLOB '[0-9][0-9][0-9][0-9]-[0-9]-[0-9][0-9]' OR " + t +
                            " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]')";
    // Month first: a one- or two-digit month and day, then a four-digit year; 15/3/2024 matches
    // here, but month 15 makes julianday NULL and the whole result NULL.
    const std::string us = "(" + t + " GLOB '[0-9]/[0-9]/[0-9][0-9][0-9][0-9]' OR " + t +
                           " GLOB '[0-9][0-9]/[0-9]/[0-9][0-9][0-9][0-9]' OR " + t +
                           " GLOB '[0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9]' OR " + t +
                           " GLOB '[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9]')";
    // For the year-first form the month sits between the two dashes and the day after them; for
    // the month-first form the year is the last four characters, the month comes before the first
    // slash and the day between the slashes.
    const std::string padded =
        "(CASE WHEN " + iso + " THEN printf('%s-%02d-%02d', substr(" + t + ", 1, 4), CAST(substr(" + t +
        ", 6, instr(substr(" + t + ", 6), '-') - 1) AS INTEGER), CAST(substr(" + t + ", 6 + instr(substr(" + t +
        ", 6), '-')) AS INTEGER)) WHEN " + us + " THEN printf('%s-%02d-%02d', substr(" + t + ", -4), CAST(substr(" +
        t + ", 1, instr(" + t + ", '/') - 1) AS INTEGER), CAST(substr(" + t + ", instr(" + t + ", '/') + 1, instr(substr(" +
        t + ", instr(" + t + ", '/') + 1), '/') - 1) AS INTEGER)) END)";
    return "(CASE WHEN date(julianday(" + padded + ")) = " + padded + " THEN CAST(julianday(" + padded + ") - 2440587.5 AS INTEGER) END)";
}

// A plain statement for the rules checked case by case above; the randomised test requires list to
// return exactly its ids in its order.
std::vector<std::int64_t> reference(const q::RecordQuery& query) {
    auto r = conn::with_connection([&](Connection& c) -> Result<std::vector<std::int64_t>> {
        VELNOR_TRY(register_reference(c));
        const std::string day = day_sql(f("test_date"));
        // Soft-deleted rows and any created_at that is neither NULL nor text never appear.
        std::string sql = "SELECT id FROM fit_tests WHERE deleted_at IS NULL AND typeof(created_at) IN ('null', 'text')";
        // Only an empty search adds no condition; a lone blank still matches, since the joined
        // text always holds blanks.
        if (!query.search.empty())
            sql += " AND instr(ref_lower(" + f("id_number") + " || ' ' || " + f("first_name") + " || ' ' || " +
                   f("last_name") + " || ' ' || " + f("company") + " || ' ' || " + f("respirator") + " || ' ' || " +
                   f("manufacturer") + "), ref_lower(?1)) > 0";
        // A row passes when its upper-cased flag is Y or PASS; a NULL or empty flag upper-cases to
        // empty text and counts as a fail.
        if (query.status != q::StatusFilter::All)
            sql += std::string(" AND (ref_upper(") + f("overall_pass") + ") IN ('Y', 'PASS')) = " +
                   (query.status == q::StatusFilter::Pass ? "1" : "0");
        if (!query.company.empty()) sql += " AND " + f("company") + " = ?2";
        // Each bound is itself read as a date by day_sql, and a row with no date passes every
        // bound.
        if (!query.date_from.empty()) sql += " AND (" + day + " IS NULL OR " + day + " >= " + day_sql("?3") + ")";
        if (!query.date_to.empty()) sql += " AND (" + day + " IS NULL OR " + day + " <= " + day_sql("?4") + ")";
        // The ids arrive as a JSON array bound to ?5, so duplicates and missing ids do no harm.
        if (query.ids) sql += " AND id IN (SELECT value FROM json_each(?5))";
        const std::string dir = query.descending ? " DESC" : " ASC";
        sql += " ORDER BY ";
        switch (query.order) {
            // The IS NULL key sorts ascending in both directions, keeping unreadable dates after
            // readable ones.
            case q::ListOrder::TestDate: sql += day + " IS NULL, " + day + dir + ", "; break;
            case q::ListOrder::LastName: sql += f("last_name") + " COLLATE LOCALE" + dir + ", "; break;
            case q::ListOrder::Company: sql += f("company") + " COLLATE LOCALE" + dir + ", "; break;
            case q::ListOrder::Location: sql += f("location") + " COLLATE LOCALE" + dir + ", "; break;
            case q::ListOrder::Newest: break;
        }
        // Ties go newest first in every order and direction: created_at descending, then id
        // descending.
        sql += "created_at DESC, id DESC";
        auto s = c.prepare(sql);
        if (!s) return std::unexpected(s.error());
        std::string ids = "[";
        // Starts with "[", so a comma goes before every id but the first.
        for (auto id : query.ids.value_or(std::vector<std::int64_t>{})) ids += (ids.size() > 1 ? "," : "") + std::to_string(id);
        ids += "]";
        const std::string* params[] = {&query.search, &query.company, &query.date_from, &query.date_to, &ids};
        // Binds parameters 1 up to the statement's parameter count, so ?N receives params[N - 1].
        for (int i = 1; i <= s->parameter_count(); ++i) VELNOR_TRY(s->bind_text(i, *params[i - 1]));
        std::vector<std::int64_t> out;
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            // A step with no row ends the list.
            if (!*row) return out;
            out.push_back(s->column_int64(0));
        }
    });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : std::vector<std::int64_t>{};
}

// Candidate values for each field; every pool ends with NULL.
struct Pools {
    std::vector<Value> names, dates, flags, created, ids;
};

Pools pools() {
    Pools p;
    // Blanks before and after, case variants, names in several scripts, wildcard characters and
    // the empty string all meet both the search and the collation.
    for (const char* n : {"Smith", "SMITH", "smith", "Smith ", " Smith", "Smithson", "Jane", "jane", "Doe",
                          "Jane Doe", "Émile", "émile", "Emile", "Zed", "zed", "adams", "Ärzte GmbH", "ärzte gmbh",
                          "\xE2\x84\xAA" "elvin", "\xC4\xB0" "stanbul", "ΣΑΣ", "σας", "Müller", "MÜLLER", "3M",
                          "3M 8210", "P100", "N95", "Acme", "acme", "ACME Corp", "a", "", "%", "_x_", "ık"})
        p.names.emplace_back(n);
    p.names.push_back(std::nullopt);
    for (const char* d : {"2024-03-15", "3/15/2024", "03/15/2024", "2024-3-5", "2024-03-05", "3/5/2024", "2023-12-31",
                          "12/31/2023", "2024-01-01", "1/1/2024", "2025-06-30", "2024-02-29", "2023-02-29",
                          "2024-02-30", "15/3/2024", "", " 2024-03-15", "2024-03-15 10:00", "garbage", "3/15/24",
                          "2020-01-01", "1999-12-31"})
        p.dates.emplace_back(d);
    p.dates.push_back(std::nullopt);
    // Flag variants in case and width, some of which the upper-case mapping turns into Y or PASS.
    for (const char* fl : {"Y", "N", "PASS", "FAIL", "y", "pass", "Pass", "YES", "", "paſs", "Ｙ", "n"}) p.flags.emplace_back(fl);
    p.flags.push_back(std::nullopt);
    for (const char* c : {"2024-01-01 10:00:00", "2024-01-01 10:00:01", "2024-01-02 09:00:00", "2023-12-31 23:59:59"})
        p.created.emplace_back(c);
    p.created.push_back(std::nullopt);  // the column default: now
    for (const char* i : {"A100", "a100", "B200", "C300", "", "12345", "x y"}) p.ids.emplace_back(i);
    p.ids.push_back(std::nullopt);
    return p;
}

// Fixed seeds make every run build the same stores; seed 1 builds a small store of 30 rows, the
// others 400.
TEST(RecordList, RandomisedStoresGiveTheReferenceRows) {
    const Pools p = pools();
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        TempStore store;
        std::mt19937 rng(seed);
        // Returns a reference into the pool, so the chosen value is copied only into the Row.
        auto pick = [&](const std::vector<Value>& pool) -> const Value& { return pool[rng() % pool.size()]; };
        std::vector<std::int64_t> ids;
        const int rows = seed == 1 ? 30 : 400;
        exec_sql("BEGIN");
        for (int i = 0; i < rows; ++i) {
            // The six name picks fill first name, last name, company, location, respirator and
            // manufacturer; about one row in eight is soft-deleted.
            ids.push_back(put({pick(p.ids), pick(p.names), pick(p.names), pick(p.names), pick(p.names), pick(p.names),
                               pick(p.names), pick(p.dates), pick(p.flags), pick(p.created),
                               rng() % 8 == 0 ? Value("2024-05-01 00:00:00") : std::nullopt}));
        }
        exec_sql("COMMIT");
        // Rows whose id is a multiple of 37 get a non-text created_at, so both sides must leave
        // them out.
        exec_sql("UPDATE fit_tests SET created_at = 7 WHERE id % 37 = 0");  // rows no list can read

        // Searches: every name, pieces of names, pieces across two fields, and a few of no name at all.
        std::vector<std::string> searches = {"", " ", "  ", "sm", "smi", "mith", "jane doe", "e j", "h j", "ï", "i̇s",
                                             "σας", "ΣΑΣ", "ς", "k", "kel", "%", "_", "a1", "00 ", "n95 3m", "ık"};
        // Every non-empty name is also searched, giving 22 fixed searches plus 35 names.
        for (const auto& n : p.names)
            if (n && !n->empty()) searches.push_back(*n);
        int checked = 0;
        for (const auto& text : searches) {
            for (int variant = 0; variant < 4; ++variant) {
                q::RecordQuery query;
                query.search = text;
                // One of the five orders named in the reference's switch.
                query.order = static_cast<q::ListOrder>(rng() % 5);
                query.descending = rng() % 2 == 0;
                // One of All, Pass and Fail.
                if (variant == 1) query.status = static_cast<q::StatusFilter>(rng() % 3);
                if (variant == 2) {
                    // The empty bound leaves that side open.
                    const char* bounds[] = {"", "2023-12-31", "2024-03-05", "2024-03-15", "2024-01-01"};
                    query.date_from = bounds[rng() % 5];
                    query.date_to = bounds[rng() % 5];
                    // An empty or NULL pick leaves the company unfiltered.
                    if (rng() % 3 == 0) query.company = pick(p.names).value_or("");
                }
                if (variant == 3) {
                    // About a third of all inserted ids, deleted and unreadable ones included,
                    // which both sides must drop.
                    std::vector<std::int64_t> some;
                    for (auto id : ids)
                        if (rng() % 3 == 0) some.push_back(id);
                    query.ids = some;
                }
                EXPECT_EQ(list(query), reference(query))
                    << "seed " << seed << ", search \"" << text << "\", order " << static_cast<int>(query.order)
                    << (query.descending ? " desc" : " asc") << ", status " << static_cast<int>(query.status) << ", dates "
                    << query.date_from << ".." << query.date_to << ", company " << query.company;
                ++checked;
            }
        }
        // 57 searches in four variants make 228 checks per seed.
        EXPECT_GT(checked, 100);
    }
}

// ---- The command

TEST(QueryRecordsCommand, PagesIdsCompaniesAndRefusals) {
    TempStore store;
    const People p;
    namespace h = velnor::commands::handlers;
    using O = std::optional<std::string>;
    // Names only the arguments this test varies: page, size, search, date_from, status, sort,
    // direction, ids_only and companies; the rest stay unset.
    auto call = [&](std::uint32_t page, std::uint32_t size, O search, O sort, O dir, std::optional<bool> ids_only,
                    std::optional<bool> companies, O from = {}, O status = {}) {
        return h::query_records(page, size, std::move(search), std::move(from), {}, std::move(status), {}, std::move(sort),
                                std::move(dir), {}, {}, ids_only, companies);
    };
    // testDate ascending lists Amy (3/15/2023), John, Jane, then the undated Bo, so page 2 of size
    // 1 is John; the companies list leaves out Bo's empty company.
    auto r = call(2, 1, {}, O("testDate"), O("asc"), std::nullopt, true);
    ASSERT_TRUE(r.ok()) << r.error_text();
    // Oldest readable test first: 3/15/2023, then 2023-06-01 on page 2.
    EXPECT_EQ(r.json().rfind("{\"records\":[{\"id\":" + std::to_string(p.john) + ",", 0), 0u) << r.json();
    EXPECT_NE(r.json().find("\"ids\":null,\"total\":4,\"page\":2,\"page_size\":1,\"total_pages\":4,\"undated\":0,"
                            "\"companies\":[\"Acme\",\"Jane Street\",\"acme\"]}"),
              std::string::npos)
        << r.json();

    // "a" is in the joined text of Jane, Amy and John but not Bo's; lastName ascending gives Doe,
    // Lee, Smith. With ids_only the records array is empty, and the largest page size still gives
    // one page.
    auto ids = call(1, 4294967295u, O("a"), O("lastName"), O("asc"), true, std::nullopt);
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(ids.json(), "{\"records\":[],\"ids\":[" + std::to_string(p.jane) + "," + std::to_string(p.amy) + "," +
                              std::to_string(p.john) + "],\"total\":3,\"page\":1,\"page_size\":4294967295,"
                              "\"total_pages\":1,\"undated\":0,\"companies\":null}");

    // From 2024-01-01 Bo's empty date counts as undated.
    auto dated = call(1, 10, {}, {}, {}, true, std::nullopt, O("2024-01-01"));
    ASSERT_TRUE(dated.ok());
    EXPECT_NE(dated.json().find("\"undated\":1"), std::string::npos);

    // A page past the end answers with no records rather than an error.
    auto far = call(9, 10, {}, {}, {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(far.ok());
    EXPECT_EQ(far.json().rfind("{\"records\":[],\"ids\":null,\"total\":4,\"page\":9,", 0), 0u) << far.json();

    // Invalid sort keys, directions, impossible dates and status names are refused with these
    // exact texts.
    const std::pair<velnor::CommandResult, std::string> refused[] = {
        {call(1, 10, {}, O("name"), {}, {}, {}), "Unknown sort key: name"},
        {call(1, 10, {}, {}, O("up"), {}, {}), "Unknown sort direction: up"},
        {call(1, 10, {}, {}, {}, {}, {}, O("2024-02-30")), "Not a date: 2024-02-30"},
        {call(1, 10, {}, {}, {}, {}, {}, {}, O("passed")), "Unknown status filter: passed"},
    };
    for (const auto& [result, text] : refused) {
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.error_text(), text);
    }
}

}  // namespace

// Reads on readers of their own: while a write holds the store, every read-only command still answers, with
// what was committed before it began; writes wait for one another and land in the order they were made.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "database/connection.hpp"
#include "support/dispatch_calls.hpp"
#include "support/faulty_reads.hpp"
#include "support/store_fixtures.hpp"

using namespace velnor;
using namespace velnor::framework;
using Json = nlohmann::json;

namespace {

constexpr auto GUARD = std::chrono::seconds(60);  // only against a hang; never a timing assertion

std::string text_of(std::future<Reply>& answer) { return velnor::testing::text_of(answer, GUARD); }
using velnor::testing::deliver;

}  // namespace

TEST(ReadPool, ReadsAnswerWhileAWriteHoldsTheStore) {
    velnor::testing::TempStore store;
    const auto id = velnor::testing::insert(velnor::testing::sample_record(1));
    auto saved = deliver("save_setting", {{"key", "theme"}, {"value", "dark"}});
    ASSERT_EQ(text_of(saved), "null");

    struct Read {
        const char* name;
        Json args;
        std::string (*check)(const std::string& answer);  // empty when the answer is right
    };
    const Read reads[] = {
        {"get_record_count", Json::object(), [](const std::string& a) { return a == "1" ? "" : a; }},
        {"get_records", {{"page", 1}, {"pageSize", 10}},
         [](const std::string& a) { return a.find("\"total\":1") != std::string::npos ? "" : a; }},
        {"get_records", {{"page", 1}, {"pageSize", 10}, {"search", "nobody"}},
         [](const std::string& a) { return a.find("\"total\":0") != std::string::npos ? "" : a; }},
        {"get_record", {{"id", id}}, [](const std::string& a) { return a.starts_with("{\"id\":") ? "" : a; }},
        {"get_all_records", Json::object(), [](const std::string& a) { return a.starts_with("[{") ? "" : a; }},
        {"get_statistics", Json::object(), [](const std::string& a) { return a.starts_with("{") ? "" : a; }},
        {"get_analytics", {{"days", 30}}, [](const std::string& a) { return a.starts_with("{") ? "" : a; }},
        {"get_setting", {{"key", "theme"}}, [](const std::string& a) { return a == "\"dark\"" ? "" : a; }},
        {"load_settings", Json::object(),
         [](const std::string& a) { return a.find("\"theme\":\"dark\"") != std::string::npos ? "" : a; }},
    };

    std::future<Reply> write;
    {
        auto held = database::connection::lock_connection();  // a write in progress
        ASSERT_TRUE(held.has_value());
        write = deliver("save_setting", {{"key", "theme"}, {"value", "light"}});
        for (const auto& read : reads) {
            SCOPED_TRACE(read.name);
            for (int i = 0; i < 3; ++i) {  // more calls than there are readers, one after the other
                auto answer = deliver(read.name, read.args);
                EXPECT_EQ(read.check(text_of(answer)), "");
            }
        }
        // Several at once, more than the readers: each waits for a free one, none for the write.
        std::vector<std::future<Reply>> together;
        for (int i = 0; i < 12; ++i) together.push_back(deliver("get_record_count", Json::object()));
        for (auto& answer : together) EXPECT_EQ(text_of(answer), "1");
        EXPECT_EQ(write.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }  // the write in progress ends

    // The waiting write lands, then each next one in turn, and a read after a write sees it.
    EXPECT_EQ(text_of(write), "null");
    for (const char* value : {"system", "dark", "light"}) {
        auto next = deliver("save_setting", {{"key", "theme"}, {"value", value}});
        EXPECT_EQ(text_of(next), "null");
        auto read = deliver("get_setting", {{"key", "theme"}});
        EXPECT_EQ(text_of(read), Json(value).dump());
    }
}

// Reads that fail at the start (the disk answers EIO for a while) answer the store's error and give their reader
// back: none waits for a reader that is gone, and once the fault ends every read answers again.
TEST(ReadPool, ReadersThatFailAreReplacedAndNoReadHangs) {
    velnor::testing::FaultyReads disk;  // before the store: every connection of it reads through the faulty disk
    velnor::testing::TempStore store;
    velnor::testing::insert(velnor::testing::sample_record(1));
    const std::size_t readers = database::connection::reader_pool_size();
    {
        // Every reader of the pool opened and idle, so that the failures below meet readers that were fine.
        std::vector<database::connection::Snapshot> views;
        for (std::size_t i = 0; i < readers; ++i) {
            auto view = database::connection::take_snapshot();
            ASSERT_TRUE(view.has_value());
            ASSERT_TRUE(view->detached());
            views.push_back(std::move(*view));
        }
    }
    auto saved = deliver("save_setting", {{"key", "theme"}, {"value", "dark"}});  // the readers' pages are stale
    ASSERT_EQ(text_of(saved), "null");

    disk.fail(true);
    for (std::size_t i = 0; i < 3 * readers; ++i) {  // one after the other, more than there are readers
        auto answer = deliver("get_record_count", Json::object());
        EXPECT_EQ(text_of(answer), "error: Database error: disk I/O error") << i;
    }
    std::vector<std::future<Reply>> together;
    for (std::size_t i = 0; i < 3 * readers; ++i) together.push_back(deliver("get_setting", {{"key", "theme"}}));
    for (auto& answer : together) EXPECT_EQ(text_of(answer), "error: Database error: disk I/O error");
    EXPECT_GT(disk.refused(), 0);

    disk.fail(false);
    for (std::size_t i = 0; i < 3 * readers; ++i) {
        auto answer = deliver("get_record_count", Json::object());
        EXPECT_EQ(text_of(answer), "1") << i;
    }
    together.clear();
    for (std::size_t i = 0; i < 3 * readers; ++i) together.push_back(deliver("get_setting", {{"key", "theme"}}));
    for (auto& answer : together) EXPECT_EQ(text_of(answer), "\"dark\"");
}

// A read that finds every reader held for long fails with the store's error instead of waiting for good.
TEST(ReadPool, AReadFindingEveryReaderHeldFailsRatherThanWaitForGood) {
    velnor::testing::TempStore store;
    std::vector<database::connection::Snapshot> views;
    for (std::size_t i = 0; i < database::connection::reader_pool_size(); ++i) {
        auto view = database::connection::take_snapshot();
        ASSERT_TRUE(view.has_value());
        views.push_back(std::move(*view));
    }
    auto answer = deliver("get_record_count", Json::object());
    EXPECT_EQ(text_of(answer), "error: Database error: no reader of the store became free within 5 seconds");
    views.pop_back();  // one given back: reads answer again
    auto again = deliver("get_record_count", Json::object());
    EXPECT_EQ(text_of(again), "0");
}

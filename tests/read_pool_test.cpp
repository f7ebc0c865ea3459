// Reads on readers of their own: while a write holds the store, every read-only command still answers, with
// what was committed before it began; writes wait for one another and land in the order they were made.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "database/connection.hpp"
#include "support/dispatch_calls.hpp"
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

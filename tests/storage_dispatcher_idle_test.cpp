// Idle eviction end to end with a one-second idle timeout: silent tags are evicted (queries do not
// count as activity), busy ones stay, the eviction log keeps the last 64 evictions oldest first,
// and a returning tag gets a fresh ring under a new epoch and run id.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "storage_test_support.hpp"

namespace corvantis::storage {
namespace {

using namespace testing;
namespace asio = boost::asio;
using std::chrono::milliseconds;

TEST(StorageDispatcherIdle, EvictsSilentTagsOnlyAndStartsThemAfresh) {
    LogCapture log;
    constexpr std::uint64_t kSalt = 0x0123456789abcdefULL;
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto settings = small_settings();
        settings.idle_timeout = 1;
        auto d = spawn_dispatcher_with_salt<Client>(base_executor(ex), settings, kSalt);
        auto put = [&](const char* tag, std::int64_t ts, std::uint64_t uptime) {
            return send_request<Client>(d, tag, request::Insert<Client>{client_sample(ts, uptime)});
        };
        EXPECT_TRUE(reply_as<response::Inserted>(co_await put("quiet", 777, 1)).has_value());
        EXPECT_TRUE(reply_as<response::Inserted>(co_await put("busy", 1, 1)).has_value());
        // "busy" keeps inserting; "quiet" only gets queries, which do not count as activity.
        for (int i = 0; i < 9; ++i) {
            co_await sleep_for(milliseconds(200));
            co_await put("busy", i + 2, static_cast<std::uint64_t>(i + 2));
            co_await send_request<Client>(d, "quiet", request::Latest{1});
        }
        co_await sleep_for(milliseconds(400));

        auto tags = reply_as<response::Tags>(co_await send_request<Client>(d, "", request::ListTags{}));
        CO_ASSERT_TRUE(tags.has_value());
        EXPECT_EQ(tags->tags, std::vector<std::string>{"busy"});
        auto evictions =
            reply_as<response::Evictions>(co_await send_request<Client>(d, "", request::Evictions{}));
        CO_ASSERT_TRUE(evictions.has_value());
        CO_ASSERT_TRUE(evictions->entries.size() == 1);
        EXPECT_EQ(evictions->entries[0].tag, "quiet");
        EXPECT_EQ(evictions->entries[0].last_timestamp, 777);
        EXPECT_GE(evictions->entries[0].silence_secs, 1u);
        EXPECT_TRUE(reply_as<response::NotFound>(co_await send_request<Client>(d, "quiet", request::Dump{})));

        auto again = reply_as<response::Inserted>(co_await put("quiet", 900, 1));
        CO_ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->sequence, 0u);  // a fresh ring
    });

    std::vector<std::uint64_t> quiet_epochs;
    for (const auto& line : log.lines_with("Spawned new actor")) {
        if (line.find("\"tag\":\"quiet\"") != std::string::npos)
            quiet_epochs.push_back(field_of(line, "epoch"));
    }
    ASSERT_EQ(quiet_epochs, (std::vector<std::uint64_t>{1, 3}));
    EXPECT_NE(compute_run_id(1, kSalt), compute_run_id(3, kSalt));
    EXPECT_EQ(log.lines_with("Evicted idle actor").size(), 1u);
    EXPECT_FALSE(log.lines_with("Actor idle timeout expired, notifying dispatcher").empty());
    // The evicted actor drained its channel and ended.
    EXPECT_FALSE(log.lines_with("Actor shutting down: channel closed").empty());
}

TEST(StorageDispatcherIdle, EvictionLogKeepsTheLast64) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto settings = small_settings();
        settings.idle_timeout = 1;
        settings.max_tags = 100;
        auto d = spawn_dispatcher<Server>(base_executor(ex), settings);
        std::set<std::string> first_round;
        for (int i = 0; i < 65; ++i) {
            const std::string tag = fmt::format("t{:02}", i);
            first_round.insert(tag);
            co_await send_request<Server>(d, tag, request::Insert<Server>{});
        }
        co_await sleep_for(milliseconds(1700));
        auto log1 = reply_as<response::Evictions>(co_await send_request<Server>(d, "", request::Evictions{}));
        CO_ASSERT_TRUE(log1.has_value());
        EXPECT_EQ(log1->entries.size(), 64u);
        std::set<std::string> kept;
        for (const auto& e : log1->entries) kept.insert(e.tag);
        EXPECT_EQ(kept.size(), 64u);

        // A tag evicted again gets a second entry at the back; the oldest entry leaves.
        const std::string again = log1->entries.back().tag;
        co_await send_request<Server>(d, again, request::Insert<Server>{});
        co_await sleep_for(milliseconds(1700));
        auto log2 = reply_as<response::Evictions>(co_await send_request<Server>(d, "", request::Evictions{}));
        CO_ASSERT_TRUE(log2.has_value());
        CO_ASSERT_TRUE(log2->entries.size() == 64u);
        EXPECT_EQ(log2->entries.back().tag, again);
        EXPECT_EQ(log2->entries[62].tag, again);
        EXPECT_TRUE(std::equal(log1->entries.begin() + 1, log1->entries.end(), log2->entries.begin()));
    });
}

}  // namespace
}  // namespace corvantis::storage

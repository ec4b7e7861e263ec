// Idle eviction end to end with a one-second idle timeout measured by a clock the tests move by
// hand: silent tags are evicted (queries do not count as activity), busy ones stay, the eviction log
// keeps the last 64 evictions oldest first, and a returning tag gets a fresh ring under a new epoch
// and run id.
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

// A dispatcher of small rings whose actors are idle after one second of the manual clock; their
// idle ticks come every half second of real time.
DispatcherSettings idle_settings() {
    auto settings = small_settings();
    settings.idle_timeout = 1;
    settings.clock = &ManualClock::now;
    return settings;
}

// Waits (in real time, with a limit) until the dispatcher lists exactly `expected`; returns its
// last list.
template <StatsRecord T>
asio::awaitable<std::vector<std::string>> tags_once(DispatcherHandle<T>& d, std::vector<std::string> expected) {
    std::vector<std::string> listed;
    for (int i = 0; i < 500; ++i) {
        auto tags = reply_as<response::Tags>(co_await send_request<T>(d, "", request::ListTags{}));
        if (tags) listed = std::move(tags->tags);
        if (listed == expected) break;
        co_await sleep_for(milliseconds(10));
    }
    co_return listed;
}

template <StatsRecord T>
asio::awaitable<std::vector<EvictionRecord>> evictions(DispatcherHandle<T>& d) {
    auto log = reply_as<response::Evictions>(co_await send_request<T>(d, "", request::Evictions{}));
    co_return log ? std::move(log->entries) : std::vector<EvictionRecord>{};
}

TEST(StorageDispatcherIdle, EvictsSilentTagsOnlyAndStartsThemAfresh) {
    LogCapture log;
    constexpr std::uint64_t kSalt = 0x0123456789abcdefULL;
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto d = spawn_dispatcher_with_salt<Client>(base_executor(ex), idle_settings(), kSalt);
        auto put = [&](const char* tag, std::int64_t ts, std::uint64_t uptime) {
            return send_request<Client>(d, tag, request::Insert<Client>{client_sample(ts, uptime)});
        };
        EXPECT_TRUE(reply_as<response::Inserted>(co_await put("quiet", 777, 1)).has_value());
        EXPECT_TRUE(reply_as<response::Inserted>(co_await put("busy", 1, 1)).has_value());
        // "busy" keeps inserting; "quiet" only gets queries, which do not count as activity.
        for (int i = 0; i < 9; ++i) {
            ManualClock::advance(milliseconds(200));
            co_await put("busy", i + 2, static_cast<std::uint64_t>(i + 2));
            co_await send_request<Client>(d, "quiet", request::Latest{1});
        }
        ManualClock::advance(milliseconds(400));

        const std::vector<std::string> only_busy{"busy"};
        const auto listed = co_await tags_once(d, only_busy);
        EXPECT_EQ(listed, only_busy);
        const auto evicted = co_await evictions(d);
        CO_ASSERT_TRUE(evicted.size() == 1);
        EXPECT_EQ(evicted[0].tag, "quiet");
        EXPECT_EQ(evicted[0].last_timestamp, 777);
        EXPECT_GE(evicted[0].silence_secs, 1u);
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
        auto settings = idle_settings();
        settings.max_tags = 100;
        auto d = spawn_dispatcher<Server>(base_executor(ex), settings);
        for (int i = 0; i < 65; ++i) {
            const std::string tag = fmt::format("t{:02}", i);
            co_await send_request<Server>(d, tag, request::Insert<Server>{});
        }
        const std::vector<std::string> none;
        ManualClock::advance(milliseconds(1500));
        const auto left = co_await tags_once(d, none);
        CO_ASSERT_TRUE(left.empty());
        const auto log1 = co_await evictions(d);
        EXPECT_EQ(log1.size(), 64u);
        std::set<std::string> kept;
        for (const auto& e : log1) kept.insert(e.tag);
        EXPECT_EQ(kept.size(), 64u);

        // A tag evicted again gets a second entry at the back; the oldest entry leaves.
        const std::string again = log1.back().tag;
        co_await send_request<Server>(d, again, request::Insert<Server>{});
        ManualClock::advance(milliseconds(1500));
        const auto left_again = co_await tags_once(d, none);
        CO_ASSERT_TRUE(left_again.empty());
        const auto log2 = co_await evictions(d);
        CO_ASSERT_TRUE(log2.size() == 64u);
        EXPECT_EQ(log2.back().tag, again);
        EXPECT_EQ(log2[62].tag, again);
        EXPECT_TRUE(std::equal(log1.begin() + 1, log1.end(), log2.begin()));
    });
}

}  // namespace
}  // namespace corvantis::storage

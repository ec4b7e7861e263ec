// Small pure pieces of storage: run ids, the run salt, idle timeout saturation and tick periods,
// and the diagnostic texts of replies and request vocabulary.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <limits>

#include "storage/tasks/actor.hpp"
#include "storage/tasks/debug_text.hpp"
#include "storage/tasks/dispatcher.hpp"

namespace corvantis::storage {
namespace {

using namespace std::chrono_literals;

// 5 XOR 4 and 1 XOR 0 are both 1, so both calls seed the generator alike and must give the same
// id. 1 XOR 77 is 76 and 2 XOR 77 is 79, so those ids must differ. Two salts drawn in a row are
// expected to differ.
TEST(StorageRunId, IsTheFirstSplitMix64OutputOfEpochXorSalt) {
    // Reference outputs of the published generator for the seeds 0 and 1.
    EXPECT_EQ(compute_run_id(0, 0), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(compute_run_id(1, 0), 0x910A2DEC89025CC1ULL);
    EXPECT_EQ(compute_run_id(5, 4), compute_run_id(1, 0));
    EXPECT_NE(compute_run_id(1, 77), compute_run_id(2, 77));
    EXPECT_NE(draw_run_salt(), draw_run_salt());
}

// The tick period is half the timeout, capped at 30s. For example, 1s gives 500ms, 59s gives
// 29500ms, and 60s reaches the cap. Every longer timeout, up to the largest u64, stays at 30s. A
// zero timeout gives no tick period at all.
TEST(StorageIdleTimeout, SaturatesAndGivesTheTickPeriod) {
    struct Case {
        std::uint64_t seconds;
        std::optional<std::chrono::nanoseconds> period;
    };
    const Case cases[] = {{0, std::nullopt},
                          {1, 500ms},
                          {59, 29500ms},
                          {60, 30s},
                          {90, 30s},
                          {86'400, 30s},
                          {std::numeric_limits<std::uint64_t>::max(), 30s}};
    for (const auto& c : cases) {
        // The seconds value is streamed after a failure, so a failing case names its input.
        EXPECT_EQ(idle_tick_period(idle_timeout_duration(c.seconds)), c.period) << c.seconds;
    }
    // A count of seconds too large for nanoseconds saturates at nanoseconds::max instead of
    // wrapping.
    EXPECT_EQ(idle_timeout_duration(std::numeric_limits<std::uint64_t>::max()),
              std::chrono::nanoseconds::max());
    EXPECT_EQ(idle_timeout_duration(86'400), 86'400s);
    // The text has no digit separators, only the number followed by "s".
    EXPECT_EQ(seconds_text(86'400), "86400s");
}

// Replies and request values print as Name or Name(payload), and records print as Type { field:
// value, ... }. Strings are quoted with inner quotes escaped, and optionals print as Some(x) or
// None.
TEST(StorageDebugText, FollowsTheRecordShape) {
    using Response = StorageResponse<models::ServerStats>;
    models::ServerStats s;
    s.timestamp = -5;
    s.uptime_ms = 9;
    // These cases show that the Status totals come out sorted by key even though "b" was inserted
    // first. They also show that an episode's event kind prints as a quoted lowercase string,
    // while Direction and MetricKind print their bare enumerator names.
    const std::vector<std::pair<Response, std::string>> replies = {
        {response::Inserted{7}, "Inserted(7)"},
        {response::NotFound{}, "NotFound"},
        {response::Busy{}, "Busy"},
        {response::Tags{{"a", "b\"c"}}, R"(Tags(["a", "b\"c"]))"},
        {response::Evictions{{EvictionRecord{"t", 0, 3}}},
         R"(Evictions([EvictionRecord { tag: "t", last_timestamp: 0, silence_secs: 3 }]))"},
        {response::SequenceNotFound<models::ServerStats>{{{}, 0, BufferMetadata{4, 0, 0, 0, 0, 0}}},
         "SequenceNotFound(ActorResponse { records: [], count: 0, metadata: BufferMetadata { capacity: 4, "
         "min_sequence: 0, max_sequence: 0, count: 0, oldest_timestamp: 0, newest_timestamp: 0 } })"},
        {response::Ok<models::ServerStats>{{{Record<models::ServerStats>{2, s}}, 1, BufferMetadata{}}},
         "Ok(ActorResponse { records: [Record { sequence: 2, data: ServerStats { timestamp: -5, event: "
         "Stats, "
         "uptime_ms: 9, packets_received: 0, packets_sent: 0, invalid_key: 0, decode_error: 0, recv_error: "
         "0, "
         "send_error: 0 } }], count: 1, metadata: BufferMetadata { capacity: 0, min_sequence: 0, "
         "max_sequence: "
         "0, count: 0, oldest_timestamp: 0, newest_timestamp: 0 } })"},
        {response::Episodes{{{episode::Restart{3, 10, 50, 2, EventKind::Final}, episode::Final{4, 11, 3}}}},
         "Episodes(EpisodesResponse { episodes: [Restart { sequence: 3, timestamp: 10, previous_uptime_ms: "
         "50, "
         "uptime_ms: 2, event: \"final\" }, Final { sequence: 4, timestamp: 11, uptime_ms: 3 }] })"},
        {response::Status{{boost::json::object{{"b", 2}, {"a", 1}}, BufferMetadata{}}},
         "Status(StatusResponse { totals: {\"a\":1,\"b\":2}, metadata: BufferMetadata { capacity: 0, "
         "min_sequence: 0, max_sequence: 0, count: 0, oldest_timestamp: 0, newest_timestamp: 0 } })"},
    };
    for (const auto& [reply, text] : replies) EXPECT_EQ(debug_text(reply), text);

    EXPECT_EQ(debug_text(Direction::Backward), "Backward");
    EXPECT_EQ(debug_text(MetricKind::Gauge), "Gauge");
    EXPECT_EQ(debug_text(EpisodeSpec(episode_spec::Counter{"lost", 5, 2})),
              R"(Counter { field: "lost", min_delta: 5, gap: 2 })");
    EXPECT_EQ(debug_text(EpisodeSpec(episode_spec::Session{})), "Session");
    // The optional run is printed through the same Some/None form as a bare optional.
    EXPECT_EQ(debug_text(SeriesMode(series_mode::Follow{5, 10, std::nullopt})),
              "Follow { after: 5, limit: 10, run: None }");
    EXPECT_EQ(debug_text(SeriesMode(series_mode::Follow{5, 10, 7u})),
              "Follow { after: 5, limit: 10, run: Some(7) }");
    EXPECT_EQ(debug_text(std::optional<std::int64_t>(-3)), "Some(-3)");
    EXPECT_EQ(debug_text(std::optional<std::string>("final")), R"(Some("final"))");
    EXPECT_EQ(debug_text(std::optional<std::string>()), "None");
}

}  // namespace
}  // namespace corvantis::storage

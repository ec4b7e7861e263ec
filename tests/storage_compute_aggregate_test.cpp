// Window aggregate: the column-wise fold against the plain reference (literal gauge lookups and JSON
// forms) on many ring shapes, the pairing rules of the two modes, and the silence.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <thread>

#include "storage/compute/window_aggregate.hpp"
#include "storage_compute_fixtures.hpp"

namespace compute_test {
namespace {

template <typename T>
void check_aggregate(const Shape& shape, const std::vector<std::optional<std::string>>& gauges) {
    Fixture<T> f(shape);
    auto compare = [&](std::optional<u64> samples, std::optional<i64> from, std::optional<i64> to,
                       const std::optional<std::string>& gauge) {
        WindowAggregateResponse got = window_aggregate(*f.ring, samples, from, to, gauge);
        // The library fills silence_secs from the clock, while the reference never sets it, so it
        // is cleared here to keep the comparison to the computed figures.
        got.silence_secs = 0;
        EXPECT_EQ(fields(got), fields(ref_window_aggregate(f.held, samples, from, to, gauge)))
            << describe(shape) << " samples " << samples.value_or(999) << " gauge " << gauge.value_or("none");
    };
    for (const auto& gauge : gauges) {
        // 0 selects nothing, 1 gives a lone unpaired record, and UINT64_MAX exceeds any capacity,
        // so the reference clamps it to the held count.
        for (const u64 n : {u64{0}, u64{1}, u64{2}, u64{3}, u64{60}, UINT64_MAX})
            compare(n, std::nullopt, std::nullopt, gauge);
        // Window mode passes no sample count, so selection goes by timestamp alone.
        for (const auto& [from, to] : windows(f.held)) compare(std::nullopt, from, to, gauge);
    }
}

TEST(ComputeAggregate, MatchesReferenceOnEveryShape) {
    for (const Shape& shape : shapes()) {
        // The names mix true gauges, a counter and timestamp, so lookups that may find no gauge
        // are compared too.
        check_aggregate<ClientStats>(shape, {std::nullopt, "rtt_p99_ns", "rtt_min_ns", "sent", "timestamp"});
        // Server gauges are read from the JSON form: counters, uptime, a timestamp that is not negative.
        check_aggregate<ServerStats>(
            shape, {std::nullopt, "packets_sent", "uptime_ms", "timestamp", "event", "rtt_p99_ns"});
    }
}

// Builds a client record at base_ns plus offset_s seconds, with only uptime and the sent counter
// set.
ClientStats client(i64 offset_s, u64 uptime, u64 sent) {
    ClientStats c;
    c.timestamp = base_ns + offset_s * second;
    c.uptime_ms = uptime;
    c.sent = sent;
    return c;
}

TEST(ComputeAggregate, NewestSamplesPairAmongThemselvesWindowsWithStoredPredecessors) {
    std::vector<ClientStats> records;
    // Uptime 1000*(i+1) always grows, so every adjacent pair is an interval; sent is 10*i*i, so
    // record 6 has 360, 7 has 490 and 9 has 810.
    for (u64 i = 0; i < 10; ++i) records.push_back(client(static_cast<i64>(i), 1000 * (i + 1), 10 * i * i));
    Fixture<ClientStats> f({10, 4, 4, 4, 0}, records);
    const auto newest = window_aggregate(*f.ring, 3, std::nullopt, std::nullopt, std::nullopt);
    // The newest three are records 7, 8 and 9, and in samples mode the oldest selected one is not
    // paired, so there are two intervals worth 810-490.
    EXPECT_EQ(newest.intervals, 2u);
    EXPECT_EQ(newest.totals.as_object().at("sent").as_uint64(), 810u - 490u);
    const auto windowed =
        window_aggregate(*f.ring, std::nullopt, base_ns + 7 * second, std::nullopt, std::nullopt);
    // The window starting at record 7 selects the same three, but window mode pairs record 7 with
    // the stored record 6, giving three intervals worth 810-360.
    EXPECT_EQ(windowed.samples, 3u);
    EXPECT_EQ(windowed.intervals, 3u);
    EXPECT_EQ(windowed.totals.as_object().at("sent").as_uint64(), 810u - 360u);
    // The whole ring: the oldest record is neither an interval nor a restart.
    const auto all = window_aggregate(*f.ring, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(all.samples, 10u);
    EXPECT_EQ(all.intervals + all.restarts, 9u);
}

// Stamps -9, 4 and -2: the max over all three is 4, while the newest alone is negative and yields
// no gauge.
TEST(ComputeAggregate, ServerTimestampGaugeOnlyWhenNotNegative) {
    std::vector<ServerStats> records(3);
    const i64 stamps[] = {-9, 4, -2};
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].timestamp = stamps[i];
        records[i].uptime_ms = i + 1;
    }
    Fixture<ServerStats> f({8, 2, 2, 2, 0}, records);
    EXPECT_EQ(window_aggregate(*f.ring, 3, std::nullopt, std::nullopt, std::string("timestamp")).gauge_max,
              4u);
    EXPECT_EQ(window_aggregate(*f.ring, 1, std::nullopt, std::nullopt, std::string("timestamp")).gauge_max,
              std::nullopt);
    // event is not a numeric gauge, so no maximum is reported.
    EXPECT_EQ(window_aggregate(*f.ring, 3, std::nullopt, std::nullopt, std::string("event")).gauge_max,
              std::nullopt);
}

TEST(ComputeAggregate, EmptySelectionKeepsEveryCounterAndReportsSilence) {
    // Three generated records in a ring of four, with the bucket index installed.
    Fixture<ServerStats> f({4, 2, 2, 2, 3});
    // This window lies about a minute and a half before base_ns, where the generated timestamps
    // start, so it selects nothing.
    const auto none = window_aggregate(*f.ring, std::nullopt, base_ns - 100 * second, base_ns - 99 * second,
                                       std::string("packets_sent"));
    EXPECT_EQ(none.samples, 0u);
    // Totals keep one entry per counter even with no samples; the test expects six for
    // ServerStats.
    EXPECT_EQ(none.totals.as_object().size(), 6u);
    EXPECT_FALSE(none.earliest_timestamp || none.latest_timestamp || none.newest_json || none.gauge_max);
    auto zero = window_aggregate(*f.ring, 0, std::nullopt, std::nullopt, std::nullopt);
    // Borrowing the other call's silence leaves only the computed figures to differ.
    zero.silence_secs = none.silence_secs;
    EXPECT_EQ(fields(zero), fields(none));

    // Built without install_bucket_index and never appended to.
    ColumnarBuffer<ServerStats> fresh(4, 2, 2, 2);
    // Sleeping past one second lets the silence count reach at least one whole second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_GE(window_aggregate(fresh, 5, std::nullopt, std::nullopt, std::nullopt).silence_secs, 1u);
}

}  // namespace
}  // namespace compute_test

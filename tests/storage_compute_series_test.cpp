// Series walk: both modes against the plain reference on many ring shapes and cursors, and the
// cursor, run, gap, reset and truncation rules spelled out on a small ring.
#include <gtest/gtest.h>

#include "storage/compute/series_walk.hpp"
#include "storage_compute_fixtures.hpp"

namespace compute_test {
namespace {

// Run id passed to every walk; follow cursors tagged with it count as the same run, while `run_id
// + 1` stands for a cursor from some other run.
constexpr u64 run_id = 0xabcdef;

// Builds every mode to try (sample counts from 0 to UINT64_MAX, then each follow cursor × limit ×
// run tag) and requires the walk and the plain reference to produce identical field columns for
// each.
template <typename T>
void check_series(const Shape& shape, const std::vector<SeriesField>& fields) {
    Fixture<T> f(shape);
    std::vector<SeriesMode> modes;
    for (const u64 n : {u64{0}, u64{1}, u64{2}, u64{60}, UINT64_MAX})
        modes.push_back(series_mode::Samples{n});
    const u64 next = f.ring->next_seq();
    // Cursors around the ring's edges; the conditionals stop `next - 3` and `next - 1` from
    // wrapping below zero on a ring with few records, e.g. next 2 gives 0 and 1.
    std::vector<u64> afters = {0,        1,         next > 3 ? next - 3 : 0, next > 0 ? next - 1 : 0, next,
                               next + 5, UINT64_MAX};
    for (const u64 after : afters) {
        for (const u64 limit : {u64{0}, u64{1}, u64{2}, u64{10}, UINT64_MAX}) {
            modes.push_back(series_mode::Follow{after, limit, std::nullopt});
            modes.push_back(series_mode::Follow{after, limit, run_id});
            modes.push_back(series_mode::Follow{after, limit, run_id + 1});
        }
    }
    for (const auto& mode : modes)
        EXPECT_EQ(compute_test::fields(corvantis::storage::series_walk(*f.ring, run_id, mode, fields)),
                  compute_test::fields(ref_series(f.held, run_id, mode, fields)))
            << describe(shape) << " mode " << mode.index();
}

TEST(ComputeSeries, MatchesReferenceOnEveryShape) {
    for (const Shape& shape : shapes()) {
        // Listing "lost" twice checks that duplicate fields each get their own column; the empty
        // field list on the last call checks a walk with no columns.
        check_series<ClientStats>(shape, {{MetricKind::Counter, "lost"},
                                          {MetricKind::Gauge, "rtt_p99_ns"},
                                          {MetricKind::Counter, "lost"},
                                          {MetricKind::Counter, "icmp_host_unreachable"}});
        check_series<ClientStats>(shape, {{MetricKind::Gauge, "rtt_min_ns"}});
        check_series<ServerStats>(
            shape, {{MetricKind::Counter, "packets_received"}, {MetricKind::Counter, "send_error"}});
        check_series<ServerStats>(shape, {});
    }
}

// Expected outcome of one walk: the sequences it yields points for, the cursor it returns, the
// slots it reads and its three flags.
struct FollowCase {
    const char* name;
    SeriesMode mode;
    std::vector<u64> points;
    u64 cursor;
    u64 slots_read;
    bool gap, truncated, reset;
};

TEST(ComputeSeries, CursorsRunsGapsAndTruncation) {
    // Ring of 8 holding sequences 4..11 (newest 11).
    Fixture<ServerStats> f({8, 4, 4, 4, 12});
    const std::vector<SeriesField> fields = {{MetricKind::Counter, "packets_sent"}};
    // With newest 11 and oldest 4: "continue" from 8 reads 8..11 (4 slots) but yields 9..11;
    // "truncated" stops at limit 2 with cursor 8; a cursor ahead of the newest or from another run
    // expects gap and reset, and an evicted cursor expects a gap plus the newest points up to the
    // limit.
    const std::vector<FollowCase> cases = {
        {"samples 60", series_mode::Samples{60}, {5, 6, 7, 8, 9, 10, 11}, 11, 8, false, false, false},
        {"samples 1", series_mode::Samples{1}, {}, 11, 1, false, false, false},
        {"at newest", series_mode::Follow{11, 10, std::nullopt}, {}, 11, 0, false, false, false},
        {"continue", series_mode::Follow{8, 10, run_id}, {9, 10, 11}, 11, 4, false, false, false},
        {"truncated", series_mode::Follow{6, 2, std::nullopt}, {7, 8}, 8, 3, false, true, false},
        {"limit fits exactly", series_mode::Follow{9, 2, std::nullopt}, {10, 11}, 11, 3, false, false, false},
        {"ahead", series_mode::Follow{12, 2, run_id}, {10, 11}, 11, 3, true, false, true},
        {"other run at newest", series_mode::Follow{11, 2, run_id + 1}, {10, 11}, 11, 3, true, false, true},
        {"evicted", series_mode::Follow{2, 3, run_id}, {9, 10, 11}, 11, 4, true, false, false},
        {"repaint everything",
         series_mode::Follow{2, UINT64_MAX, std::nullopt},
         {5, 6, 7, 8, 9, 10, 11},
         11,
         8,
         true,
         false,
         false},
    };
    for (const auto& c : cases) {
        const auto r = corvantis::storage::series_walk(*f.ring, run_id, c.mode, fields);
        EXPECT_EQ(r.sequence, c.points) << c.name;
        EXPECT_EQ(r.cursor, c.cursor) << c.name;
        EXPECT_EQ(r.slots_read, c.slots_read) << c.name;
        EXPECT_EQ(std::tuple(r.gap, r.truncated, r.reset), std::tuple(c.gap, c.truncated, c.reset)) << c.name;
        EXPECT_EQ(r.run, run_id) << c.name;
        // The held range 4..11 is reported in every mode, whatever the mode reads.
        EXPECT_EQ(std::tuple(r.min_sequence, r.max_sequence), std::tuple(u64{4}, u64{11})) << c.name;
        ASSERT_EQ(r.columns.size(), 1u);
        // Each column holds exactly one value per yielded point.
        EXPECT_EQ(r.columns[0].size(), c.points.size()) << c.name;
    }
}

// Uptimes 10, 20, 20, 30 give three points for four records; the equal uptime at the second point
// flags a restart, so its counter is blank while the gauge keeps 102, and lost falling 9 to 7 is
// expected as a delta of 0.
TEST(ComputeSeries, RestartsBlankCountersButKeepGauges) {
    std::vector<ClientStats> records(4);
    const u64 uptimes[] = {10, 20, 20, 30};
    const u64 lost[] = {5, 8, 9, 7};
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].uptime_ms = uptimes[i];
        records[i].lost = lost[i];
        records[i].rtt_p99_ns = 100 + i;
    }
    Fixture<ClientStats> f({10, 0, 0, 3, 0}, records);
    const auto r = corvantis::storage::series_walk(*f.ring, 1, series_mode::Samples{4},
                               {{MetricKind::Counter, "lost"}, {MetricKind::Gauge, "rtt_p99_ns"}});
    EXPECT_EQ(r.restart, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(r.columns[0], (std::vector<std::optional<u64>>{3, std::nullopt, 0}));
    EXPECT_EQ(r.columns[1], (std::vector<std::optional<u64>>{101, 102, 103}));

    // A ring with no records: the walk still echoes run 9 and one column per field, raises no flag
    // and reports zero counts.
    ColumnarBuffer<ClientStats> empty(4, 2, 2, 2);
    const auto e = corvantis::storage::series_walk(empty, 9, series_mode::Follow{3, 5, 1},
                               {{MetricKind::Counter, "lost"}, {MetricKind::Gauge, "rtt_p99_ns"}});
    EXPECT_EQ(e.run, 9u);
    EXPECT_EQ(e.columns.size(), 2u);
    EXPECT_FALSE(e.gap || e.reset || e.truncated);
    // Unsigned sum equal to zero expects slots read, cursor and max sequence all to be zero.
    EXPECT_EQ(e.slots_read + e.cursor + e.max_sequence, 0u);
}

}  // namespace
}  // namespace compute_test

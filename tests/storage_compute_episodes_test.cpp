// Episode detection: the detector's gap and restart rules on spelled-out intervals, and the three
// walks against the plain reference on many ring shapes, with the block index on and off.
#include <gtest/gtest.h>

#include "storage/compute/episodes.hpp"
#include "storage_compute_fixtures.hpp"

namespace compute_test {
namespace {

// Feeds one value per interval; nullopt stands for a restart.
std::vector<std::string> detect(MetricKind kind, u64 threshold, u64 gap,
                                const std::vector<std::optional<u64>>& values) {
    EpisodeDetector d(kind, threshold, gap);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i]) {
            d.step(i + 1, static_cast<i64>(i + 1) * 10, values[i]);
        } else {
            d.restart();
        }
    }
    d.close();
    return texts(d.episodes());
}

TEST(ComputeEpisodes, DetectorBridgesGapsAndRestartsEndRuns) {
    // Deltas 6 0 7 0 0 8, min 5, gap 1: the second miss closes the first episode at its last match.
    EXPECT_EQ(detect(MetricKind::Counter, 5, 1, {6, 0, 7, 0, 0, 8}),
              texts(std::vector<Episode>{episode::Counter{1, 3, 10, 30, 2, 13, 7},
                                         episode::Counter{6, 6, 60, 60, 1, 8, 8}}));
    EXPECT_EQ(detect(MetricKind::Counter, 5, 0, {6, 0, 7}),
              texts(std::vector<Episode>{episode::Counter{1, 1, 10, 10, 1, 6, 6},
                                         episode::Counter{3, 3, 30, 30, 1, 7, 7}}));
    // A restart between two matches splits them whatever the gap.
    EXPECT_EQ(
        detect(MetricKind::Gauge, 5, 100, {9, std::nullopt, 5}),
        texts(std::vector<Episode>{episode::Gauge{1, 1, 10, 10, 1, 9}, episode::Gauge{3, 3, 30, 30, 1, 5}}));
    // Sums wrap, peaks do not.
    EXPECT_EQ(detect(MetricKind::Counter, 0, 0, {UINT64_MAX, 2}),
              texts(std::vector<Episode>{episode::Counter{1, 2, 10, 20, 2, 1, UINT64_MAX}}));
    EXPECT_TRUE(detect(MetricKind::Counter, 1, 0, {}).empty());
}

template <typename T>
void check_walks(const Shape& shape, const std::vector<EpisodeSpec>& specs) {
    Fixture<T> f(shape);
    for (const auto& spec : specs) {
        for (const u64 n : {u64{0}, u64{1}, u64{2}, u64{5}, UINT64_MAX})
            EXPECT_EQ(texts(find_episodes(*f.ring, spec, n, std::nullopt, std::nullopt)),
                      texts(ref_episodes(f.held, spec, n, std::nullopt, std::nullopt)))
                << describe(shape) << " samples " << n << " walk " << spec.index();
        for (const auto& [from, to] : windows(f.held))
            EXPECT_EQ(texts(find_episodes(*f.ring, spec, std::nullopt, from, to)),
                      texts(ref_episodes(f.held, spec, std::nullopt, from, to)))
                << describe(shape) << " walk " << spec.index();
    }
}

TEST(ComputeEpisodes, WalksMatchReferenceOnEveryShape) {
    for (const Shape& shape : shapes()) {
        check_walks<ClientStats>(
            shape, {episode_spec::Session{}, episode_spec::Counter{"lost", 0, 0},
                    episode_spec::Counter{"sent", 3, 1}, episode_spec::Counter{"received", 5, 2},
                    episode_spec::Gauge{"rtt_p99_ns", 300, 0}, episode_spec::Gauge{"rtt_avg_ns", 400, 3}});
        check_walks<ServerStats>(shape,
                                 {episode_spec::Session{}, episode_spec::Counter{"invalid_key", 2, 1}});
    }
}

TEST(ComputeEpisodes, SessionWalkNamesRestartsAndFinals) {
    std::vector<ServerStats> records(5);
    const u64 uptimes[] = {10, 20, 20, 5, 30};
    const EventKind events[] = {EventKind::Stats, EventKind::Final, EventKind::Final, EventKind::Stats,
                                EventKind::Final};
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].timestamp = base_ns + static_cast<i64>(i);
        records[i].uptime_ms = uptimes[i];
        records[i].event = events[i];
    }
    Fixture<ServerStats> f({8, 2, 2, 2, 0}, records);
    EXPECT_EQ(
        texts(find_episodes(*f.ring, episode_spec::Session{}, std::nullopt, std::nullopt, std::nullopt)),
        texts(std::vector<Episode>{
            episode::Final{1, base_ns + 1, 20}, episode::Restart{2, base_ns + 2, 20, 20, EventKind::Final},
            episode::Restart{3, base_ns + 3, 20, 5, EventKind::Stats}, episode::Final{4, base_ns + 4, 30}}));
    // A window starting at the oldest record skips it; one starting at sequence 2 still pairs it with 1.
    EXPECT_EQ(texts(find_episodes(*f.ring, episode_spec::Session{}, std::nullopt, base_ns + 2, base_ns + 2)),
              texts(std::vector<Episode>{episode::Restart{2, base_ns + 2, 20, 20, EventKind::Final}}));
}

}  // namespace
}  // namespace compute_test

// Time-range and change scans: the column-wise walk through the block index against the plain
// reference on many ring shapes, and the rules a reference could share by mistake, spelled out.
#include <gtest/gtest.h>

#include "storage/compute/scans.hpp"
#include "storage_compute_fixtures.hpp"

namespace compute_test {
namespace {

template <typename T>
void check_time_range(const Shape& shape) {
    Fixture<T> f(shape);
    const std::vector<std::optional<std::string>> events = {std::nullopt, "stats", "final", "Final", ""};
    for (const auto& [from, to] : windows(f.held)) {
        for (const u64 limit : {u64{0}, u64{1}, u64{3}, UINT64_MAX}) {
            for (const Direction d : {Direction::Forward, Direction::Backward}) {
                for (const auto& event : events) {
                    EXPECT_EQ(time_range_scan(*f.ring, from, to, limit, d, event),
                              ref_time_range(f.held, from, to, limit, d, event))
                        << describe(shape) << " limit " << limit << " event " << event.value_or("none");
                }
            }
        }
    }
}

template <typename T>
void check_changes(const Shape& shape, const std::vector<std::string>& fields) {
    Fixture<T> f(shape);
    for (const auto& [from, to] : windows(f.held)) {
        for (const auto& field : fields) {
            for (const u64 min_delta : {u64{0}, u64{1}, u64{4}}) {
                for (const u64 limit : {u64{0}, u64{1}, u64{2}, UINT64_MAX}) {
                    for (const Direction d : {Direction::Forward, Direction::Backward}) {
                        EXPECT_EQ(flat(find_changes(*f.ring, field, min_delta, from, to, limit, d)),
                                  flat(ref_changes(f.held, field, min_delta, from, to, limit, d)))
                            << describe(shape) << " field " << field << " min " << min_delta << " limit "
                            << limit;
                    }
                }
            }
        }
    }
}

TEST(ComputeScans, TimeRangeMatchesReferenceOnEveryShape) {
    for (const Shape& shape : shapes()) {
        check_time_range<ClientStats>(shape);
        check_time_range<ServerStats>(shape);
    }
}

TEST(ComputeScans, ChangesMatchReferenceOnEveryShape) {
    // Not counters of the type: a gauge, the uptime, the other type's counter, a capitalised name.
    for (const Shape& shape : shapes()) {
        check_changes<ClientStats>(
            shape, {"lost", "icmp_network_unreachable", "rtt_p99_ns", "uptime_ms", "packets_sent", "Lost"});
        check_changes<ServerStats>(shape, {"packets_sent", "send_error", "lost"});
    }
}

// Three records per second from `base_ns`, timestamps given explicitly.
std::vector<ClientStats> clients(const std::vector<i64>& offsets_s, const std::vector<u64>& uptimes,
                                 const std::vector<u64>& lost) {
    std::vector<ClientStats> out;
    for (std::size_t i = 0; i < offsets_s.size(); ++i) {
        ClientStats c;
        c.timestamp = base_ns + offsets_s[i] * second;
        c.uptime_ms = uptimes[i];
        c.lost = lost[i];
        out.push_back(c);
    }
    return out;
}

TEST(ComputeScans, InclusiveBoundsAndBackwardsClock) {
    // Timestamps 0 5 1 6 2 (s): the clock stepped back twice.
    Fixture<ClientStats> f({10, 2, 4, 2, 0}, clients({0, 5, 1, 6, 2}, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}));
    const auto seqs = [](const auto& records) {
        std::vector<u64> out;
        for (const auto& r : records) out.push_back(r.sequence);
        return out;
    };
    EXPECT_EQ(seqs(time_range_scan(*f.ring, base_ns + second, base_ns + 2 * second, 10, Direction::Forward,
                                   std::nullopt)),
              (std::vector<u64>{2, 4}));
    EXPECT_EQ(seqs(time_range_scan(*f.ring, base_ns + second + 1, base_ns + 2 * second - 1, 10,
                                   Direction::Forward, std::nullopt)),
              std::vector<u64>{});
    // Limit 1 from the newest end keeps sequence 4, from the oldest end sequence 2.
    EXPECT_EQ(seqs(time_range_scan(*f.ring, base_ns + second, base_ns + 2 * second, 1, Direction::Backward,
                                   std::nullopt)),
              std::vector<u64>{4});
    EXPECT_EQ(seqs(time_range_scan(*f.ring, base_ns + 5 * second, std::nullopt, 10, Direction::Backward,
                                   std::nullopt)),
              (std::vector<u64>{1, 3}));
}

TEST(ComputeScans, ChangesSkipOldestRestartsAndReportDeltaAgainstPredecessorOutsideWindow) {
    // lost: 100 at the oldest held record; then +3 (interval), +50 with equal uptime (restart),
    // falls to 10 (interval, delta 0), +7 (interval).
    const auto records = clients({0, 1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 4, 5, 6}, {0, 0, 100, 103, 153, 10, 17});
    Fixture<ClientStats> f({5, 2, 4, 2, 0}, records);  // holds sequences 2..6
    const auto deltas = [](const auto& matches) {
        std::vector<std::pair<u64, u64>> out;
        for (const auto& m : matches) out.push_back({m.record.sequence, m.delta});
        return out;
    };
    EXPECT_EQ(deltas(find_changes(*f.ring, "lost", 0, std::nullopt, std::nullopt, 10, Direction::Forward)),
              (std::vector<std::pair<u64, u64>>{{3, 3}, {5, 0}, {6, 7}}));
    EXPECT_EQ(deltas(find_changes(*f.ring, "lost", 1, std::nullopt, std::nullopt, 10, Direction::Forward)),
              (std::vector<std::pair<u64, u64>>{{3, 3}, {6, 7}}));
    // A window holding only sequence 6 still measures it against sequence 5.
    EXPECT_EQ(
        deltas(find_changes(*f.ring, "lost", 1, base_ns + 6 * second, std::nullopt, 10, Direction::Forward)),
        (std::vector<std::pair<u64, u64>>{{6, 7}}));
    EXPECT_EQ(deltas(find_changes(*f.ring, "lost", 1, std::nullopt, std::nullopt, 1, Direction::Backward)),
              (std::vector<std::pair<u64, u64>>{{6, 7}}));
}

}  // namespace
}  // namespace compute_test

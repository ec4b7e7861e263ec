// Tests of the ring's time-bucket index: bucket boundaries, totals and gauge maxima
// against a plain recomputation, restarts, timestamp bounds, and what eviction drops or marks partial.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/counters.hpp"
#include "storage/ring/bucket_index.hpp"
#include "storage/ring/columnar.hpp"
#include "storage_ring_fixtures.hpp"

namespace corvantis::storage {
namespace {

using models::ClientStats;
using models::ServerStats;
using ring_test::client_record;
using ring_test::server_record;

// A Span flattens a bucket to its half-open sequence range [first, end) and its partial flag. The
// defaulted equality lets whole vectors of spans be compared in one expectation.
struct Span {
    std::uint64_t first, end;
    bool partial;
    friend bool operator==(const Span&, const Span&) = default;
};

template <typename T>
std::vector<Span> spans(const BucketIndex<T>& index) {
    std::vector<Span> out;
    for (std::size_t i = 0; i < index.size(); ++i)
        out.push_back({index[i].first_seq, index[i].end_seq, index[i].partial});
    return out;
}

// This throws instead of dereferencing null, so a ring built without install_bucket_index fails
// the test with a clear message.
template <typename T>
const BucketIndex<T>& bucket_index(const ColumnarBuffer<T>& ring) {
    const BucketIndex<T>* index = ring.bucket_index();
    if (index == nullptr) throw std::logic_error("no bucket index installed");
    return *index;
}

// The bucket index exists only after install_bucket_index. The last constructor argument is the
// block size, 4 here.
ColumnarBuffer<ClientStats> client_ring(std::uint64_t capacity, std::uint64_t bucket_records) {
    ColumnarBuffer<ClientStats> ring(capacity, 0, bucket_records, 4);
    ring.install_bucket_index();
    return ring;
}

TEST(BucketIndex, FindsOnlyAnInstalledBucketIndex) {
    ColumnarBuffer<ClientStats> ring(10, 0, 4, 4);
    EXPECT_EQ(ring.bucket_index(), nullptr);
    ring.install_bucket_index();
    ASSERT_NE(ring.bucket_index(), nullptr);
    EXPECT_EQ(ring.bucket_index()->bucket_records(), 4u);
}

// Zero records per bucket turns bucketing off. Even ten appends through a ring of three leave the
// index empty with nothing reserved.
TEST(BucketIndex, ZeroBucketRecordsKeepsTheIndexEmpty) {
    auto ring = client_ring(3, 0);
    for (std::uint64_t i = 0; i < 10; ++i) ring.append_record(client_record(i));
    EXPECT_TRUE(bucket_index(ring).empty());
    EXPECT_EQ(bucket_index(ring).reserved(), 0u);
}

// With 4 records per bucket, 10 appends give [0,4), [4,8) and [8,10). The last bucket stays open
// with only 2 records.
TEST(BucketIndex, BucketsCoverFixedRunsWithTotalsAndGaugeMaxima) {
    auto ring = client_ring(100, 4);
    for (std::uint64_t i = 0; i < 10; ++i) ring.append_record(client_record(i));
    const auto& index = bucket_index(ring);
    EXPECT_EQ(spans(index), (std::vector<Span>{{0, 4, false}, {4, 8, false}, {8, 10, false}}));
    const std::uint64_t counts[] = {4, 4, 2};
    for (std::size_t b = 0; b < index.size(); ++b) {
        const Bucket<ClientStats>& bucket = index[b];
        EXPECT_EQ(bucket.count, counts[b]);
        EXPECT_EQ(bucket.restarts, 0u);
        models::CounterTotals<ClientStats> totals;
        std::array<std::uint64_t, 7> gauges{};
        for (std::uint64_t s = bucket.first_seq; s < bucket.end_seq; ++s) {
            const ClientStats r = client_record(s);
            // Each bucket's totals are recomputed from consecutive deltas. The interval from the
            // previous record counts in the bucket of the later record, so bucket [4,8) includes
            // the delta from 3 to 4. Record 0 has no predecessor and adds nothing.
            if (s > 0) totals = models::add_totals(totals, models::counter_deltas(r, client_record(s - 1)));
            // The gauge slots follow this order: min, avg, max, p50, p90, p95, p99. That is why
            // rtt_max_ns is slot 2 and rtt_p99_ns is slot 6 below.
            const std::uint64_t values[] = {r.rtt_min_ns, r.rtt_avg_ns, r.rtt_max_ns, r.rtt_p50_ns,
                                            r.rtt_p90_ns, r.rtt_p95_ns, r.rtt_p99_ns};
            for (std::size_t g = 0; g < 7; ++g) gauges[g] = std::max(gauges[g], values[g]);
        }
        EXPECT_EQ(bucket.totals, totals) << b;
        EXPECT_EQ(bucket.gauges, gauges) << b;
        // Matching first and last timestamps here relies on the fixture's ordering. The
        // signed-extremes test shows the bounds are really a minimum and a maximum.
        EXPECT_EQ(bucket.min_ts, client_record(bucket.first_seq).timestamp);
        EXPECT_EQ(bucket.max_ts, client_record(bucket.end_seq - 1).timestamp);
    }
    EXPECT_EQ(bucket_gauge(index[2], "rtt_max_ns"), index[2].gauges[2]);
    EXPECT_EQ(bucket_gauge(index[2], "rtt_p99_ns"), index[2].gauges[6]);
    // sent is a counter, not a gauge, so the lookup returns nothing.
    EXPECT_FALSE(bucket_gauge(index[2], "sent").has_value());
}

// A lone first record adds no interval, so its totals stay zero, but its gauges already take its
// own values.
TEST(BucketIndex, FirstRecordRestartsAndFallingCountersAddNothing) {
    auto ring = client_ring(100, 8);
    ClientStats first = client_record(0);
    first.rtt_max_ns = 777;
    first.lost = 5;
    ring.append_record(first);
    {
        const Bucket<ClientStats>& b = bucket_index(ring)[0];
        EXPECT_EQ(b.count, 1u);
        EXPECT_EQ(b.restarts, 0u);
        EXPECT_EQ(b.totals, models::CounterTotals<ClientStats>{});
        EXPECT_EQ(b.gauges[2], 777u);
        EXPECT_EQ(b.gauges[0], first.rtt_min_ns);
    }
    ClientStats restarted = first;  // equal uptime: a restart, whatever the counters did
    restarted.sent += 1'000;
    restarted.rtt_max_ns = 999;
    ring.append_record(restarted);
    {
        const Bucket<ClientStats>& b = bucket_index(ring)[0];
        EXPECT_EQ(b.restarts, 1u);
        EXPECT_EQ(b.totals, models::CounterTotals<ClientStats>{});
        EXPECT_EQ(b.gauges[2], 999u);  // gauges still count for a restart
    }
    ClientStats next = restarted;
    // Uptime rises, so this is no restart. Sent grows by 10 and received by 5, while lost drops
    // from 5 to 2.
    next.uptime_ms += 1'000;
    next.sent += 10;
    next.received = restarted.received + 5;
    next.lost = 2;  // fell without a restart
    ring.append_record(next);
    const Bucket<ClientStats>& b = bucket_index(ring)[0];
    EXPECT_EQ(b.restarts, 1u);
    // Only this interval counts toward sent. The restart interval added nothing despite its jump
    // of 1000, and the drop in lost adds 0 instead of wrapping.
    EXPECT_EQ(models::totals_value(b.totals, "sent"), 10u);
    EXPECT_EQ(models::totals_value(b.totals, "received"), 5u);
    EXPECT_EQ(models::totals_value(b.totals, "lost"), 0u);
}

TEST(BucketIndex, TimestampBoundsAreSignedExtremesNotFirstAndLast) {
    auto ring = client_ring(100, 8);
    // The timestamps arrive as 5, -7, 20, 3, so the bounds must be -7 and 20 even though the first
    // and last records are 5 and 3.
    for (std::int64_t t : {5, -7, 20, 3}) {
        ClientStats c;
        c.timestamp = t;
        ring.append_record(c);
    }
    EXPECT_EQ(bucket_index(ring)[0].min_ts, -7);
    EXPECT_EQ(bucket_index(ring)[0].max_ts, 20);
}

// Capacity is 5 with buckets of 4. Evicting record 0 keeps bucket [0,4) but marks it partial with
// its figures frozen. Once record 3 goes, the whole bucket is dropped.
TEST(BucketIndex, EvictionMarksTheFrontPartialThenDropsIt) {
    auto ring = client_ring(5, 4);
    for (std::uint64_t i = 0; i < 5; ++i) ring.append_record(client_record(i));
    EXPECT_EQ(spans(bucket_index(ring)), (std::vector<Span>{{0, 4, false}, {4, 5, false}}));
    ring.append_record(client_record(5));  // evicts 0
    EXPECT_EQ(spans(bucket_index(ring)), (std::vector<Span>{{0, 4, true}, {4, 6, false}}));
    const Bucket<ClientStats> before = bucket_index(ring)[0];
    ring.append_record(client_record(6));  // evicts 1; figures stay as they were
    EXPECT_EQ(bucket_index(ring)[0], before);
    ring.append_record(client_record(7));
    // Appending 8 also opens a new bucket, [8,9), because [4,8) is full.
    ring.append_record(client_record(8));  // evicts 3: oldest is 4
    EXPECT_EQ(spans(bucket_index(ring)), (std::vector<Span>{{4, 8, false}, {8, 9, false}}));
}

// A one-record bucket is evicted whole at once, so it never has a moment of being partial. Seven
// appends into capacity 3 leave buckets 4, 5 and 6.
TEST(BucketIndex, SingleRecordBucketsAreNeverPartial) {
    auto ring = client_ring(3, 1);
    for (std::uint64_t i = 0; i < 7; ++i) ring.append_record(client_record(i));
    EXPECT_EQ(spans(bucket_index(ring)), (std::vector<Span>{{4, 5, false}, {5, 6, false}, {6, 7, false}}));
}

// Each append evicts its predecessor, so the predecessor's bucket is dropped and a fresh one
// opened. The fresh bucket still counts the delta from 4 to 5.
TEST(BucketIndex, CapacityOneOpensAFreshBucketThatStillCountsTheInterval) {
    auto ring = client_ring(1, 4);
    for (std::uint64_t i = 0; i < 6; ++i) ring.append_record(client_record(i));
    const auto& index = bucket_index(ring);
    ASSERT_EQ(spans(index), (std::vector<Span>{{5, 6, false}}));
    EXPECT_EQ(index[0].count, 1u);
    EXPECT_EQ(index[0].totals, models::counter_deltas(client_record(5), client_record(4)));
}

TEST(BucketIndex, ServerBucketsHaveSixTotalsAndNoGauges) {
    // Server records have no gauge slots, which makes their buckets smaller than client buckets.
    static_assert(Bucket<ServerStats>::gauge_count == 0);
    static_assert(sizeof(Bucket<ServerStats>) < sizeof(Bucket<ClientStats>));
    ColumnarBuffer<ServerStats> ring(100, 0, 3, 4);
    ring.install_bucket_index();
    for (std::uint64_t i = 0; i < 4; ++i) ring.append_record(server_record(i));
    const auto& index = bucket_index(ring);
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].totals.values.size(), 6u);
    // With 3 records per bucket, the first bucket holds 0 to 2. Its totals are the deltas 0→1 and
    // 1→2, since record 0 has no predecessor.
    EXPECT_EQ(index[0].totals,
              models::add_totals(models::counter_deltas(server_record(1), server_record(0)),
                                 models::counter_deltas(server_record(2), server_record(1))));
    EXPECT_EQ(models::totals_value(index[0].totals, "send_error"), 0u);  // a falling counter
    // packets_sent is a counter, and server buckets have no gauges to find by any name.
    EXPECT_FALSE(bucket_gauge(index[0], "packets_sent").has_value());
}

}  // namespace
}  // namespace corvantis::storage

// Tests of the columnar ring: sequence numbering, eviction across block borders, sealing, the block
// index, what the bucket index is told, metadata, and every read checked against a plain list of the appended
// records for capacities below, at and above the block size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "manual_clock.hpp"
#include "models/counters.hpp"
#include "storage/ring/bucket_index.hpp"
#include "storage/ring/columnar.hpp"
#include "storage_ring_fixtures.hpp"
#include "util/internal_fault.hpp"

namespace corvantis::storage {
namespace {

using models::ClientStats;
using models::ServerStats;
using ring_test::client_record;
using ring_test::server_record;
using ring_test::make_record;

template <typename T>
void fill(ColumnarBuffer<T>& ring, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) ring.append_record(make_record<T>(i));
}

template <typename T>
std::vector<Record<T>> expected_records(std::uint64_t from, std::uint64_t to) {
    std::vector<Record<T>> out;
    for (std::uint64_t s = from; s < to; ++s) out.push_back(Record<T>{s, make_record<T>(s)});
    return out;
}

TEST(ColumnarRing, FirstAppendNumbersFromZeroAndHasNoPrevious) {
    ColumnarBuffer<ClientStats> ring(10, 4, 4, 4, &testing::ManualClock::now);
    // Silent since it was made, by its clock, until the first append.
    testing::ManualClock::advance(std::chrono::seconds(3));
    EXPECT_EQ(ring.silence(), std::chrono::seconds(3));
    ring.install_bucket_index();
    const Record<ClientStats> first = ring.append_record(client_record(0));
    EXPECT_EQ(first.sequence, 0u);
    EXPECT_EQ(first.data, client_record(0));
    EXPECT_EQ(ring.next_seq(), 1u);
    EXPECT_EQ(ring.len(), 1u);
    EXPECT_EQ(ring.oldest_seq(), 0u);
    EXPECT_EQ(ring.last(), first);
    EXPECT_EQ(ring.silence(), std::chrono::seconds(0));
    testing::ManualClock::advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(ring.silence(), std::chrono::milliseconds(1500));
    // No previous record: no interval, no restart.
    const BucketIndex<ClientStats>& buckets = *ring.bucket_index();
    ASSERT_EQ(buckets.size(), 1u);
    EXPECT_EQ(buckets[0].count, 1u);
    EXPECT_EQ(buckets[0].restarts, 0u);
    EXPECT_EQ(buckets[0].totals, models::CounterTotals<ClientStats>{});
}

TEST(ColumnarRing, EvictionAcrossBlocksKeepsStoredRowsUnreadable) {
    ColumnarBuffer<ClientStats> ring(5, 0, 0, 4);
    fill(ring, 10);
    EXPECT_EQ(ring.len(), 5u);
    EXPECT_EQ(ring.oldest_seq(), 5u);
    EXPECT_EQ(ring.next_seq(), 10u);
    ASSERT_EQ(ring.sealed_count(), 1u);
    EXPECT_EQ(ring.sealed_first_seq(), 4u);
    EXPECT_EQ(ring.sealed_block(0).records, 4u);
    EXPECT_EQ(ring.open_first_seq(), 8u);
    EXPECT_EQ(ring.open_block().rows(), 2u);

    EXPECT_EQ(ring.decode_records(0, 100), expected_records<ClientStats>(5, 10));
    EXPECT_FALSE(ring.decode_record(4).has_value());  // still stored in the sealed block
    EXPECT_EQ(ring.decode_record(5), (Record<ClientStats>{5, client_record(5)}));
    EXPECT_EQ(ring.read_timestamps(0, 6), (std::vector<std::int64_t>{client_record(5).timestamp}));

    const BufferMetadata m = ring.metadata();
    EXPECT_EQ(m, (BufferMetadata{5, 5, 9, 5, client_record(5).timestamp, client_record(9).timestamp}));
}

TEST(ColumnarRing, BlockIsDroppedOnlyWhenAllItsRecordsAreEvicted) {
    ColumnarBuffer<ClientStats> ring(5, 0, 0, 4);
    fill(ring, 8);  // oldest 3: the block of 0-3 still holds a live record
    EXPECT_EQ(ring.sealed_count(), 2u);
    EXPECT_EQ(ring.sealed_first_seq(), 0u);
    ring.append_record(client_record(8));  // oldest 4
    EXPECT_EQ(ring.sealed_count(), 1u);
    EXPECT_EQ(ring.sealed_first_seq(), 4u);
}

TEST(ColumnarRing, FillingABlockSealsItAtOnce) {
    ColumnarBuffer<ServerStats> ring(100, 0, 0, 4);
    fill(ring, 4);
    EXPECT_TRUE(ring.open_block().empty());
    ASSERT_EQ(ring.sealed_count(), 1u);
    EXPECT_EQ(ring.sealed_block(0).records, 4u);
    EXPECT_EQ(ring.decode_records(0, 4), expected_records<ServerStats>(0, 4));
}

// With capacity 1 every append evicts the record before it. The bucket index hears of the eviction
// first (so the evicted record's bucket is dropped, not extended and marked partial) and still gets
// the evicted record as the new one's predecessor.
TEST(ColumnarRing, BucketIndexSeesTheEvictionFirstAndTheEvictedRecordAsPrevious) {
    ColumnarBuffer<ClientStats> ring(1, 0, 4, 4);
    ring.install_bucket_index();
    fill(ring, 6);
    const BucketIndex<ClientStats>& buckets = *ring.bucket_index();
    ASSERT_EQ(buckets.size(), 1u);
    EXPECT_EQ(buckets[0].first_seq, 5u);
    EXPECT_EQ(buckets[0].end_seq, 6u);
    EXPECT_FALSE(buckets[0].partial);
    EXPECT_EQ(buckets[0].totals, models::counter_deltas(client_record(5), client_record(4)));
    EXPECT_EQ(ring.decode_records(0, 10), expected_records<ClientStats>(5, 6));
    EXPECT_EQ(ring.metadata().oldest_timestamp, client_record(5).timestamp);
}

TEST(ColumnarRing, InstallingTheBucketIndexAgainStartsItEmpty) {
    ColumnarBuffer<ClientStats> ring(4, 0, 4, 4);
    ring.install_bucket_index();
    ring.append_record(client_record(0));
    ring.install_bucket_index();
    ring.append_record(client_record(1));
    const BucketIndex<ClientStats>& buckets = *ring.bucket_index();
    ASSERT_EQ(buckets.size(), 1u);
    EXPECT_EQ(buckets[0].first_seq, 1u);
    EXPECT_EQ(buckets[0].count, 1u);
    EXPECT_EQ(buckets[0].totals, models::counter_deltas(client_record(1), client_record(0)));
}

TEST(ColumnarRing, BlockIndexCoversRunsOfSpanAndKeepsBoundsAfterEviction) {
    ColumnarBuffer<ClientStats> off(100, 0, 0, 4);
    fill(off, 7);
    EXPECT_TRUE(off.index().empty());
    EXPECT_EQ(off.index().reserved(), 0u);

    // Timestamps out of order inside an entry: the entry keeps the signed minimum and maximum.
    ColumnarBuffer<ClientStats> ring(5, 3, 0, 4);
    const std::int64_t ts[] = {50, -20, 40, 10, 30, 20, 60};
    for (std::int64_t t : ts) {
        ClientStats c;
        c.timestamp = t;
        ring.append_record(c);
    }
    ASSERT_EQ(ring.index().size(), 3u);  // 0-1 evicted, but 2 keeps the first entry
    EXPECT_EQ(ring.index()[0], (IndexBlock{0, 3, -20, 50}));
    EXPECT_EQ(ring.index()[1], (IndexBlock{3, 6, 10, 30}));
    EXPECT_EQ(ring.index()[2], (IndexBlock{6, 7, 60, 60}));
    ClientStats c;
    ring.append_record(c);  // evicts 2: the first entry goes
    ASSERT_EQ(ring.index().size(), 2u);
    EXPECT_EQ(ring.index()[0].first_seq, 3u);
}

TEST(ColumnarRing, EmptyRingAndEmptyRangesReadNothing) {
    ColumnarBuffer<ClientStats> ring(7, 4, 4, 4);
    EXPECT_EQ(ring.metadata(), (BufferMetadata{7, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(ring.decode_records(0, 100).empty());
    EXPECT_FALSE(ring.decode_record(0).has_value());
    EXPECT_TRUE(ring.blocks_in_range(0, std::numeric_limits<std::uint64_t>::max()).empty());
    fill(ring, 10);
    EXPECT_TRUE(ring.decode_records(6, 6).empty());
    EXPECT_TRUE(ring.decode_records(8, 4).empty());
    EXPECT_TRUE(ring.decode_records(0, 3).empty());
    EXPECT_TRUE(ring.read_timestamps(10, 20).empty());
    EXPECT_TRUE(ring.read_timestamps(9, 2).empty());
}

TEST(ColumnarRing, ZeroBlockSizeIsAnInternalFault) {
    try {
        ColumnarBuffer<ServerStats> ring(10, 0, 0, 0);
        FAIL() << "constructed a ring with block size 0";
    } catch (const InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "block_records must be at least 1");
    }
}

TEST(ColumnarRing, ReservationsFromConfigurationAreCapped) {
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    ColumnarBuffer<ClientStats> ring(huge, 1, 1, 1);
    ring.install_bucket_index();
    EXPECT_LE(ring.sealed_reserved(), reserve_cap);
    EXPECT_LE(ring.index().reserved(), reserve_cap);
    EXPECT_LE(ring.bucket_index()->reserved(), reserve_cap);
    fill(ring, 3 * reserve_cap);  // grows on demand
    EXPECT_EQ(ring.index().size(), 3 * reserve_cap);
    EXPECT_EQ(ring.bucket_index()->size(), 3 * reserve_cap);
    EXPECT_EQ(ring.decode_record(reserve_cap + 1),
              (Record<ClientStats>{reserve_cap + 1, client_record(reserve_cap + 1)}));

    // The default configuration takes a few slots up front (a fleet of small rings stays small) and
    // grows to exactly what a full ring needs.
    ColumnarBuffer<ServerStats> defaults(691'200, 1'024, 1'024, 256);
    defaults.install_bucket_index();
    EXPECT_LE(defaults.sealed_reserved(), reserve_cap);
    EXPECT_LE(defaults.index().reserved(), reserve_cap);
    EXPECT_LE(defaults.bucket_index()->reserved(), reserve_cap);
    for (std::uint64_t i = 0; i < 691'200 + 300; ++i) defaults.append_record(server_record(i));
    EXPECT_EQ(defaults.sealed_reserved(), 2'700u + 2);
    EXPECT_EQ(defaults.index().reserved(), 675u + 2);
    EXPECT_EQ(defaults.bucket_index()->reserved(), 675u + 2);
}

// Every read against the plain list of appended records, after every append, for rings whose
// capacity lies below, at and above the block size, with and without eviction.
struct Shape {
    std::uint64_t capacity;
    std::uint64_t block_records;
    std::uint64_t appends;

    // The name of the case, also shown for GetParam() in test listings.
    [[nodiscard]] std::string name() const {
        return "capacity" + std::to_string(capacity) + "_block" + std::to_string(block_records) + "_appends" +
               std::to_string(appends);
    }
    friend void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name(); }
};

class RingShapes : public ::testing::TestWithParam<Shape> {};

template <typename T>
void check_reads(const ColumnarBuffer<T>& ring, std::uint64_t appended) {
    const std::uint64_t oldest = appended > ring.capacity() ? appended - ring.capacity() : 0;
    ASSERT_EQ(ring.oldest_seq(), oldest);
    ASSERT_EQ(ring.next_seq(), appended);
    ASSERT_EQ(ring.len(), appended - oldest);
    // Stored but evicted rows never exceed B - 1.
    const std::uint64_t stored_first =
        ring.sealed_count() > 0 ? ring.sealed_first_seq() : ring.open_first_seq();
    if (appended > 0) {
        EXPECT_LT(oldest - stored_first, ring.block_records());
    }

    EXPECT_EQ(ring.decode_records(0, appended + 5), expected_records<T>(oldest, appended));
    const std::uint64_t mid = oldest + (appended - oldest) / 2;
    EXPECT_EQ(ring.decode_records(mid, appended - 1 > mid ? appended - 1 : mid),
              expected_records<T>(mid, appended - 1 > mid ? appended - 1 : mid));
    std::vector<std::int64_t> ts;
    for (std::uint64_t s = oldest; s < appended; ++s) ts.push_back(make_record<T>(s).timestamp);
    EXPECT_EQ(ring.read_timestamps(0, appended), ts);
    for (std::uint64_t s = oldest >= 3 ? oldest - 3 : 0; s < appended + 2; ++s) {
        const auto got = ring.decode_record(s);
        if (s < oldest || s >= appended) {
            EXPECT_FALSE(got.has_value()) << s;
        } else {
            EXPECT_EQ(got, (Record<T>{s, make_record<T>(s)})) << s;
        }
    }
    if (appended > 0) {
        const BufferMetadata m = ring.metadata();
        EXPECT_EQ(m.min_sequence, oldest);
        EXPECT_EQ(m.max_sequence, appended - 1);
        EXPECT_EQ(m.oldest_timestamp, make_record<T>(oldest).timestamp);
        EXPECT_EQ(m.newest_timestamp, make_record<T>(appended - 1).timestamp);
    }
}

template <typename T>
void run_shape(const Shape& shape) {
    ColumnarBuffer<T> ring(shape.capacity, 5, 3, shape.block_records);
    ring.install_bucket_index();
    for (std::uint64_t i = 0; i < shape.appends; ++i) {
        const Record<T> r = ring.append_record(make_record<T>(i));
        ASSERT_EQ(r.sequence, i);
        check_reads(ring, i + 1);  // reading the open block leaves it fit for the next append
        if (::testing::Test::HasFailure()) return;
    }
}

TEST_P(RingShapes, ClientReadsMatchTheAppendedRecords) {
    run_shape<ClientStats>(GetParam());
}
TEST_P(RingShapes, ServerReadsMatchTheAppendedRecords) {
    run_shape<ServerStats>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(CapacityAndBlockSize, RingShapes,
                         ::testing::Values(Shape{1, 1, 5}, Shape{1, 4, 9}, Shape{3, 8, 30}, Shape{5, 4, 23},
                                           Shape{8, 4, 25}, Shape{9, 4, 40}, Shape{16, 16, 40},
                                           Shape{50, 7, 60}, Shape{100, 16, 60}),
                         [](const ::testing::TestParamInfo<Shape>& shape) { return shape.param.name(); });

}  // namespace
}  // namespace corvantis::storage

// Tests of the ring readers: range iteration across block borders, the window sequence walk forward and
// backward over the block index, the block cursor's two views and its predecessor rule, and a window
// scan giving the same results with the block index on and off.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "storage/ring/columnar.hpp"
#include "storage/ring/range_readers.hpp"
#include "storage_ring_fixtures.hpp"
#include "util/internal_fault.hpp"

namespace corvantis::storage {
namespace {

using models::ClientStats;
using models::ServerStats;
using ring_test::client_record;
using ring_test::server_record;

// Bounds of the whole int64 range, so every timestamp lies inside a window built from them.
constexpr std::int64_t ts_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t ts_max = std::numeric_limits<std::int64_t>::max();

// The check against make_record relies on the ring holding make_record<T>(i) at sequence i, as the
// builders below append it.
template <typename T>
std::vector<std::uint64_t> walk_range(const ColumnarBuffer<T>& ring, std::uint64_t start, std::uint64_t end) {
    std::vector<std::uint64_t> seqs;
    RecordRangeIter<T> it = iter_from_sequence(ring, start, end);
    while (auto r = it.next()) {
        EXPECT_EQ(r->data, ring_test::make_record<T>(r->sequence));
        seqs.push_back(r->sequence);
    }
    // Once exhausted, next() must keep returning empty.
    EXPECT_FALSE(it.next().has_value());  // the end stays the end
    return seqs;
}

// Takes the iterator by value and drains it, then checks that it stays exhausted.
std::vector<std::uint64_t> walk_window(WindowSeqIter it) {
    std::vector<std::uint64_t> seqs;
    while (auto s = it.next()) seqs.push_back(*s);
    EXPECT_FALSE(it.next().has_value());
    return seqs;
}

// Half-open [from, to). It is empty when from >= to.
std::vector<std::uint64_t> iota(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t s = from; s < to; ++s) v.push_back(s);
    return v;
}

std::vector<std::uint64_t> reversed(std::vector<std::uint64_t> v) {
    return {v.rbegin(), v.rend()};
}

// Appends client_record(i) for i in [0, appends), so sequence i holds record i and walk_range can
// check contents.
ColumnarBuffer<ClientStats> client_ring(std::uint64_t capacity, std::uint64_t span, std::uint64_t block,
                                        std::uint64_t appends) {
    ColumnarBuffer<ClientStats> ring(capacity, span, 0, block);
    for (std::uint64_t i = 0; i < appends; ++i) ring.append_record(client_record(i));
    return ring;
}

// With no records, the range, window and cursor readers all give nothing.
TEST(RingReaders, EmptyRingYieldsNothing) {
    ColumnarBuffer<ClientStats> ring(10, 4, 4, 4);
    EXPECT_TRUE(walk_range(ring, 0, 100).empty());
    EXPECT_TRUE(walk_window(index_window_iter(ring, ts_min, ts_max, false)).empty());
    BlockCursor<ClientStats> cursor(ring);
    EXPECT_FALSE(cursor.record_at(0).has_value());
}

TEST(RingReaders, RangeIterationClipsToTheRingAndCrossesBlocksInOrder) {
    // With capacity 23 and 30 appends, the oldest live sequence is 30 - 23 = 7. Blocks of 4 start
    // at multiples of 4, so block 4-7 still holds the evicted rows 4 to 6.
    const auto ring = client_ring(23, 0, 4, 30);  // live 7..29, stored from 4, open block 28-29
    struct Case {
        std::uint64_t start, end;
        std::vector<std::uint64_t> want;
    };
    // clang-format off
    const Case cases[] = {
        {0, 100, iota(7, 30)},   // below oldest, past next
        {9, 14, iota(9, 14)},    // starts and ends mid-block
        {12, 16, iota(12, 16)},  // exactly one block
        {27, 29, iota(27, 29)},  // sealed tail into the open block
        {29, 30, iota(29, 30)},  // the newest record alone
        {5, 8, iota(7, 8)},      // evicted rows of the front block are skipped
        {15, 15, {}},
        {20, 10, {}},
        {30, 40, {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The range is printed on failure so the failing case can be identified.
        EXPECT_EQ(walk_range(ring, c.start, c.end), c.want) << c.start << ".." << c.end;
    }

    // iter_newest clips the count to the live records: 3 gives 27 to 29, 1,000 gives all 23, and 0
    // gives none.
    auto newest = [&](std::uint64_t count) {
        std::vector<std::uint64_t> seqs;
        RecordRangeIter<ClientStats> it = iter_newest(ring, count);
        while (auto r = it.next()) seqs.push_back(r->sequence);
        return seqs;
    };
    EXPECT_EQ(newest(3), iota(27, 30));
    EXPECT_EQ(newest(1'000), iota(7, 30));
    EXPECT_TRUE(newest(0).empty());
}

TEST(RingReaders, WindowWalkFollowsTheIndexInBothDirections) {
    // Timestamps ascend by one second from base_ns (plus a few microseconds), entries [0,1024), [1024,2048).
    const auto ring = client_ring(4096, 1024, 256, 2048);
    // Reading the entries' own min and max timestamps puts the bounds exactly on or just past an
    // entry edge.
    const std::int64_t second_entry_min = ring.index()[1].min_ts;
    const std::int64_t first_entry_max = ring.index()[0].max_ts;
    EXPECT_EQ(walk_window(index_window_iter(ring, ts_min, ts_max, false)), iota(0, 2048));
    EXPECT_EQ(walk_window(index_window_iter(ring, ts_min, ts_max, true)), reversed(iota(0, 2048)));
    // Entry 0's max lies below from, so the whole entry is skipped and its records are not
    // visited.
    EXPECT_EQ(walk_window(index_window_iter(ring, first_entry_max + 1, ts_max, false)), iota(1024, 2048));
    EXPECT_EQ(walk_window(index_window_iter(ring, first_entry_max + 1, ts_max, true)),
              reversed(iota(1024, 2048)));
    // Touching bounds pass: max_ts == from, min_ts == to.
    EXPECT_EQ(walk_window(index_window_iter(ring, first_entry_max, first_entry_max, false)), iota(0, 1024));
    // to equals entry 1's min_ts, so entry 1 touches the window and all of its 1,024 sequences
    // come out. The walk yields per entry, not per record.
    EXPECT_EQ(walk_window(index_window_iter(ring, ts_min, second_entry_min, false)), iota(0, 2048));
    EXPECT_EQ(walk_window(index_window_iter(ring, ts_min, second_entry_min - 1, false)), iota(0, 1024));
    // No entry reaches ts_max, so nothing overlaps.
    EXPECT_TRUE(walk_window(index_window_iter(ring, ts_max, ts_max, false)).empty());
}

TEST(RingReaders, WindowWalkStartsAtTheOldestLiveSequence) {
    // Entry [4,8) still covers the evicted 4, yet the walk must begin at oldest_seq, which is 5.
    const auto ring = client_ring(10, 4, 4, 15);  // live 5..14, entries [4,8) [8,12) [12,15)
    EXPECT_EQ(walk_window(index_window_iter(ring, ts_min, ts_max, false)), iota(5, 15));
    EXPECT_EQ(walk_window(index_window_iter(ring, ts_min, ts_max, true)), reversed(iota(5, 15)));
    // With span 0 the index is off and the window walk yields nothing. scan_window below falls
    // back to a range scan for that case.
    const auto off = client_ring(10, 0, 4, 15);
    EXPECT_TRUE(walk_window(index_window_iter(off, ts_min, ts_max, false)).empty());
}

TEST(RingReaders, CursorGivesPredecessorsOnlyWithinTheDecodedBlock) {
    // 14 appends into capacity 10 leave 4 to 13 live.
    const auto ring = client_ring(10, 0, 4, 14);  // live 4..13; blocks 4-7, 8-11, open 12-13
    BlockCursor<ClientStats> cursor(ring);
    // 3 is evicted and 14 has not been appended; both give no value rather than a fault.
    EXPECT_FALSE(cursor.record_at(3).has_value());
    EXPECT_FALSE(cursor.record_at(14).has_value());

    auto first_of_block = cursor.record_at(8);
    ASSERT_TRUE(first_of_block.has_value());
    EXPECT_EQ(first_of_block->record->data, client_record(8));
    // previous is set only when the predecessor is in the block the cursor decoded for this read.
    EXPECT_EQ(first_of_block->previous, nullptr);  // 7 is live, but in another block

    auto inside = cursor.record_at(10);
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(inside->record->sequence, 10u);
    ASSERT_NE(inside->previous, nullptr);
    EXPECT_EQ(*inside->previous, (Record<ClientStats>{9, client_record(9)}));

    auto open = cursor.record_at(13);
    ASSERT_TRUE(open.has_value());
    ASSERT_NE(open->previous, nullptr);
    EXPECT_EQ(open->previous->data, client_record(12));

    // Sequence 0 has no predecessor at all, even within its block.
    const auto fresh = client_ring(10, 0, 4, 3);
    BlockCursor<ClientStats> zero(fresh);
    EXPECT_EQ(zero.record_at(0)->previous, nullptr);

    // Eviction moved the oldest record to the middle of a block.
    const auto evicted = client_ring(5, 0, 4, 7);  // live 2..6
    // Block 0-3 lost rows 0 and 1. Sequence 2 is the oldest live record, so it has no predecessor
    // although its block starts at 0.
    BlockCursor<ClientStats> mid(evicted);
    EXPECT_EQ(mid.record_at(2)->previous, nullptr);
    EXPECT_FALSE(mid.record_at(1).has_value());
    EXPECT_EQ(mid.record_at(3)->previous->sequence, 2u);
}

TEST(RingReaders, CursorTimestampsMatchRecordsAcrossBlocksAndViews) {
    // With capacity 13, blocks of 5 and 31 appends, 18 to 30 are live.
    ColumnarBuffer<ServerStats> ring(13, 0, 0, 5);
    for (std::uint64_t i = 0; i < 31; ++i) ring.append_record(server_record(i));  // live 18..30
    BlockCursor<ServerStats> cursor(ring);
    // Alternate blocks and views; every answer must stay right.
    for (std::uint64_t pass = 0; pass < 2; ++pass) {
        for (std::uint64_t s = 18; s < 31; ++s) {
            // other mirrors s across the live range (18 pairs with 30, 24 with 24), so consecutive
            // reads jump between distant blocks and between the timestamp and record views.
            const std::uint64_t other = 48 - s;
            EXPECT_EQ(cursor.timestamp_at(s), server_record(s).timestamp) << s;
            EXPECT_EQ(cursor.record_at(other)->record->data, server_record(other)) << other;
            EXPECT_EQ(cursor.timestamp_at(other), server_record(other).timestamp) << other;
        }
    }
    // Unlike record_at, timestamp_at throws InternalFault outside the live range instead of
    // returning empty.
    EXPECT_THROW((void)cursor.timestamp_at(17), InternalFault);
    EXPECT_THROW((void)cursor.timestamp_at(31), InternalFault);
}

// The newest blocks are walked backward from their last row, on demand: whatever order the reads come
// in (newest first, oldest first, jumping between blocks, records and single values mixed), every
// answer equals the record appended, also when the newest sealed block is partly evicted.
TEST(RingReaders, CursorReadsTheNewestBlocksInAnyOrder) {
    // The shapes cover sealed blocks with an open tail, exactly four full blocks, a partly evicted
    // newest sealed block (100/64/300 keeps 200 to 299 live), and capacity below the block size
    // (3/8/17 keeps 14 to 16 live).
    struct ReaderShape {
        std::uint64_t capacity, block, appends;
    };
    for (const ReaderShape shape : {ReaderShape{1000, 64, 300}, ReaderShape{1000, 64, 256}, ReaderShape{100, 64, 300}, ReaderShape{5, 4, 7},
                              ReaderShape{3, 8, 17}}) {
        SCOPED_TRACE(::testing::Message() << shape.capacity << "/" << shape.block << "/" << shape.appends);
        const auto ring = client_ring(shape.capacity, 0, shape.block, shape.appends);
        const std::uint64_t oldest = ring.oldest_seq();
        const std::uint64_t next = ring.next_seq();
        std::vector<std::uint64_t> newest_first = reversed(iota(oldest, next));
        std::vector<std::uint64_t> jumping;
        // A stride of 37 modulo the live count. None of the counts used (300, 256, 100, 5, 3) is a
        // multiple of the prime 37, so each order visits every live sequence once.
        for (std::uint64_t k = 0; k < next - oldest; ++k) jumping.push_back(oldest + (k * 37) % (next - oldest));
        for (const auto& order : {newest_first, iota(oldest, next), jumping}) {
            // Separate cursors let the single-value path and the record path each see the read
            // order on its own.
            BlockCursor<ClientStats> values(ring);
            BlockCursor<ClientStats> records(ring);
            for (const std::uint64_t s : order) {
                const ClientStats expected = client_record(s);
                ASSERT_EQ(values.timestamp_at(s), expected.timestamp) << s;
                // Column 5 is compared through RecordTraits, and column 2 of the previous record
                // is compared with uptime_ms.
                ASSERT_EQ(values.value(5, s), models::RecordTraits<ClientStats>::get(expected, 5)) << s;
                // The oldest live record has no live predecessor, so value_before is asked only
                // above it.
                if (s > oldest) {
                    ASSERT_EQ(values.value_before(2, s), client_record(s - 1).uptime_ms) << s;
                }
                const auto found = records.record_at(s);
                ASSERT_TRUE(found.has_value());
                ASSERT_EQ(found->record->data, expected) << s;
                // previous may be null at block starts. When it is set, it must be record s - 1.
                if (found->previous) {
                    ASSERT_EQ(found->previous->data, client_record(s - 1)) << s;
                }
            }
        }
    }
}

// The scan pattern of the time-window computations: the index walk with a per-record timestamp test
// when the index is on, the whole ring otherwise.
std::vector<std::uint64_t> scan_window(const ColumnarBuffer<ClientStats>& ring, std::int64_t from,
                                       std::int64_t to, bool backward) {
    // With the index off, every live record is scanned with the window test and the result is
    // reversed for a backward scan. With the index on, the walk yields only the sequences of
    // entries overlapping the window, in the requested direction.
    std::vector<std::uint64_t> seqs;
    if (ring.index().span() == 0) {
        RecordRangeIter<ClientStats> it = iter_from_sequence(ring, ring.oldest_seq(), ring.next_seq());
        while (auto r = it.next()) {
            if (r->data.timestamp >= from && r->data.timestamp <= to) seqs.push_back(r->sequence);
        }
        if (backward) seqs = reversed(seqs);
        return seqs;
    }
    BlockCursor<ClientStats> cursor(ring);
    WindowSeqIter it = index_window_iter(ring, from, to, backward);
    while (auto s = it.next()) {
        const std::int64_t t = cursor.timestamp_at(*s);
        // An overlapping entry can still hold records outside the window, so each candidate is
        // tested by its own timestamp.
        if (t < from || t > to) continue;
        const auto found = cursor.record_at(*s);
        EXPECT_TRUE(found.has_value());
        EXPECT_EQ(found->record->data.timestamp, t);
        seqs.push_back(*s);
    }
    return seqs;
}

TEST(RingReaders, WindowScanIsTheSameWithTheIndexOnAndOff) {
    // Sender clocks step backwards now and then.
    auto build = [](std::uint64_t span) {
        // Capacity 150 with 200 appends leaves 50 to 199 live. Span 7 and block 8 keep entry and
        // block borders apart.
        ColumnarBuffer<ClientStats> ring(150, span, 0, 8);
        for (std::uint64_t i = 0; i < 200; ++i) {
            ClientStats c = client_record(i);
            // Values lie in [-50, 50] and do not rise monotonically: i = 2 gives 74 - 50 = 24, and
            // i = 3 gives 111 % 101 - 50 = -40.
            c.timestamp = static_cast<std::int64_t>((i * 37) % 101) - 50;
            ring.append_record(c);
        }
        return ring;
    };
    const auto off = build(0);
    const auto on = build(7);
    // The windows cover everything, a middle band, a single value, an open top, a bottom holding
    // only -50 and -49, and 60 to 70, which holds nothing because the maximum is 50.
    const std::pair<std::int64_t, std::int64_t> windows[] = {{ts_min, ts_max}, {-10, 10},     {0, 0},
                                                             {40, ts_max},     {ts_min, -49}, {60, 70}};
    for (const auto& [from, to] : windows) {
        for (bool backward : {false, true}) {
            std::vector<std::uint64_t> want;
            // The expected sequences are computed without the ring, starting from 50, the oldest
            // live sequence.
            for (std::uint64_t s = 50; s < 200; ++s) {
                const std::int64_t t = static_cast<std::int64_t>((s * 37) % 101) - 50;
                if (t >= from && t <= to) want.push_back(s);
            }
            if (backward) want = reversed(want);
            EXPECT_EQ(scan_window(off, from, to, backward), want) << from << ".." << to;
            EXPECT_EQ(scan_window(on, from, to, backward), want) << from << ".." << to;
        }
    }
}

}  // namespace
}  // namespace corvantis::storage

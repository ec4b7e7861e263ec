// Tests of the slab storage of sealed blocks: bytes kept intact while later blocks come and earlier ones
// go, slabs growing with what is held, a slab freed exactly when its last block leaves, and a block
// larger than any slab.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "storage/ring/block_slabs.hpp"
#include "storage/ring/columnar.hpp"
#include "storage/ring/record_blocks.hpp"
#include "storage_ring_fixtures.hpp"
#include "util/internal_fault.hpp"

namespace corvantis::storage {
namespace {

std::vector<std::uint8_t> block_bytes(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return bytes;
}

TEST(BlockSlabs, KeepsBlocksIntactAndFreesEachSlabWithItsLastBlock) {
    BlockSlabs slabs;
    struct Held {
        std::vector<std::uint8_t> expected;
        std::span<const std::uint8_t> stored;
    };
    std::deque<Held> held;
    // A ring's life: fill, then every new block evicts the oldest.
    for (int i = 0; i < 400; ++i) {
        auto bytes = block_bytes(7'000 + static_cast<std::size_t>(i % 13) * 97, static_cast<std::uint8_t>(i));
        const auto stored = slabs.push(bytes);
        held.push_back({std::move(bytes), stored});
        if (held.size() > 100) {
            slabs.pop_front(held.front().stored.size());
            held.pop_front();
        }
        std::size_t total = 0;
        for (const Held& h : held) {
            ASSERT_TRUE(std::equal(h.stored.begin(), h.stored.end(), h.expected.begin(), h.expected.end()));
            total += h.expected.size();
        }
        ASSERT_EQ(slabs.held_bytes(), total);
        // Slabs stop at the largest size; what they waste is their unused tails and the part of the
        // oldest slab whose blocks have gone, at most two of the largest slabs.
        ASSERT_LE(slabs.reserved_bytes(), total + 2 * BlockSlabs::largest_slab_bytes) << i;
    }
    EXPECT_GT(slabs.slab_count(), 2U);
    while (!held.empty()) {
        slabs.pop_front(held.front().stored.size());
        held.pop_front();
    }
    EXPECT_EQ(slabs.slab_count(), 1U);  // the newest slab stays for the next blocks
    EXPECT_EQ(slabs.held_bytes(), 0U);
    EXPECT_THROW(slabs.pop_front(1), InternalFault);
}

TEST(BlockSlabs, GrowsWithWhatItHoldsAndGivesAHugeBlockItsOwnSlab) {
    BlockSlabs slabs;
    const auto small = block_bytes(6'000, 1);
    (void)slabs.push(small);
    EXPECT_EQ(slabs.reserved_bytes(), BlockSlabs::first_slab_bytes);
    (void)slabs.push(small);
    (void)slabs.push(small);  // 12,000 bytes held when the third does not fit: another 16 KiB
    EXPECT_EQ(slabs.reserved_bytes(), 2 * BlockSlabs::first_slab_bytes);
    (void)slabs.push(small);
    (void)slabs.push(small);  // 24,000 bytes held: the next slab is 32 KiB
    EXPECT_EQ(slabs.reserved_bytes(), 2 * BlockSlabs::first_slab_bytes + 32 * 1024);

    const auto huge = block_bytes(BlockSlabs::largest_slab_bytes + 1'000, 2);
    const auto stored = slabs.push(huge);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), huge.begin(), huge.end()));
    EXPECT_EQ(slabs.slab_count(), 4U);
}

// A copy of a ring's blocks reads the ring's slabs in place: it must see the records it was made of
// after the ring has evicted them all and written new blocks, also when the ring has one slab only.
TEST(BlockSlabs, ACopyOfTheBlocksOutlivesEvictionAndReuse) {
    for (const std::uint64_t capacity : {std::uint64_t{20}, std::uint64_t{3'000}}) {
        ColumnarBuffer<ring_test::ClientStats> ring(capacity, 0, 0, 8);
        for (std::uint64_t i = 0; i < capacity + 5; ++i) ring.append_record(ring_test::client_record(i));
        const auto copy = RecordBlocks<ring_test::ClientStats>::copy_of(ring, 0, ring.next_seq());
        const auto before = copy.decode_all();
        ASSERT_EQ(before.size(), capacity);
        for (std::uint64_t i = capacity + 5; i < 3 * capacity + 50; ++i) ring.append_record(ring_test::client_record(i));
        EXPECT_EQ(copy.decode_all(), before) << capacity;
        EXPECT_EQ(before.front().data, ring_test::client_record(5));
    }
}

}  // namespace
}  // namespace corvantis::storage

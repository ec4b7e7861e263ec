// Tests of the circular queue under the ring's structures: order kept across wrap-around and growth,
// capped reservation, checked positions.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "storage/ring/ring_queue.hpp"
#include "util/internal_fault.hpp"

namespace corvantis::storage {
namespace {

std::vector<int> contents(const RingQueue<int>& q) {
    std::vector<int> out;
    for (std::size_t i = 0; i < q.size(); ++i) out.push_back(q[i]);
    return out;
}

TEST(RingQueue, KeepsOrderAcrossWrapAroundAndGrowth) {
    RingQueue<int> q;
    q.plan(6);
    EXPECT_EQ(q.capacity(), 6u);
    for (int i = 0; i < 5; ++i) q.push_back(i);
    q.pop_front();
    q.pop_front();
    for (int i = 5; i < 8; ++i) q.push_back(i);  // wraps: 2..7 fill all six slots
    EXPECT_EQ(q.capacity(), 6u);
    q.push_back(8);  // grows past the plan while the head is mid-array
    EXPECT_EQ(contents(q), (std::vector<int>{2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(q.front(), 2);
    EXPECT_EQ(q.back(), 8);
}

TEST(RingQueue, GrowthStopsAtThePlanAndReservationIsCapped) {
    RingQueue<int> planned;
    planned.plan(5);
    for (int i = 0; i < 5; ++i) planned.push_back(i);
    EXPECT_EQ(planned.capacity(), 5u);

    RingQueue<int> huge;
    huge.plan(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(huge.capacity(), reserve_cap);
}

TEST(RingQueue, PositionsAreChecked) {
    RingQueue<int> q;
    EXPECT_THROW((void)q.front(), InternalFault);
    EXPECT_THROW(q.pop_front(), InternalFault);
    q.push_back(1);
    EXPECT_EQ(q[0], 1);
    EXPECT_THROW((void)q[1], InternalFault);
}

}  // namespace
}  // namespace corvantis::storage

// A double-ended queue over one circular array, for the ring's sealed blocks, its block index and its
// time buckets: push at the back, pop at the front, random access by position from the front.
//
// Unlike std::deque it can be planned, and unlike a vector it pops at the front in constant time. The
// size it is planned for comes from configuration (ceil(capacity / run) + 2 entries and the like). Only
// a few slots are taken up front, so that the many rings of a large fleet that hold few records cost
// little; the array doubles on demand, never past the plan while it still fits, so a full ring wastes no
// slots either.
// Every positional read is checked and raises InternalFault instead of reading out of bounds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "util/internal_fault.hpp"

namespace corvantis::storage {

// The most entries any ring structure reserves before it is actually filled.
inline constexpr std::size_t reserve_cap = 8;

// ceil(total / run) + extra without wrapping; run must not be 0.
constexpr std::uint64_t planned_entries(std::uint64_t total, std::uint64_t run,
                                        std::uint64_t extra) noexcept {
    const std::uint64_t runs = total / run + (total % run != 0 ? 1 : 0);
    return runs > std::numeric_limits<std::uint64_t>::max() - extra
               ? std::numeric_limits<std::uint64_t>::max()
               : runs + extra;
}

template <typename T>
class RingQueue {
  public:
    RingQueue() = default;

    // Remembers `planned` as the size the queue is expected to reach and reserves room for at most
    // reserve_cap entries of it.
    void plan(std::uint64_t planned) {
        plan_ = static_cast<std::size_t>(std::min<std::uint64_t>(planned, max_slots));
        grow_to(std::min(plan_, reserve_cap));
    }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t capacity() const noexcept { return slots_.size(); }

    [[nodiscard]] const T& operator[](std::size_t i) const { return slots_[slot_of(i)]; }
    [[nodiscard]] T& operator[](std::size_t i) { return slots_[slot_of(i)]; }
    [[nodiscard]] const T& front() const { return (*this)[0]; }
    [[nodiscard]] T& front() { return (*this)[0]; }
    [[nodiscard]] const T& back() const { return (*this)[size_ - 1]; }
    [[nodiscard]] T& back() { return (*this)[size_ - 1]; }

    void push_back(T value) {
        if (size_ == slots_.size()) grow_to(next_capacity());
        slots_[(head_ + size_) % slots_.size()] = std::move(value);
        ++size_;
    }

    // Removes the front entry and releases what it owns (a block's bytes) at once.
    void pop_front() {
        if (size_ == 0) throw InternalFault("pop from an empty ring queue");
        slots_[head_] = T{};
        head_ = (head_ + 1) % slots_.size();
        --size_;
    }

  private:
    static constexpr std::size_t max_slots = std::numeric_limits<std::size_t>::max() / sizeof(T) / 2;

    std::size_t slot_of(std::size_t i) const {
        if (i >= size_) throw InternalFault("ring queue position out of range");
        return (head_ + i) % slots_.size();
    }

    // Doubles, but stops at the plan when the plan lies between the current and the doubled size.
    std::size_t next_capacity() const {
        const std::size_t current = slots_.size();
        if (current >= max_slots / 2) throw InternalFault("ring queue cannot grow further");
        const std::size_t doubled = std::max<std::size_t>(current * 2, 4);
        return plan_ > current && plan_ < doubled ? plan_ : doubled;
    }

    void grow_to(std::size_t wanted) {
        if (wanted <= slots_.size()) return;
        std::vector<T> bigger(wanted);
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t plan_ = 0;
};

}  // namespace corvantis::storage

// The block index of a ring: the smallest and largest record timestamp of every run of `span`
// consecutive sequences, oldest run first, so that time-window scans can skip whole runs without
// decoding them. A span of 0 switches the index off: it stays empty and never allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/ring/ring_queue.hpp"

namespace corvantis::storage {

// One run of sequences [first_seq, end_seq) and the signed bounds of their timestamps. The bounds are
// never narrowed by eviction, so they may still reflect records that are gone.
struct IndexBlock {
    std::uint64_t first_seq = 0;
    std::uint64_t end_seq = 0;
    std::int64_t min_ts = 0;
    std::int64_t max_ts = 0;

    friend bool operator==(const IndexBlock&, const IndexBlock&) = default;
};

class BlockIndex {
  public:
    // Plans room for floor(capacity / span) + 2 entries (capped; grows on demand).
    BlockIndex(std::uint64_t capacity, std::uint64_t span);

    // Adds sequence `seq` with timestamp `ts`; sequences arrive consecutively.
    void push(std::uint64_t seq, std::int64_t ts);
    // Drops the entries whose sequences all lie below `oldest`.
    void evict(std::uint64_t oldest);

    [[nodiscard]] std::uint64_t span() const noexcept { return span_; }
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
    // Entry i, oldest first; a position past the end raises InternalFault.
    [[nodiscard]] const IndexBlock& operator[](std::size_t i) const { return entries_[i]; }
    [[nodiscard]] std::size_t reserved() const noexcept { return entries_.capacity(); }

  private:
    RingQueue<IndexBlock> entries_;
    std::uint64_t span_;
};

}  // namespace corvantis::storage

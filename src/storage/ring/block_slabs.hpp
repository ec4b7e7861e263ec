// The bytes of a ring's sealed blocks, kept back to back in slabs instead of one heap allocation each.
// A client block is about 7.5 KB, which the allocator rounds up to its 8 KiB size class: 3.4 bytes a
// record, an eighth of what the records themselves take. A ring evicts its oldest block first, so the
// blocks leave in the order they came and a slab is freed whole once its last block has gone.
//
// Slabs grow with the ring: the first is 16 KiB, each next one as large as the bytes the ring holds (a
// power of two, at most 256 KiB), so a ring of a few blocks wastes little at its newest slab and a full
// ring loses about one part in a hundred to the slabs' unused tails and to its partly evicted oldest slab.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "storage/ring/ring_queue.hpp"

namespace corvantis::storage {

class BlockSlabs {
  public:
    static constexpr std::size_t first_slab_bytes = 16 * 1024;
    static constexpr std::size_t largest_slab_bytes = 256 * 1024;

    // Copies a block's bytes behind the newest block and gives where they now lie; valid until that
    // block is popped. A block larger than the largest slab gets a slab of its own size.
    std::span<const std::uint8_t> push(std::span<const std::uint8_t> bytes);

    // Releases the oldest block pushed, whose size is `bytes`; its slab goes with its last block.
    void pop_front(std::size_t bytes);

    // Bytes of the slabs held, and of the blocks in them (for tests and memory accounting).
    [[nodiscard]] std::size_t reserved_bytes() const noexcept { return reserved_; }
    [[nodiscard]] std::size_t held_bytes() const noexcept { return held_; }
    [[nodiscard]] std::size_t slab_count() const noexcept { return slabs_.size(); }

    // Every slab held now, shared: a copy of the ring's blocks (a dump) reads them in place on another
    // thread while the ring moves on. Bytes written once are never written again while shared: the ring
    // only writes behind its newest block, and a shared slab that empties is left to its sharers.
    [[nodiscard]] std::vector<std::shared_ptr<const std::uint8_t[]>> share() const;

  private:
    struct Slab {
        std::shared_ptr<std::uint8_t[]> data;
        std::size_t size = 0;
        std::size_t used = 0;
        std::size_t blocks = 0;  // blocks still in it
    };

    RingQueue<Slab> slabs_;  // oldest first; the back one takes new blocks
    std::size_t reserved_ = 0;
    std::size_t held_ = 0;
};

}  // namespace corvantis::storage

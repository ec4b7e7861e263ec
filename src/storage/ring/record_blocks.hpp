// A copy of the encoded blocks that hold a run of a ring's records: what a large read hands out
// instead of decoded records. It costs the ring's compressed size (about 29 bytes per client record
// instead of 184 decoded), is made in one pass of copying, and is read after the ring has moved on,
// on any thread, block by block through a RecordRangeIter.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "models/records.hpp"
#include "storage/codec/codec.hpp"

namespace corvantis::storage {

using models::Record;
using models::StatsRecord;

template <StatsRecord T>
class ColumnarBuffer;

template <StatsRecord T>
class RecordBlocks {
  public:
    RecordBlocks() = default;

    // The records of [from, to) that the ring holds: copies of the sealed blocks that hold them and an
    // encoded copy of the open block when it holds any.
    static RecordBlocks copy_of(const ColumnarBuffer<T>& ring, std::uint64_t from, std::uint64_t to);

    // The records held are the sequences [oldest_seq(), next_seq()).
    [[nodiscard]] std::uint64_t oldest_seq() const noexcept { return first_; }
    [[nodiscard]] std::uint64_t next_seq() const noexcept { return end_; }
    [[nodiscard]] std::uint64_t size() const noexcept { return end_ - first_; }
    [[nodiscard]] std::uint64_t block_records() const noexcept { return block_records_; }
    // Bytes of encoded blocks held.
    [[nodiscard]] std::size_t stored_bytes() const noexcept { return stored_bytes_; }

    // Keeps the oldest `count` records only (all of them when there are fewer).
    void truncate(std::uint64_t count) noexcept {
        if (count < size()) end_ = first_ + count;
    }

    // The held records with from <= sequence < to, ascending, appended to `out`.
    void decode_records_into(std::uint64_t from, std::uint64_t to, std::vector<Record<T>>& out) const;
    // Every held record, decoded at once (for small copies, diagnostics and tests).
    [[nodiscard]] std::vector<Record<T>> decode_all() const {
        std::vector<Record<T>> out;
        decode_records_into(first_, end_, out);
        return out;
    }

  private:
    struct Block {
        std::uint64_t first_seq = 0;
        ColumnarView encoded;  // into slabs_ or open_
    };

    // The sealed blocks are read in place: the ring's slabs that hold them are shared, not copied (the
    // ring never writes bytes it has written, and a slab it drops stays alive here). Only the open
    // block is encoded into a block of its own.
    std::vector<std::shared_ptr<const std::uint8_t[]>> slabs_;
    std::shared_ptr<const ColumnarBlock> open_;
    std::size_t stored_bytes_ = 0;
    std::vector<Block> blocks_;  // ascending, consecutive
    std::uint64_t block_records_ = 1;
    std::uint64_t first_ = 0;
    std::uint64_t end_ = 0;
};

extern template class RecordBlocks<models::ClientStats>;
extern template class RecordBlocks<models::ServerStats>;

}  // namespace corvantis::storage

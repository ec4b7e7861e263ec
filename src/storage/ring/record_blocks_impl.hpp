// The block copies' template definitions, included by the two instantiating .cpp files only.
#pragma once

#include <algorithm>

#include "storage/ring/columnar_impl.hpp"
#include "storage/ring/record_blocks.hpp"
#include "util/internal_fault.hpp"

namespace corvantis::storage {

template <StatsRecord T>
RecordBlocks<T> RecordBlocks<T>::copy_of(const ColumnarBuffer<T>& ring, std::uint64_t from, std::uint64_t to) {
    RecordBlocks out;
    out.block_records_ = ring.block_records();
    // Clamps the request to what the ring holds: a ring holding [100, 500) asked for [50, 200)
    // gives [100, 200).
    out.first_ = std::max(from, ring.oldest_seq());
    out.end_ = std::min(to, ring.next_seq());
    // An empty or inverted range yields an empty copy with both bounds at 0, sharing no slabs.
    if (out.first_ >= out.end_) {
        out.first_ = out.end_ = 0;
        return out;
    }
    const std::vector<BlockRef> refs = ring.blocks_in_range(out.first_, out.end_);
    // The shared slabs keep each sealed block's bytes alive after the ring drops them.
    out.slabs_ = ring.slabs().share();
    out.blocks_.reserve(refs.size());
    for (const BlockRef& ref : refs) {
        if (ref.is_open()) {
            out.open_ = std::make_shared<const ColumnarBlock>(ref.open().finish());
            out.blocks_.push_back(Block{ref.first_seq(), ColumnarView(*out.open_)});
        } else {
            out.blocks_.push_back(Block{ref.first_seq(), ref.sealed()});
        }
        // Counts whole blocks, so records outside [first_, end_) in the edge blocks add to
        // stored_bytes_.
        out.stored_bytes_ += out.blocks_.back().encoded.bytes.size();
    }
    return out;
}

template <StatsRecord T>
void RecordBlocks<T>::decode_records_into(std::uint64_t from, std::uint64_t to,
                                          std::vector<Record<T>>& out) const {
    const std::uint64_t lo = std::max(from, first_);
    const std::uint64_t hi = std::min(to, end_);
    if (lo >= hi || blocks_.empty()) return;
    // Blocks are aligned to multiples of block_records and consecutive, so the first one wanted is found
    // by division.
    const std::uint64_t front = blocks_.front().first_seq;
    // With front 1024, block_records 256 and lo 1300, i is (1300 - 1024) / 256 = 1. A lo below
    // front starts at block 0.
    std::size_t i = lo >= front ? static_cast<std::size_t>((lo - front) / block_records_) : 0;
    std::vector<std::uint64_t> column;
    out.reserve(out.size() + static_cast<std::size_t>(hi - lo));
    for (; i < blocks_.size() && blocks_[i].first_seq < hi; ++i) {
        const Block& b = blocks_[i];
        const std::uint64_t rows = b.encoded.records;
        // Row positions within the block: first_seq 1280, lo 1300 and hi 1400 give p0 20, p1 120.
        // p1 is capped at the block's row count.
        const std::uint64_t p0 = std::max(lo, b.first_seq) - b.first_seq;
        const std::uint64_t p1 = std::min(hi - b.first_seq, rows);
        if (p0 >= p1) continue;
        // `column` is scratch space reused across blocks.
        detail::append_block_records<T>(b.encoded, rows, b.first_seq, p0, p1, out, column);
    }
}

}  // namespace corvantis::storage

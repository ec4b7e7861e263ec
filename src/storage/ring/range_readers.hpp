// The readers through which the per-tag computations walk a ring without decoding it all at once:
//
//   RecordRangeIter   records of a sequence range, ascending, one decoded block at a time
//   WindowSeqIter     live sequences of the block-index entries whose time span overlaps a window,
//                     forward (oldest entry first) or backward (newest first, sequences descending)
//   BlockCursor       random access by sequence with one block kept, in two lazily decoded views:
//                     its timestamps alone, or its full records
//
// Each borrows its ring for the length of one actor command; the ring must not change meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "storage/ring/block_index.hpp"
#include "storage/ring/columnar.hpp"

namespace corvantis::storage {

template <StatsRecord T>
class RecordRangeIter {
  public:
    // Over the live records with start <= sequence < end; both bounds are clipped to the ring here.
    RecordRangeIter(const ColumnarBuffer<T>& ring, std::uint64_t start, std::uint64_t end);

    // The next record (a copy), or nothing at the end, and nothing ever after.
    std::optional<Record<T>> next();

  private:
    const ColumnarBuffer<T>* ring_;
    std::uint64_t start_;
    std::uint64_t end_;
    std::uint64_t block_records_;
    std::uint64_t next_block_start_;
    std::uint64_t blocks_left_;
    std::vector<Record<T>> current_;  // the current block's decoded records
    std::size_t position_ = 0;        // the first of them not yet handed out
};

template <StatsRecord T>
RecordRangeIter<T> iter_from_sequence(const ColumnarBuffer<T>& ring, std::uint64_t start, std::uint64_t end) {
    return RecordRangeIter<T>(ring, start, end);
}

// Over the newest `count` records (all of them when the ring holds fewer).
template <StatsRecord T>
RecordRangeIter<T> iter_newest(const ColumnarBuffer<T>& ring, std::uint64_t count) {
    const std::uint64_t next = ring.next_seq();
    return RecordRangeIter<T>(ring, count < next ? next - count : 0, next);
}

// Yields sequence numbers only; callers read what they need of each through a BlockCursor. An entry
// passes when [min_ts, max_ts] meets [from, to] (both inclusive), so it may hold records outside the
// window: callers with a bound set test each record's own timestamp. With the index off it yields
// nothing, so callers test index().span() first and walk the whole ring instead.
class WindowSeqIter {
  public:
    WindowSeqIter(const BlockIndex& index, std::uint64_t oldest_seq, std::uint64_t next_seq,
                  std::int64_t from, std::int64_t to, bool backward) noexcept;

    std::optional<std::uint64_t> next();

  private:
    bool take_entry();

    const BlockIndex* index_;
    std::uint64_t oldest_seq_;
    std::uint64_t next_seq_;
    std::int64_t from_;
    std::int64_t to_;
    bool backward_;
    std::size_t entries_left_;  // entries not yet taken, counted from the walk's far end
    std::uint64_t lo_ = 0;      // the current entry's remaining sequences [lo_, hi_)
    std::uint64_t hi_ = 0;
};

template <StatsRecord T>
WindowSeqIter index_window_iter(const ColumnarBuffer<T>& ring, std::int64_t from, std::int64_t to,
                                bool backward) {
    return WindowSeqIter(ring.index(), ring.oldest_seq(), ring.next_seq(), from, to, backward);
}

// A record found by BlockCursor::record_at, and its predecessor when that was decoded with it. Both
// point into the cursor and stay valid until its next call.
template <StatsRecord T>
struct RecordAt {
    const Record<T>* record = nullptr;
    const Record<T>* previous = nullptr;
};

template <StatsRecord T>
class BlockCursor {
  public:
    explicit BlockCursor(const ColumnarBuffer<T>& ring) noexcept;

    // The timestamp of a live sequence (callers take it from a WindowSeqIter); any other sequence
    // raises InternalFault.
    std::int64_t timestamp_at(std::uint64_t sequence);
    // Nothing for a sequence that is not live. The predecessor is given when sequence - 1 lies in the
    // same block and was decoded with it, i.e. not for the first record of a block nor for the oldest
    // live one; a caller that needs it then reads it with decode_record.
    std::optional<RecordAt<T>> record_at(std::uint64_t sequence);

  private:
    static constexpr std::uint64_t no_block = std::numeric_limits<std::uint64_t>::max();

    void choose_block(std::uint64_t sequence);
    std::uint64_t block_end() const noexcept;

    const ColumnarBuffer<T>* ring_;
    std::uint64_t block_records_;
    std::uint64_t block_start_ = no_block;
    std::uint64_t first_ = 0;
    std::vector<std::int64_t> timestamps_;
    bool timestamps_loaded_ = false;
    std::vector<Record<T>> records_;
    bool records_loaded_ = false;
};

extern template class RecordRangeIter<models::ClientStats>;
extern template class RecordRangeIter<models::ServerStats>;
extern template class BlockCursor<models::ClientStats>;
extern template class BlockCursor<models::ServerStats>;

}  // namespace corvantis::storage

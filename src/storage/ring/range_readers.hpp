// The readers through which every read of a ring goes, the plain reads and the computations alike,
// so that none decodes a whole ring at once:
//
//   RecordRangeIter   records of a sequence range, ascending, one decoded block at a time, record by
//                     record or a block's records at once; over a ring or over a copy of its blocks
//   WindowSeqIter     live sequences of the block-index entries whose time span overlaps a window,
//                     forward (oldest entry first) or backward (newest first, sequences descending)
//   BlockCursor       random access by sequence with one block kept: its columns decoded one by one on
//                     first use, its full records only when asked for, and the block before it kept
//                     beside it for predecessors
//
// Each borrows its ring for the length of one actor command; the ring must not change meanwhile.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "storage/codec/codec.hpp"
#include "storage/codec/field_columns.hpp"
#include "storage/ring/block_index.hpp"
#include "storage/ring/columnar.hpp"
#include "storage/ring/record_blocks.hpp"
#include "util/internal_fault.hpp"

namespace corvantis::storage {

// An inclusive window on the sender timestamp; an absent bound is the signed 64-bit extreme.
struct TimeWindow {
    std::int64_t from = std::numeric_limits<std::int64_t>::min();
    std::int64_t to = std::numeric_limits<std::int64_t>::max();

    static TimeWindow of(std::optional<std::int64_t> from, std::optional<std::int64_t> to) noexcept {
        TimeWindow w;
        if (from) w.from = *from;
        if (to) w.to = *to;
        return w;
    }
    // False when neither bound limits anything: every record's timestamp then lies inside.
    [[nodiscard]] bool bounded() const noexcept {
        return from != std::numeric_limits<std::int64_t>::min() ||
               to != std::numeric_limits<std::int64_t>::max();
    }
    [[nodiscard]] bool contains(std::int64_t ts) const noexcept { return ts >= from && ts <= to; }
    [[nodiscard]] bool meets(std::int64_t min_ts, std::int64_t max_ts) const noexcept {
        return max_ts >= from && min_ts <= to;
    }
};

// Walks the records of a range of `Source`: a ring, or a RecordBlocks copy of some of its blocks. Any
// source with oldest_seq(), next_seq(), block_records() and decode_records_into() will do.
template <StatsRecord T, class Source = ColumnarBuffer<T>>
class RecordRangeIter {
  public:
    // Over the held records with start <= sequence < end; both bounds are clipped to the source here.
    RecordRangeIter(const Source& source, std::uint64_t start, std::uint64_t end);

    // The next record (a copy), or nothing at the end, and nothing ever after.
    std::optional<Record<T>> next();

    // The records of the current block not handed out yet, or else those of the next block that holds
    // any; empty at the end. Valid until the next call; the walk moves past them.
    std::span<const Record<T>> next_block();

  private:
    bool fill();

    const Source* source_;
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
// nothing; window_sequences() then walks the whole ring instead.
class WindowSeqIter {
  public:
    WindowSeqIter(const BlockIndex& index, std::uint64_t oldest_seq, std::uint64_t next_seq,
                  std::int64_t from, std::int64_t to, bool backward) noexcept
        : index_(&index),
          oldest_seq_(oldest_seq),
          next_seq_(next_seq),
          from_(from),
          to_(to),
          backward_(backward),
          entries_left_(index.size()) {}

    // Every sequence of [lo, hi) in the walk's direction, as if one entry covered them all.
    static WindowSeqIter over_range(std::uint64_t lo, std::uint64_t hi, bool backward) noexcept {
        static const BlockIndex no_entries(0, 0);
        WindowSeqIter it(no_entries, lo, hi, 0, 0, backward);
        if (lo < hi) {
            it.lo_ = lo;
            it.hi_ = hi;
        }
        return it;
    }

    std::optional<std::uint64_t> next() {
        while (lo_ >= hi_) {
            if (!take_entry()) return std::nullopt;
        }
        return backward_ ? --hi_ : lo_++;
    }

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

// The walk of the time-window computations: the block-index entries that meet the window when the
// index is on, else every live sequence. Callers with a bounded window test each record's timestamp
// either way, so results are the same with the index on and off.
template <StatsRecord T>
WindowSeqIter window_sequences(const ColumnarBuffer<T>& ring, const TimeWindow& window, bool backward) {
    if (ring.index().span() == 0) return WindowSeqIter::over_range(ring.oldest_seq(), ring.next_seq(), backward);
    return index_window_iter(ring, window.from, window.to, backward);
}

// Starts loading what reading `wanted` columns of `block` backward from its last row down to `row`
// will touch (see prefetch_tails); nothing for a block whose end is not known, which is decoded from
// its first row, front to back, as the processor foresees.
inline void prefetch_block_tails(const BlockRef& block, std::span<const std::size_t> wanted, std::uint64_t row) {
    if (!block.knows_end()) return;
    if (block.is_open()) {
        prefetch_tails(block.open(), wanted, row);
    } else {
        prefetch_tails(block.sealed(), wanted, row);
    }
}

// The same for every block that holds records of [lo, hi): a reader of the newest records asks for
// all of their blocks at once, before it decodes any.
template <StatsRecord T>
void prefetch_rows(const ColumnarBuffer<T>& ring, std::span<const std::size_t> wanted, std::uint64_t lo,
                   std::uint64_t hi) {
    for (std::uint64_t s = lo; s < hi;) {
        const std::optional<BlockRef> block = ring.block_of(s);
        if (!block) return;
        prefetch_block_tails(*block, wanted, s - block->first_seq());
        s = block->first_seq() + block->rows();
    }
}

// A record found by BlockCursor::record_at, and its predecessor when that was decoded with it. Both
// point into the cursor and stay valid until its next call.
template <StatsRecord T>
struct RecordAt {
    const Record<T>* record = nullptr;
    const Record<T>* previous = nullptr;
};

// Random access by live sequence with one block of the ring held. A scan over a whole ring is dominated
// by decoding, and most computations need only a few fields (a change scan reads the timestamp, the
// uptime and one counter), so each column of the held block is decoded when first asked for, and whole
// records only for the records a computation returns; decoding one column costs about a twentieth of
// decoding a client block's records. The block left last is kept beside the held one: the predecessor
// of a block's first record lies in the block before, which a forward walk has just left and a
// backward walk is about to enter, so neither decodes any column twice.
//
// The newest blocks (the open one, and the newest sealed one, whose last row the ring keeps) are read
// backward from their last row, and only down to the oldest row asked for so far: a read of the newest
// few records pays for those rows, not for the block's first rows. Older blocks are decoded whole, from
// their first row, as their format requires.
template <StatsRecord T>
class BlockCursor {
  public:
    static constexpr std::size_t columns = models::RecordTraits<T>::field_count;

    explicit BlockCursor(const ColumnarBuffer<T>& ring) noexcept
        : ring_(&ring), block_records_(ring.block_records()) {}

    // The timestamp of a live sequence (callers take it from a WindowSeqIter); any other sequence
    // raises InternalFault.
    std::int64_t timestamp_at(std::uint64_t sequence) {
        if (!live(sequence))
            throw InternalFault("timestamp asked for a sequence outside the live range");
        return std::bit_cast<std::int64_t>(value(timestamp_column, sequence));
    }

    // Nothing for a sequence that is not live. The predecessor is given when sequence - 1 lies in the
    // same block and is live, i.e. not for the first record of a block nor for the oldest live one; a
    // caller that needs it then reads it with value_before() or the ring's decode_record.
    std::optional<RecordAt<T>> record_at(std::uint64_t sequence) {
        if (!live(sequence)) return std::nullopt;
        choose_block(sequence);
        const std::uint64_t row = sequence - held_.first;
        if (row >= held_.rows) return std::nullopt;
        const std::uint64_t oldest = ring_->oldest_seq();
        const std::uint64_t live_row = held_.first > oldest ? 0 : oldest - held_.first;
        const bool with_previous = row > live_row;
        load_records(with_previous ? row - 1 : row);
        RecordAt<T> found;
        found.record = &records_[static_cast<std::size_t>(row - records_lowest_)];
        if (with_previous) found.previous = &records_[static_cast<std::size_t>(row - 1 - records_lowest_)];
        return found;
    }

    // The full record of live sequence `s`, valid until the cursor moves to another block; a sequence
    // that is not live raises InternalFault.
    const Record<T>& record(std::uint64_t s) {
        const auto found = record_at(s);
        if (!found) throw InternalFault("cursor asked for a record the ring does not hold");
        return *found->record;
    }

    // Column `column` of live sequence `s`.
    std::uint64_t value(std::size_t column, std::uint64_t s) {
        choose_block(s);
        const std::uint64_t row = s - held_.first;
        return rows_from(held_, column, row)[row];
    }

    // Column `column` of sequence s - 1, which the caller knows to be live.
    std::uint64_t value_before(std::size_t column, std::uint64_t s) {
        const std::uint64_t p = s - 1;
        if (held_.holds(p)) return rows_from(held_, column, p - held_.first)[p - held_.first];
        if (!side_.holds(p)) place(side_, p);
        return rows_from(side_, column, p - side_.first)[p - side_.first];
    }

    // Positions the cursor on the block of live sequence `s` and gives the row of `s` in that block,
    // for callers that read many columns of one record through column() instead of value().
    std::uint64_t seek(std::uint64_t s) {
        choose_block(s);
        return s - held_.first;
    }
    // The first sequence of the block held; changes exactly when the held columns are replaced.
    [[nodiscard]] std::uint64_t block_start() const noexcept { return held_.start; }
    // Starts loading what reading `wanted` columns of the held block from row `row` on will touch (see
    // prefetch_tails), for a caller about to read several columns of a block that may not be cached.
    // Blocks decoded from their first row are read front to back, which the processor foresees.
    void prefetch(std::span<const std::size_t> wanted, std::uint64_t row) const {
        if (held_.start != no_block) prefetch_block_tails(held_.block, wanted, row);
    }
    // The sequence after the held block's last row.
    [[nodiscard]] std::uint64_t block_end() const noexcept { return held_.first + held_.rows; }
    // One column of the block held (seek() first), indexed by row, with every row from `row` on
    // decoded; valid until the cursor moves or a lower row of that column is asked for.
    const std::uint64_t* column(std::size_t column, std::uint64_t row = 0) { return rows_from(held_, column, row); }

  private:
    static constexpr std::uint64_t no_block = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::uint64_t none_decoded = std::numeric_limits<std::uint64_t>::max();
    // A backward walk that must go lower goes at least this many rows further, so that a walk towards
    // older rows extends a column a few times per block rather than once per row.
    static constexpr std::uint64_t backward_stride = 32;

    // One block of the ring with its lazily decoded columns.
    struct HeldBlock {
        std::uint64_t start = no_block;
        std::uint64_t first = 0;  // the block's first stored sequence (evicted rows included)
        std::uint64_t rows = 0;
        BlockRef block{0, ColumnarView{}};
        std::array<std::vector<std::uint64_t>, columns> values;  // indexed by row
        std::array<std::uint64_t, columns> lowest{};              // first decoded row, or none_decoded
        std::array<BackwardWalk, columns> walks{};                // where each backward walk stands

        [[nodiscard]] bool holds(std::uint64_t s) const noexcept {
            return start != no_block && s >= first && s - first < rows;
        }
    };

    [[nodiscard]] bool live(std::uint64_t s) const noexcept {
        return s >= ring_->oldest_seq() && s < ring_->next_seq();
    }

    void choose_block(std::uint64_t s) {
        if (held_.holds(s)) return;
        records_lowest_ = none_decoded;
        std::swap(held_, side_);  // the block left stays as the neighbour
        if (!held_.holds(s)) place(held_, s);
    }

    // Points `b` at the block of sequence `s`, dropping its decoded columns (their storage is kept).
    void place(HeldBlock& b, std::uint64_t s) {
        const std::optional<BlockRef> found = ring_->block_of(s);
        if (!found) throw InternalFault("cursor asked for a sequence the ring does not store");
        b.block = *found;
        b.start = s - s % block_records_;
        b.first = b.block.first_seq();
        b.rows = b.block.rows();
        b.lowest.fill(none_decoded);
    }

    // Column `column` of block `b` with at least the rows from `row` (below the block's rows) decoded.
    static const std::uint64_t* rows_from(HeldBlock& b, std::size_t column, std::uint64_t row) {
        std::uint64_t& lowest = b.lowest[column];
        std::vector<std::uint64_t>& out = b.values[column];
        if (lowest <= row) return out.data();
        if (row >= b.rows) throw InternalFault("cursor asked for a row the block does not hold");
        if (!b.block.knows_end()) {
            out.clear();
            if (b.block.is_open()) {
                decode_column_into(b.block.open(), column, out);
            } else {
                decode_column_into(b.block.sealed(), column, out);
            }
            if (out.size() != b.rows) throw InternalFault("decoded column does not match the block's rows");
            lowest = 0;
            return out.data();
        }
        BackwardWalk& walk = b.walks[column];
        std::uint64_t to = row;
        if (lowest == none_decoded) {
            if (out.size() < b.rows) out.resize(static_cast<std::size_t>(b.rows));
            walk = b.block.end_walk(column);
            out[static_cast<std::size_t>(walk.row)] = walk.value;
        } else {
            to = std::min(row, lowest > backward_stride ? lowest - backward_stride : 0);
        }
        if (b.block.is_open()) {
            decode_column_backward(b.block.open(), column, walk, to, out.data());
        } else {
            decode_column_backward(b.block.sealed(), column, walk, to, out.data());
        }
        lowest = to;
        return out.data();
    }

    // The held block's live records from row `row` on (at least), assembled from its columns into
    // records_ (whose first entry is row records_lowest_); rows assembled before are kept, so a walk
    // towards older rows assembles each row once.
    void load_records(std::uint64_t row) {
        if (records_lowest_ <= row) return;
        using Traits = models::RecordTraits<T>;
        std::uint64_t lo = row;
        std::uint64_t end = held_.rows;
        if (records_lowest_ == none_decoded) {
            records_.clear();
        } else {
            const std::uint64_t oldest = ring_->oldest_seq();
            const std::uint64_t live_row = held_.first > oldest ? 0 : oldest - held_.first;
            lo = std::max(std::min(row, records_lowest_ > backward_stride ? records_lowest_ - backward_stride : 0),
                          live_row);
            end = records_lowest_;
        }
        records_.insert(records_.begin(), static_cast<std::size_t>(end - lo), Record<T>{});
        for (std::uint64_t i = lo; i < end; ++i) records_[static_cast<std::size_t>(i - lo)].sequence = held_.first + i;
        for (std::size_t c = 0; c < columns; ++c) {
            const std::uint64_t* values = rows_from(held_, c, lo);
            for (std::uint64_t i = lo; i < end; ++i)
                Traits::set(records_[static_cast<std::size_t>(i - lo)].data, c, values[i]);
        }
        records_lowest_ = lo;
    }

    const ColumnarBuffer<T>* ring_;
    std::uint64_t block_records_;
    HeldBlock held_;
    HeldBlock side_;
    std::vector<Record<T>> records_;               // rows records_lowest_ onwards of the held block
    std::uint64_t records_lowest_ = none_decoded;  // first assembled row
};

extern template class RecordRangeIter<models::ClientStats>;
extern template class RecordRangeIter<models::ServerStats>;
extern template class RecordRangeIter<models::ClientStats, RecordBlocks<models::ClientStats>>;
extern template class RecordRangeIter<models::ServerStats, RecordBlocks<models::ServerStats>>;

}  // namespace corvantis::storage

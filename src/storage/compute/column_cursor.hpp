// Readers shared by the per-tag computations: the time window of a query, the walk over the live
// sequences whose block-index entries meet the window, and a cursor that keeps one block of the ring
// decoded column by column.
//
// A scan over a whole ring is dominated by decoding, and most computations need only a few fields (a
// change scan reads the timestamp, the uptime and one counter), so the cursor decodes a column of a
// block only when a computation first asks for it, and whole records only for the records a
// computation returns. Decoding one column costs about a twentieth of decoding a client block's rows.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "models/records.hpp"
#include "storage/codec/codec.hpp"
#include "storage/ring/columnar.hpp"
#include "storage/compute/field_columns.hpp"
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

// Calls visit(sequence) for every live sequence of every block-index entry whose time span meets the
// window: entries oldest first and each entry ascending, or newest first and descending when
// `backward`. With the index off, the whole ring is one range. Stops when visit returns false.
// Callers with a bounded window still test each record's own timestamp: an entry's span only says
// that some of its records may lie inside.
template <models::StatsRecord T, typename Visit>
void for_each_window_sequence(const ColumnarBuffer<T>& ring, const TimeWindow& window, bool backward,
                              Visit&& visit) {
    const std::uint64_t oldest = ring.oldest_seq();
    const std::uint64_t next = ring.next_seq();
    auto walk_range = [&](std::uint64_t lo, std::uint64_t hi) {
        if (backward) {
            for (std::uint64_t s = hi; s > lo; --s) {
                if (!visit(s - 1)) return false;
            }
        } else {
            for (std::uint64_t s = lo; s < hi; ++s) {
                if (!visit(s)) return false;
            }
        }
        return true;
    };
    const BlockIndex& index = ring.index();
    if (index.span() == 0) {
        walk_range(oldest, next);
        return;
    }
    const std::size_t entries = index.size();
    for (std::size_t k = 0; k < entries; ++k) {
        const IndexBlock& entry = index[backward ? entries - 1 - k : k];
        if (!window.meets(entry.min_ts, entry.max_ts)) continue;
        const std::uint64_t lo = entry.first_seq > oldest ? entry.first_seq : oldest;
        const std::uint64_t hi = entry.end_seq < next ? entry.end_seq : next;
        if (lo < hi && !walk_range(lo, hi)) return;
    }
}

// Random access by live sequence with one block of the ring held, each of its columns decoded on
// first use, its full records decoded only when asked for. A second, neighbouring block is kept
// beside it: the predecessor of a block's first record lies in the block before, which a forward walk
// has just left and a backward walk is about to enter, so neither decodes any column twice.
template <models::StatsRecord T>
class ColumnCursor {
  public:
    static constexpr std::size_t columns = models::RecordTraits<T>::field_count;

    explicit ColumnCursor(const ColumnarBuffer<T>& ring)
        : ring_(ring), block_records_(ring.block_records()) {}

    // Column `column` of live sequence `s`.
    std::uint64_t value(std::size_t column, std::uint64_t s) {
        choose_block(s);
        return column_of(held_, column)[s - held_.first];
    }

    std::int64_t timestamp(std::uint64_t s) {
        return std::bit_cast<std::int64_t>(value(timestamp_column, s));
    }

    // Positions the cursor on the block of live sequence `s` and gives the row of `s` in that block,
    // for callers that read many columns of one record through column() instead of value().
    std::uint64_t seek(std::uint64_t s) {
        choose_block(s);
        return s - held_.first;
    }
    // The first sequence of the block held; changes exactly when the held columns are replaced.
    [[nodiscard]] std::uint64_t block_start() const noexcept { return held_.start; }
    // Every row of one column of the block held (seek() first); valid until the cursor moves.
    const std::uint64_t* column(std::size_t column) { return column_of(held_, column).data(); }

    // Column `column` of sequence s - 1, which the caller knows to be live.
    std::uint64_t value_before(std::size_t column, std::uint64_t s) {
        const std::uint64_t p = s - 1;
        if (held_.holds(p)) return column_of(held_, column)[p - held_.first];
        if (!side_.holds(p)) place(side_, p);
        return column_of(side_, column)[p - side_.first];
    }

    // The full record of live sequence `s`, valid until the cursor moves to another block.
    const models::Record<T>& record(std::uint64_t s) {
        choose_block(s);
        if (!records_loaded_) {
            records_.clear();
            ring_.decode_records_into(held_.start, held_.first + held_.rows, records_);
            records_loaded_ = true;
        }
        const std::uint64_t first = records_.empty() ? 0 : records_.front().sequence;
        if (records_.empty() || s < first || s - first >= records_.size())
            throw InternalFault("cursor asked for a record the ring does not hold");
        return records_[s - first];
    }

  private:
    static constexpr std::uint64_t no_block = std::numeric_limits<std::uint64_t>::max();

    // One block of the ring with its lazily decoded columns.
    struct HeldBlock {
        std::uint64_t start = no_block;
        std::uint64_t first = 0;
        std::uint64_t rows = 0;
        BlockRef block{0, empty_block()};
        std::array<std::vector<std::uint64_t>, columns> values;
        std::array<bool, columns> loaded{};

        [[nodiscard]] bool holds(std::uint64_t s) const noexcept {
            return start != no_block && s >= first && s - first < rows;
        }
    };

    void choose_block(std::uint64_t s) {
        if (held_.holds(s)) return;
        records_loaded_ = false;
        std::swap(held_, side_);  // the block left stays as the neighbour
        if (!held_.holds(s)) place(held_, s);
    }

    // Points `b` at the block of sequence `s`, dropping its decoded columns (their storage is kept).
    void place(HeldBlock& b, std::uint64_t s) {
        const auto blocks = ring_.blocks_in_range(s, s + 1);
        if (blocks.empty()) throw InternalFault("cursor asked for a sequence the ring does not store");
        b.block = blocks.front();
        b.start = s - s % block_records_;
        b.first = b.block.first_seq();
        b.rows = b.block.rows();
        b.loaded = {};
    }

    static const std::vector<std::uint64_t>& column_of(HeldBlock& b, std::size_t column) {
        if (!b.loaded[column]) {
            std::vector<std::uint64_t>& out = b.values[column];
            out.clear();
            if (b.block.is_open()) {
                decode_column_into(b.block.open(), column, out);
            } else {
                decode_column_into(b.block.sealed(), column, out);
            }
            if (out.size() != b.rows) throw InternalFault("decoded column does not match the block's rows");
            b.loaded[column] = true;
        }
        return b.values[column];
    }

    static const ColumnarBlock& empty_block() {
        static const ColumnarBlock block{};
        return block;
    }

    const ColumnarBuffer<T>& ring_;
    std::uint64_t block_records_;
    HeldBlock held_;
    HeldBlock side_;
    std::vector<models::Record<T>> records_;
    bool records_loaded_ = false;
};

}  // namespace corvantis::storage

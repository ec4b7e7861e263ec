// The ring's template definitions. Included only by the two .cpp files that instantiate the ring for
// the client and the server record type; everyone else includes columnar.hpp.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "storage/codec/codec_rows.hpp"
#include "storage/ring/columnar.hpp"
#include "storage/codec/record_rows.hpp"
#include "util/internal_fault.hpp"

namespace corvantis::storage {

namespace detail {

// Runs in the constructor's initializer list before open_ is built from the same count, since
// block_records_ is declared before open_.
inline std::uint64_t checked_block_records(std::uint64_t block_records) {
    if (block_records == 0) throw InternalFault("block_records must be at least 1");
    return block_records;
}

// Rows [p0, p1) of one block (p0 < p1 <= the block's rows) become records with the sequences
// first_seq + p0 onwards, appended to `out`. Each column is decoded once into `column`, a buffer reused
// across columns.
template <StatsRecord T, typename Source>
void append_block_records(const Source& source, std::uint64_t rows, std::uint64_t first_seq, std::uint64_t p0,
                          std::uint64_t p1, std::vector<Record<T>>& out, std::vector<std::uint64_t>& column) {
    using Traits = models::RecordTraits<T>;
    if (p0 >= p1 || p1 > rows) throw InternalFault("block rows out of range");
    const std::size_t base = out.size();
    const std::size_t count = static_cast<std::size_t>(p1 - p0);
    // Records are sized first and filled column by column: the sequences go in here, then each
    // decoded column writes its field into every new record.
    out.resize(base + count);
    for (std::size_t j = 0; j < count; ++j) out[base + j].sequence = first_seq + p0 + j;
    for (std::size_t c = 0; c < Traits::field_count; ++c) {
        column.clear();
        // The whole column is decoded even when only rows p0 to p1 are wanted; only that slice is
        // copied out.
        decode_column_into(source, c, column);
        // A length other than the block's rows would make column[p0 + j] read the wrong row or
        // past the end.
        if (column.size() != rows) throw InternalFault("decoded column does not match the block's rows");
        for (std::size_t j = 0; j < count; ++j) Traits::set(out[base + j].data, c, column[p0 + j]);
    }
}

template <typename Source>
void append_block_timestamps(const Source& source, std::uint64_t rows, std::uint64_t p0, std::uint64_t p1,
                             std::vector<std::int64_t>& out, std::vector<std::uint64_t>& column) {
    if (p0 >= p1 || p1 > rows) throw InternalFault("block rows out of range");
    column.clear();
    // Column 0 holds the timestamp, stored unsigned and cast back to signed below.
    decode_column_into(source, 0, column);
    if (column.size() != rows) throw InternalFault("decoded column does not match the block's rows");
    for (std::uint64_t j = p0; j < p1; ++j) out.push_back(static_cast<std::int64_t>(column[j]));
}

}  // namespace detail

// clock_ is declared before last_append_, so it is set when last_append_ reads it; silence()
// therefore counts from construction until the first append.
template <StatsRecord T>
ColumnarBuffer<T>::ColumnarBuffer(std::uint64_t capacity, std::uint64_t index_block_records,
                                  std::uint64_t bucket_records, std::uint64_t block_records, RingClock clock)
    : capacity_(capacity),
      block_records_(detail::checked_block_records(block_records)),
      bucket_records_(bucket_records),
      open_(columns, block_records),
      index_(capacity, index_block_records),
      clock_(clock),
      last_append_(clock_()) {
    sealed_.plan(planned_entries(capacity, block_records_, 2));
}

template <StatsRecord T>
Record<T> ColumnarBuffer<T>::append_record(const T& data) {
    const std::uint64_t seq = next_seq_;
    // The start of the record's block: with B = 64, sequence 130 belongs to the block starting at
    // 128.
    const std::uint64_t block_start = seq - seq % block_records_;
    // Sequences are consecutive and a block is sealed as soon as it is full, so the open block always
    // belongs to the new record's block; check before anything changes.
    if (!open_.empty() && open_first_seq_ != block_start)
        throw InternalFault(
            fmt::format("open block starts at {}, sequence {} belongs to another", open_first_seq_, seq));

    // Eviction runs before the indexes hear of the new record, as BucketIndex::on_append expects;
    // len_ stays at capacity once full.
    if (len_ == capacity_) {
        evict_oldest();
    } else {
        ++len_;
    }
    index_.push(seq, data.timestamp);
    // last_ still holds the previous record here, even when eviction just removed it from the
    // ring, so the bucket index can form the interval.
    if (buckets_) buckets_->on_append(seq, data, last_ ? &last_->data : nullptr);

    // A fresh open block takes the block start; the check above guarantees an open block already
    // has it.
    if (open_.empty()) open_first_seq_ = block_start;
    encode_row<RecordRows<T>>(open_, data);
    // Sealing as soon as the block is full keeps every sealed block at exactly block_records rows,
    // which sealed_ref and decode_record use to compute block positions.
    if (open_.rows() >= block_records_) seal_open_block();

    last_.emplace(Record<T>{seq, data});
    ++next_seq_;
    last_append_ = clock_();
    return *last_;
}

template <StatsRecord T>
void ColumnarBuffer<T>::evict_oldest() {
    // Only sealed blocks are released here.
    ++oldest_seq_;
    // A sealed block goes only when all its rows are older than oldest_seq_: with B = 64 and the
    // oldest block at 0, it is released when oldest_seq_ reaches 64.
    while (!sealed_.empty() && sealed_first_seq_ + sealed_.front().records <= oldest_seq_) {
        sealed_first_seq_ += sealed_.front().records;
        // Blocks leave the slabs in the order they were pushed, which BlockSlabs::pop_front relies
        // on.
        slabs_.pop_front(sealed_.front().bytes.size());
        sealed_.pop_front();
    }
    index_.evict(oldest_seq_);
    if (buckets_) buckets_->on_evict(oldest_seq_);
}

template <StatsRecord T>
void ColumnarBuffer<T>::seal_open_block() {
    // The first block sealed into an empty queue sets where sealed sequences start; later ones
    // follow on consecutively.
    if (sealed_.empty()) sealed_first_seq_ = open_first_seq_;
    const ColumnarBlock finished = open_.finish();
    // slabs_.push copies the finished bytes into a slab; the stored span points there.
    sealed_.push_back(StoredBlock{slabs_.push(finished.bytes), finished.records});
    // Read before reset(), while the encoder still holds the block just finished.
    const auto last = open_.last_row();
    newest_sealed_last_row_.assign(last.begin(), last.end());  // the same size every time: no allocation
    newest_sealed_last_delta_ = open_.last_delta();
    open_.reset();  // keeps the streams' storage for the next block
}

// The j-th stored sealed block; the newest one carries its last row.
template <StatsRecord T>
BlockRef ColumnarBuffer<T>::sealed_ref(std::uint64_t j) const {
    // Valid because every sealed block has exactly block_records rows; block j starts j *
    // block_records after the oldest stored one.
    const std::uint64_t first = sealed_first_seq_ + j * block_records_;
    const ColumnarView block = sealed_block(static_cast<std::size_t>(j));
    // Only the newest sealed block has its last row kept; older ones must be walked from their
    // first row.
    if (j + 1 == sealed_.size() && block.records > 0)
        return BlockRef(first, block, newest_sealed_last_row_, newest_sealed_last_delta_);
    return BlockRef(first, block);
}

// Calls visit(BlockRef) for every stored block that holds a sequence of [from, to), ascending; from < to.
template <StatsRecord T>
template <typename Visit>
void ColumnarBuffer<T>::visit_blocks(std::uint64_t from, std::uint64_t to, Visit&& visit) const {
    const std::uint64_t b = block_records_;
    const std::uint64_t sealed_first_block = sealed_first_seq_ / b;
    const std::uint64_t last_block = (to - 1) / b;
    // From 100 to 200 with B = 64 this visits block numbers 1 to 3; numbers with no stored block,
    // evicted or not yet written, are skipped.
    for (std::uint64_t k = from / b; k <= last_block; ++k) {
        if (!open_.empty() && k == open_first_seq_ / b) {
            visit(BlockRef(open_first_seq_, open_));
        } else if (!sealed_.empty() && k >= sealed_first_block && k - sealed_first_block < sealed_.size()) {
            visit(sealed_ref(k - sealed_first_block));
        }
    }
}

template <StatsRecord T>
std::vector<BlockRef> ColumnarBuffer<T>::blocks_in_range(std::uint64_t from, std::uint64_t to) const {
    std::vector<BlockRef> blocks;
    // Nothing below the first stored block or from next_seq on is stored, so clamping to that range
    // gives the same blocks and bounds the walk whatever the caller asks.
    const std::uint64_t stored_first =
        !sealed_.empty() ? sealed_first_seq_ : (!open_.empty() ? open_first_seq_ : next_seq_);
    from = std::max(from, stored_first);
    to = std::min(to, next_seq_);
    // An empty ring or a range wholly outside the stored blocks returns no blocks, and
    // visit_blocks never sees from >= to.
    if (from >= to) return blocks;
    visit_blocks(from, to, [&](const BlockRef& block) { blocks.push_back(block); });
    return blocks;
}

template <StatsRecord T>
std::optional<BlockRef> ColumnarBuffer<T>::block_of(std::uint64_t sequence) const {
    if (sequence >= next_seq_) return std::nullopt;
    // The open block holds the newest sequences, so any sequence below next_seq_ at or above its
    // start is in it.
    if (!open_.empty() && sequence >= open_first_seq_) return BlockRef(open_first_seq_, open_);
    if (sealed_.empty() || sequence < sealed_first_seq_) return std::nullopt;
    const std::uint64_t j = (sequence - sealed_first_seq_) / block_records_;  // blocks are consecutive
    if (j >= sealed_.size()) return std::nullopt;
    return sealed_ref(j);
}

template <StatsRecord T>
void ColumnarBuffer<T>::decode_records_into(std::uint64_t from, std::uint64_t to,
                                            std::vector<Record<T>>& out) const {
    // Clamped to the held range, unlike blocks_in_range, so evicted rows still stored in the
    // oldest block are never returned.
    const std::uint64_t lo = std::max(from, oldest_seq_);
    const std::uint64_t hi = std::min(to, next_seq_);
    if (lo >= hi) return;
    out.reserve(out.size() + static_cast<std::size_t>(hi - lo));
    std::vector<std::uint64_t> column;
    constexpr std::uint64_t column_reserve_cap = 4096;  // larger blocks grow the buffer on demand
    // One column buffer serves every column of every block visited; it holds a whole block's
    // column at a time.
    column.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(block_records_, column_reserve_cap)));
    visit_blocks(lo, hi, [&](const BlockRef& block) {
        const std::uint64_t first = block.first_seq();
        const std::uint64_t rows = block.rows();
        // Row positions within the block: a block starting at 128 with 64 rows, read for 150 to
        // 170, gives rows 22 to 42.
        const std::uint64_t p0 = std::max(lo, first) - first;
        const std::uint64_t p1 = std::min(hi - first, rows);
        if (p0 >= p1) return;
        if (block.is_open()) {
            detail::append_block_records<T>(block.open(), rows, first, p0, p1, out, column);
        } else {
            detail::append_block_records<T>(block.sealed(), rows, first, p0, p1, out, column);
        }
    });
}

template <StatsRecord T>
std::vector<Record<T>> ColumnarBuffer<T>::decode_records(std::uint64_t from, std::uint64_t to) const {
    std::vector<Record<T>> out;
    decode_records_into(from, to, out);
    return out;
}

template <StatsRecord T>
void ColumnarBuffer<T>::read_timestamps_into(std::uint64_t from, std::uint64_t to,
                                             std::vector<std::int64_t>& out) const {
    // Same clamping and row slicing as decode_records_into, but only column 0 is decoded per
    // block.
    const std::uint64_t lo = std::max(from, oldest_seq_);
    const std::uint64_t hi = std::min(to, next_seq_);
    if (lo >= hi) return;
    out.reserve(out.size() + static_cast<std::size_t>(hi - lo));
    std::vector<std::uint64_t> column;
    visit_blocks(lo, hi, [&](const BlockRef& block) {
        const std::uint64_t first = block.first_seq();
        const std::uint64_t rows = block.rows();
        const std::uint64_t p0 = std::max(lo, first) - first;
        const std::uint64_t p1 = std::min(hi - first, rows);
        if (p0 >= p1) return;
        if (block.is_open()) {
            detail::append_block_timestamps(block.open(), rows, p0, p1, out, column);
        } else {
            detail::append_block_timestamps(block.sealed(), rows, p0, p1, out, column);
        }
    });
}

template <StatsRecord T>
std::vector<std::int64_t> ColumnarBuffer<T>::read_timestamps(std::uint64_t from, std::uint64_t to) const {
    std::vector<std::int64_t> out;
    read_timestamps_into(from, to, out);
    return out;
}

template <StatsRecord T>
std::optional<Record<T>> ColumnarBuffer<T>::decode_record(std::uint64_t sequence) const {
    if (sequence < oldest_seq_ || sequence >= next_seq_) return std::nullopt;
    std::optional<T> data;
    if (!open_.empty() && sequence >= open_first_seq_) {
        data = decode_row<RecordRows<T>>(open_, sequence - open_first_seq_);
    } else {
        const std::uint64_t b = block_records_;
        const std::uint64_t sealed_first_block = sealed_first_seq_ / b;
        if (sealed_.empty() || sequence / b < sealed_first_block) return std::nullopt;
        // With B = 64, sealed_first_seq_ 128 and sequence 300, j is 4 - 2 = 2 and the row is 300 -
        // 128 - 128 = 44.
        const std::uint64_t j = sequence / b - sealed_first_block;
        if (j >= sealed_.size()) return std::nullopt;
        data = decode_row<RecordRows<T>>(sealed_block(static_cast<std::size_t>(j)),
                                         sequence - sealed_first_seq_ - j * b);
    }
    if (!data) return std::nullopt;
    return Record<T>{sequence, *data};
}

template <StatsRecord T>
BufferMetadata ColumnarBuffer<T>::metadata() const {
    BufferMetadata m;
    m.capacity = capacity_;
    m.count = len_;
    // An empty ring reports only capacity and a zero count; sequences and timestamps keep
    // BufferMetadata's defaults.
    if (len_ == 0) return m;
    m.min_sequence = oldest_seq_;
    m.max_sequence = next_seq_ - 1;
    // One column walked to one row gives the same value as decoding the oldest block's timestamps.
    visit_blocks(oldest_seq_, oldest_seq_ + 1, [&](const BlockRef& block) {
        const std::uint64_t position = oldest_seq_ - block.first_seq();
        if (position >= block.rows()) return;
        const std::uint64_t v = block.is_open() ? column_value_at(block.open(), 0, position)
                                                : column_value_at(block.sealed(), 0, position);
        m.oldest_timestamp = static_cast<std::int64_t>(v);
    });
    // The newest timestamp comes from last_, with no block read.
    if (last_) m.newest_timestamp = last_->data.timestamp;
    return m;
}

}  // namespace corvantis::storage

// The readers' template definitions, included by the two instantiating .cpp files only.
#pragma once

#include <fmt/format.h>

#include <algorithm>

#include "storage/ring/range_readers.hpp"
#include "util/internal_fault.hpp"

namespace corvantis::storage {

// --- RecordRangeIter -----------------------------------------------------------------------------------

template <StatsRecord T>
RecordRangeIter<T>::RecordRangeIter(const ColumnarBuffer<T>& ring, std::uint64_t start, std::uint64_t end)
    : ring_(&ring),
      start_(std::max(start, ring.oldest_seq())),
      end_(std::min(end, ring.next_seq())),
      block_records_(ring.block_records()),
      next_block_start_(start_ - start_ % block_records_),
      blocks_left_(0) {
    if (end_ > next_block_start_) {
        const std::uint64_t span = end_ - next_block_start_;
        blocks_left_ = span / block_records_ + (span % block_records_ != 0 ? 1 : 0);
    }
}

template <StatsRecord T>
std::optional<Record<T>> RecordRangeIter<T>::next() {
    if (position_ < current_.size()) return current_[position_++];
    while (blocks_left_ > 0) {
        const std::uint64_t block_start = next_block_start_;
        next_block_start_ += block_records_;  // unused once blocks_left_ reaches 0, so wrapping is harmless
        --blocks_left_;
        // The block's end, without wrapping past the range's end.
        const std::uint64_t block_end =
            block_records_ > end_ - block_start ? end_ : std::min(end_, block_start + block_records_);
        current_.clear();
        position_ = 0;
        ring_->decode_records_into(std::max(block_start, start_), block_end, current_);
        if (!current_.empty()) return current_[position_++];
    }
    return std::nullopt;
}

// --- BlockCursor ---------------------------------------------------------------------------------------

template <StatsRecord T>
BlockCursor<T>::BlockCursor(const ColumnarBuffer<T>& ring) noexcept
    : ring_(&ring), block_records_(ring.block_records()) {}

template <StatsRecord T>
void BlockCursor<T>::choose_block(std::uint64_t sequence) {
    if (block_start_ != no_block && sequence >= block_start_ && sequence - block_start_ < block_records_)
        return;
    const std::uint64_t start = sequence - sequence % block_records_;
    if (start == block_start_) return;
    block_start_ = start;
    first_ = std::max(start, ring_->oldest_seq());
    timestamps_.clear();
    timestamps_loaded_ = false;
    records_.clear();
    records_loaded_ = false;
}

template <StatsRecord T>
std::uint64_t BlockCursor<T>::block_end() const noexcept {
    // block_start_ is at most the sequence asked for, which is below next_seq.
    const std::uint64_t next = ring_->next_seq();
    return block_records_ > next - block_start_ ? next : block_start_ + block_records_;
}

template <StatsRecord T>
std::int64_t BlockCursor<T>::timestamp_at(std::uint64_t sequence) {
    if (sequence < ring_->oldest_seq() || sequence >= ring_->next_seq())
        throw InternalFault(fmt::format("timestamp asked for sequence {} outside the live range", sequence));
    choose_block(sequence);
    if (!timestamps_loaded_) {
        ring_->read_timestamps_into(first_, block_end(), timestamps_);
        timestamps_loaded_ = true;
    }
    const std::uint64_t i = sequence - first_;
    if (sequence < first_ || i >= timestamps_.size())
        throw InternalFault(fmt::format("no decoded timestamp for live sequence {}", sequence));
    return timestamps_[static_cast<std::size_t>(i)];
}

template <StatsRecord T>
std::optional<RecordAt<T>> BlockCursor<T>::record_at(std::uint64_t sequence) {
    if (sequence < ring_->oldest_seq() || sequence >= ring_->next_seq()) return std::nullopt;
    choose_block(sequence);
    if (!records_loaded_) {
        ring_->decode_records_into(first_, block_end(), records_);
        records_loaded_ = true;
    }
    if (sequence < first_) return std::nullopt;
    const std::uint64_t i = sequence - first_;
    if (i >= records_.size()) return std::nullopt;
    RecordAt<T> found;
    found.record = &records_[static_cast<std::size_t>(i)];
    if (i > 0) found.previous = &records_[static_cast<std::size_t>(i - 1)];
    return found;
}

}  // namespace corvantis::storage

// The range iterator's template definitions, included by the two instantiating .cpp files only.
#pragma once

#include <algorithm>

#include "storage/ring/range_readers.hpp"

namespace corvantis::storage {

template <StatsRecord T, class Source>
RecordRangeIter<T, Source>::RecordRangeIter(const Source& source, std::uint64_t start, std::uint64_t end)
    : source_(&source),
      start_(std::max(start, source.oldest_seq())),
      end_(std::min(end, source.next_seq())),
      block_records_(source.block_records()),
      next_block_start_(start_ - start_ % block_records_),
      blocks_left_(0) {
    if (end_ > next_block_start_) {
        const std::uint64_t span = end_ - next_block_start_;
        blocks_left_ = span / block_records_ + (span % block_records_ != 0 ? 1 : 0);
    }
}

// Decodes the next block that holds records of the range into current_; false at the end.
template <StatsRecord T, class Source>
bool RecordRangeIter<T, Source>::fill() {
    while (blocks_left_ > 0) {
        const std::uint64_t block_start = next_block_start_;
        next_block_start_ += block_records_;  // unused once blocks_left_ reaches 0, so wrapping is harmless
        --blocks_left_;
        // The block's end, without wrapping past the range's end.
        const std::uint64_t block_end =
            block_records_ > end_ - block_start ? end_ : std::min(end_, block_start + block_records_);
        current_.clear();
        position_ = 0;
        source_->decode_records_into(std::max(block_start, start_), block_end, current_);
        if (!current_.empty()) return true;
    }
    current_.clear();
    position_ = 0;
    return false;
}

template <StatsRecord T, class Source>
std::optional<Record<T>> RecordRangeIter<T, Source>::next() {
    if (position_ >= current_.size() && !fill()) return std::nullopt;
    return current_[position_++];
}

template <StatsRecord T, class Source>
std::span<const Record<T>> RecordRangeIter<T, Source>::next_block() {
    if (position_ >= current_.size() && !fill()) return {};
    const std::span<const Record<T>> rest(current_.data() + position_, current_.size() - position_);
    position_ = current_.size();
    return rest;
}

}  // namespace corvantis::storage

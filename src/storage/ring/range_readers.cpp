// The window sequence iterator's step to the next index entry, which needs only the block index and
// the live range of a ring.
#include "storage/ring/range_readers.hpp"

#include <algorithm>

namespace corvantis::storage {

// Moves to the next entry whose time span overlaps the window and which still holds live sequences.
bool WindowSeqIter::take_entry() {
    while (entries_left_ > 0) {
        const std::size_t position = backward_ ? entries_left_ - 1 : index_->size() - entries_left_;
        --entries_left_;
        const IndexBlock& entry = (*index_)[position];
        if (entry.max_ts < from_ || entry.min_ts > to_) continue;
        lo_ = std::max(entry.first_seq, oldest_seq_);
        hi_ = std::min(entry.end_seq, next_seq_);
        if (lo_ < hi_) return true;
    }
    lo_ = hi_ = 0;
    return false;
}

}  // namespace corvantis::storage

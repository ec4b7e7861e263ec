// The block index of a ring: time bounds per run of sequences.
#include "storage/ring/block_index.hpp"

#include <algorithm>

namespace corvantis::storage {

BlockIndex::BlockIndex(std::uint64_t capacity, std::uint64_t span) : span_(span) {
    // Capacity 1000 and span 64 pass 960 here, for 15 + 2 planned entries.
    if (span_ != 0) entries_.plan(planned_entries(capacity - capacity % span_, span_, 2));
}

void BlockIndex::push(std::uint64_t seq, std::int64_t ts) {
    if (span_ == 0) return;
    if (!entries_.empty()) {
        IndexBlock& back = entries_.back();
        // Runs start at the first sequence pushed, not at multiples of span: with span 4, a run
        // from 8 takes 9 to 11 and 12 opens the next; a skipped sequence opens one too.
        if (back.end_seq == seq && seq - back.first_seq < span_) {
            back.end_seq = seq + 1;
            back.min_ts = std::min(back.min_ts, ts);
            back.max_ts = std::max(back.max_ts, ts);
            return;
        }
    }
    entries_.push_back(IndexBlock{seq, seq + 1, ts, ts});
}

void BlockIndex::evict(std::uint64_t oldest) {
    while (!entries_.empty() && entries_.front().end_seq <= oldest) entries_.pop_front();
}

}  // namespace corvantis::storage

// The bucket index's template definitions, included by the two instantiating .cpp files only.
#pragma once

#include <algorithm>

#include "storage/ring/bucket_index.hpp"

namespace corvantis::storage {

template <StatsRecord T>
BucketIndex<T>::BucketIndex(std::uint64_t bucket_records, std::uint64_t ring_capacity)
    : bucket_records_(bucket_records) {
    // Rounds the capacity down to whole buckets, as the block index does: 1000 and 64 pass 960.
    if (bucket_records_ != 0)
        buckets_.plan(planned_entries(ring_capacity - ring_capacity % bucket_records_, bucket_records_, 2));
}

// The newest bucket while the sequence continues it and it has room, else a new one.
template <StatsRecord T>
Bucket<T>& BucketIndex<T>::bucket_for(std::uint64_t sequence, std::int64_t timestamp) {
    if (!buckets_.empty()) {
        Bucket<T>& newest = buckets_.back();
        // A gap in sequences or a full bucket opens a new one, so buckets start where their first
        // record arrived rather than at multiples of bucket_records.
        if (newest.end_seq == sequence && sequence - newest.first_seq < bucket_records_) return newest;
    }
    Bucket<T> fresh;
    fresh.first_seq = fresh.end_seq = sequence;
    // Seeded with the first timestamp, so the min/max folding in on_append is not pulled toward 0.
    fresh.min_ts = fresh.max_ts = timestamp;
    buckets_.push_back(fresh);
    return buckets_.back();
}

template <StatsRecord T>
void BucketIndex<T>::on_append(std::uint64_t sequence, const T& data, const T* previous) {
    using Traits = models::RecordTraits<T>;
    if (bucket_records_ == 0) return;
    Bucket<T>& bucket = bucket_for(sequence, data.timestamp);
    bucket.end_seq = sequence + 1;
    ++bucket.count;
    bucket.min_ts = std::min(bucket.min_ts, data.timestamp);
    bucket.max_ts = std::max(bucket.max_ts, data.timestamp);
    if (previous != nullptr) {
        // The interval, or the restart, is credited to the bucket of the newer record, even when
        // previous sits in an older bucket.
        if (models::is_interval(*previous, data)) {
            bucket.totals = models::add_totals(bucket.totals, models::counter_deltas(data, *previous));
        } else {
            ++bucket.restarts;
        }
    }
    for (std::size_t i = 0; i < Traits::gauge_count; ++i)
        bucket.gauges[i] = std::max(bucket.gauges[i], data.*Traits::gauges[i]);
}

template <StatsRecord T>
void BucketIndex<T>::on_evict(std::uint64_t oldest) {
    while (!buckets_.empty() && buckets_.front().end_seq <= oldest) buckets_.pop_front();
    // With bucket_records 100 and a bucket [200, 300), oldest 250 keeps the bucket but marks it
    // partial.
    if (!buckets_.empty() && buckets_.front().first_seq < oldest) buckets_.front().partial = true;
}

}  // namespace corvantis::storage

// The time-bucket index of a ring, which the ring tells about every append and eviction: it folds the
// records into buckets of `bucket_records` consecutive sequences as they arrive, so that patterns over
// the whole retention can be found without reading records.
//
// A bucket keeps the counter totals of its intervals (a record and the one appended before it; restarts
// excluded), the maximum of each gauge, its record and restart counts and the bounds of its timestamps.
// Eviction never corrects a bucket: buckets whose records are all gone are dropped, and the front bucket
// that lost only some is marked partial (its figures then still describe every record it ever got).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "models/counters.hpp"
#include "models/records.hpp"
#include "storage/ring/ring_queue.hpp"

namespace corvantis::storage {

using models::StatsRecord;

template <StatsRecord T>
struct Bucket {
    static constexpr std::size_t gauge_count = models::RecordTraits<T>::gauge_count;

    std::uint64_t first_seq = 0;
    std::uint64_t end_seq = 0;  // exclusive
    std::int64_t min_ts = 0;
    std::int64_t max_ts = 0;
    std::uint64_t count = 0;     // records appended into the bucket
    std::uint64_t restarts = 0;  // restart intervals whose newer record is in the bucket
    models::CounterTotals<T> totals;
    // Gauge maxima in the order of RecordTraits<T>::gauge_names (client: rtt_min_ns, rtt_avg_ns,
    // rtt_max_ns, rtt_p50_ns, rtt_p90_ns, rtt_p95_ns, rtt_p99_ns; server: none).
    [[no_unique_address]] std::array<std::uint64_t, gauge_count> gauges{};
    bool partial = false;

    friend bool operator==(const Bucket&, const Bucket&) = default;
};

// The maximum of the gauge called `name` (byte for byte), or nothing when the record type has no such
// gauge.
template <StatsRecord T>
std::optional<std::uint64_t> bucket_gauge(const Bucket<T>& bucket, std::string_view name) noexcept {
    const auto& names = models::RecordTraits<T>::gauge_names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return bucket.gauges[i];
    }
    return std::nullopt;
}

template <StatsRecord T>
class BucketIndex {
  public:
    // Plans room for floor(ring_capacity / bucket_records) + 2 buckets (capped; grows on demand);
    // bucket_records 0 switches the index off.
    BucketIndex(std::uint64_t bucket_records, std::uint64_t ring_capacity);

    // Called by the ring for every append, after any eviction it caused; `previous` is the record
    // appended just before (null only on the ring's first append), even when it was just evicted.
    void on_append(std::uint64_t sequence, const T& data, const T* previous);
    // Called by the ring after every eviction, with the new oldest held sequence.
    void on_evict(std::uint64_t oldest);

    [[nodiscard]] std::uint64_t bucket_records() const noexcept { return bucket_records_; }
    // Oldest bucket at position 0; a position past the end raises InternalFault.
    [[nodiscard]] std::size_t size() const noexcept { return buckets_.size(); }
    [[nodiscard]] bool empty() const noexcept { return buckets_.empty(); }
    [[nodiscard]] const Bucket<T>& operator[](std::size_t i) const { return buckets_[i]; }
    [[nodiscard]] std::size_t reserved() const noexcept { return buckets_.capacity(); }

  private:
    Bucket<T>& bucket_for(std::uint64_t sequence, std::int64_t timestamp);

    RingQueue<Bucket<T>> buckets_;
    std::uint64_t bucket_records_;
};

extern template class BucketIndex<models::ClientStats>;
extern template class BucketIndex<models::ServerStats>;

}  // namespace corvantis::storage

// Bucket patterns over one tag's whole retention: every time bucket of the ring's bucket index is
// tested against one counter's summed delta or one gauge's maximum, and runs of consecutive matching
// buckets come back as spans, oldest first. Only the partially evicted front bucket is recomputed from
// the records still held, so that a span never claims traffic whose records are gone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "models/counters.hpp"
#include "models/records.hpp"
#include "storage/ring/columnar.hpp"
#include "storage/compute/vocabulary.hpp"

namespace corvantis::storage {

// A bucket's figures recomputed from the held records of [first_seq, end_seq): the non-restart
// intervals whose both records are held, and the gauge maxima of the held records (client gauges in
// the traits' order; none for server records).
template <models::StatsRecord T>
struct BucketFigures {
    models::CounterTotals<T> totals;
    std::array<std::uint64_t, models::RecordTraits<T>::gauge_count> gauges{};

    friend bool operator==(const BucketFigures&, const BucketFigures&) = default;
};

template <models::StatsRecord T>
BucketFigures<T> recompute_partial_bucket(const ColumnarBuffer<T>& ring, std::uint64_t first_seq,
                                          std::uint64_t end_seq);

// `kind` Counter tests the bucket's delta sum of counter `field` against `min_delta`; Gauge tests its
// maximum of gauge `field` against `min_value`. A ring without a bucket index finds nothing.
template <models::StatsRecord T>
std::vector<BucketSpan> find_bucket_patterns(const ColumnarBuffer<T>& ring, std::string_view field,
                                             MetricKind kind, std::uint64_t min_delta,
                                             std::uint64_t min_value, std::optional<std::int64_t> from,
                                             std::optional<std::int64_t> to);

#define CORVANTIS_BUCKETS_EXTERN(T)                                                                       \
    extern template BucketFigures<T> recompute_partial_bucket<T>(const ColumnarBuffer<T>&, std::uint64_t, \
                                                                 std::uint64_t);                          \
    extern template std::vector<BucketSpan> find_bucket_patterns<T>(                                      \
        const ColumnarBuffer<T>&, std::string_view, MetricKind, std::uint64_t, std::uint64_t,             \
        std::optional<std::int64_t>, std::optional<std::int64_t>);
CORVANTIS_BUCKETS_EXTERN(models::ClientStats)
CORVANTIS_BUCKETS_EXTERN(models::ServerStats)
#undef CORVANTIS_BUCKETS_EXTERN

}  // namespace corvantis::storage

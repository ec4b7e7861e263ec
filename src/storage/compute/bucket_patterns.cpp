// Bucket patterns; see bucket_patterns.hpp.
#include "storage/compute/bucket_patterns.hpp"

#include "storage/ring/bucket_index.hpp"
#include "storage/ring/range_readers.hpp"
#include "storage/codec/field_columns.hpp"

namespace corvantis::storage {

// Clamps [first_seq, end_seq) to the held range [oldest_seq, next_seq) and reads each held
// sequence through one BlockCursor. For example, bucket [100, 200) with oldest 150 walks 150 to
// 199. Sequence 150 adds no counter delta because 149 is gone, but its gauges still count.
template <models::StatsRecord T>
BucketFigures<T> recompute_partial_bucket(const ColumnarBuffer<T>& ring, std::uint64_t first_seq,
                                          std::uint64_t end_seq) {
    static constexpr auto counters = counter_columns<T>();
    static constexpr auto gauges = gauge_columns<T>();
    BucketFigures<T> out;
    const std::uint64_t oldest = ring.oldest_seq();
    const std::uint64_t lo = first_seq > oldest ? first_seq : oldest;
    // Both clamps together can leave lo >= hi, for a bucket wholly evicted or beyond the newest
    // record. The loop then runs zero times and every figure stays zero.
    const std::uint64_t hi = end_seq < ring.next_seq() ? end_seq : ring.next_seq();
    BlockCursor<T> cursor(ring);
    for (std::uint64_t s = lo; s < hi; ++s) {
        // The oldest held record's predecessor is gone: its interval adds nothing.
        if (s > oldest && cursor.value_before(uptime_column, s) < cursor.value(uptime_column, s)) {
            // An uptime that did not rise marks a restart interval, so its counters are not
            // summed.
            for (std::size_t i = 0; i < counters.size(); ++i)
                out.totals.values[i] +=
                    saturating_delta(cursor.value(counters[i], s), cursor.value_before(counters[i], s));
        }
        // Gauges are maxima over every held record, restart intervals included, starting from
        // zero.
        for (std::size_t g = 0; g < gauges.size(); ++g) {
            const std::uint64_t v = cursor.value(gauges[g], s);
            if (v > out.gauges[g]) out.gauges[g] = v;
        }
    }
    return out;
}

namespace {

// The run of matching buckets being built.
struct PendingSpan {
    // end_sequence is inclusive: it is the last sequence of the last joined bucket, one below that
    // bucket's end_seq.
    std::uint64_t start_sequence = 0;
    std::uint64_t end_sequence = 0;
    std::int64_t start_timestamp = 0;
    std::int64_t end_timestamp = 0;
    std::uint64_t buckets = 0;
    std::uint64_t sum = 0;
    std::uint64_t peak = 0;
};

// Turns the pending run, if any, into a span of `kind`: a Counter span carries the sum and peak, a
// Gauge span only the peak. Resetting afterwards lets the next match start a fresh run.
void flush_span(std::optional<PendingSpan>& pending, std::vector<BucketSpan>& out, MetricKind kind) {
    if (!pending) return;
    const PendingSpan& p = *pending;
    if (kind == MetricKind::Counter) {
        out.emplace_back(bucket_span::Counter{p.start_sequence, p.end_sequence, p.start_timestamp,
                                              p.end_timestamp, p.buckets, p.sum, p.peak});
    } else {
        out.emplace_back(bucket_span::Gauge{p.start_sequence, p.end_sequence, p.start_timestamp,
                                            p.end_timestamp, p.buckets, p.peak});
    }
    pending.reset();
}

// The position of `field` among the bucket's figures of `kind`, resolved once per search.
template <models::StatsRecord T>
std::optional<std::size_t> figure_position(std::string_view field, MetricKind kind) {
    using Traits = models::RecordTraits<T>;
    // Counter searches look only among counter names and Gauge searches only among gauge names. A
    // name listed under the other kind is therefore not found.
    const auto& names = kind == MetricKind::Counter ? std::span<const std::string_view>(Traits::counter_names)
                                                    : std::span<const std::string_view>(Traits::gauge_names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == field) return i;
    }
    return std::nullopt;
}

}  // namespace

// Walks the bucket index in stored order. A matching bucket starts or extends the pending run, and
// an excluded or low bucket flushes it. With threshold 10 and bucket values 12, 5, 15, 20, this
// yields one span of one bucket, then one of two buckets with sum 35 and peak 20.
template <models::StatsRecord T>
std::vector<BucketSpan> find_bucket_patterns(const ColumnarBuffer<T>& ring, std::string_view field,
                                             MetricKind kind, std::uint64_t min_delta,
                                             std::uint64_t min_value, std::optional<std::int64_t> from,
                                             std::optional<std::int64_t> to) {
    std::vector<BucketSpan> out;
    const BucketIndex<T>* index = ring.bucket_index();
    if (index == nullptr) return out;
    // A field the kind does not know makes every bucket a non-match.
    const std::optional<std::size_t> position = figure_position<T>(field, kind);
    if (!position) return out;
    // Only the threshold of the chosen kind is used; the other argument is ignored.
    const std::uint64_t threshold = kind == MetricKind::Counter ? min_delta : min_value;
    std::optional<PendingSpan> pending;
    for (std::size_t b = 0; b < index->size(); ++b) {
        const Bucket<T>& bucket = (*index)[b];
        // A bucket outside the window ends the run, so a span never bridges an excluded bucket.
        if ((from && *from > bucket.max_ts) || (to && *to < bucket.min_ts)) {
            flush_span(pending, out, kind);
            continue;
        }
        std::uint64_t v = 0;
        // A partial bucket's stored figures may count records already evicted, so its value comes
        // from the held records instead.
        if (bucket.partial) {
            const BucketFigures<T> figures = recompute_partial_bucket(ring, bucket.first_seq, bucket.end_seq);
            v = kind == MetricKind::Counter ? figures.totals.values[*position] : figures.gauges[*position];
        } else {
            v = kind == MetricKind::Counter ? bucket.totals.values[*position] : bucket.gauges[*position];
        }
        if (v < threshold) {
            flush_span(pending, out, kind);
            continue;
        }
        if (pending) {
            pending->end_sequence = bucket.end_seq - 1;
            pending->end_timestamp = bucket.max_ts;
            ++pending->buckets;
            pending->sum += v;  // wraps modulo 2^64
            if (v > pending->peak) pending->peak = v;
        } else {
            pending =
                PendingSpan{bucket.first_seq, bucket.end_seq - 1, bucket.min_ts, bucket.max_ts, 1, v, v};
        }
    }
    // Emits a run that reaches the last bucket, which no later miss would flush.
    flush_span(pending, out, kind);
    return out;
}

// Instantiates both functions for each record type, matching the extern declarations of the
// header.
#define CORVANTIS_BUCKETS_INSTANTIATE(T)                                                           \
    template BucketFigures<T> recompute_partial_bucket<T>(const ColumnarBuffer<T>&, std::uint64_t, \
                                                          std::uint64_t);                          \
    template std::vector<BucketSpan> find_bucket_patterns<T>(                                      \
        const ColumnarBuffer<T>&, std::string_view, MetricKind, std::uint64_t, std::uint64_t,      \
        std::optional<std::int64_t>, std::optional<std::int64_t>);
CORVANTIS_BUCKETS_INSTANTIATE(models::ClientStats)
CORVANTIS_BUCKETS_INSTANTIATE(models::ServerStats)
#undef CORVANTIS_BUCKETS_INSTANTIATE

}  // namespace corvantis::storage

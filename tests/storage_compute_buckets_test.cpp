// Bucket patterns: the partial-bucket recomputation against whole-record decoding, spans against a
// plain fold over the index's buckets, and the spelled-out span rules.
#include <gtest/gtest.h>

#include "storage/ring/bucket_index.hpp"
#include "storage/compute/bucket_patterns.hpp"
#include "storage_compute_fixtures.hpp"

namespace compute_test {
namespace {

// The literal recomputation: every held record of [first, end) decoded whole, with its predecessor.
template <typename T>
BucketFigures<T> ref_recompute(const ColumnarBuffer<T>& ring, u64 first, u64 end) {
    // Decodes each sequence from max(first, oldest held) up to end; sequences that fail to decode
    // are skipped, and gauges keep their default value until a larger one is read.
    BucketFigures<T> out;
    const auto& names = corvantis::models::RecordTraits<T>::gauge_names;
    for (u64 i = std::max(first, ring.oldest_seq()); i < end; ++i) {
        const auto r = ring.decode_record(i);
        if (!r) continue;
        // Sequence 0 has no predecessor, and an evicted predecessor fails to decode, so the first
        // held record of the ring never adds a delta.
        if (i > 0) {
            const auto p = ring.decode_record(i - 1);
            // Deltas count only when uptime strictly grows; equal or lower uptime is a restart and
            // adds nothing.
            if (p && r->data.uptime_ms > p->data.uptime_ms)
                out.totals = corvantis::models::add_totals(
                    out.totals, corvantis::models::counter_deltas(r->data, p->data));
        }
        for (std::size_t g = 0; g < names.size(); ++g) {
            const auto v = corvantis::models::gauge_value(r->data, names[g]);
            if (v && *v > out.gauges[g]) out.gauges[g] = *v;
        }
    }
    return out;
}

// Walks the index's buckets in order and joins consecutive matching buckets into one span; any
// skipped or failing bucket ends the pending span.
template <typename T>
std::vector<BucketSpan> ref_spans(const ColumnarBuffer<T>& ring, const std::string& field, MetricKind kind,
                                  u64 min_delta, u64 min_value, std::optional<i64> from,
                                  std::optional<i64> to) {
    std::vector<BucketSpan> out;
    const BucketIndex<T>* index = ring.bucket_index();
    // A ring without an installed index yields no spans.
    if (index == nullptr) return out;
    bucket_span::Counter pending{};  // gauge spans keep their peak in peak_delta
    bool has_pending = false;
    auto flush = [&] {
        if (!has_pending) return;
        if (kind == MetricKind::Counter) {
            out.push_back(pending);
        } else {
            out.push_back(bucket_span::Gauge{pending.start_sequence, pending.end_sequence,
                                             pending.start_timestamp, pending.end_timestamp, pending.buckets,
                                             pending.peak_delta});
        }
        has_pending = false;
    };
    for (std::size_t b = 0; b < index->size(); ++b) {
        const Bucket<T>& bucket = (*index)[b];
        // Both bounds are inclusive, so a window that touches a bucket at a single instant still
        // keeps it; a bucket outside the window breaks the span.
        if ((from && *from > bucket.max_ts) || (to && *to < bucket.min_ts)) {
            flush();
            continue;
        }
        BucketFigures<T> figures{bucket.totals, bucket.gauges};
        // A partial bucket's stored figures are replaced by a recomputation over what the ring
        // still holds, but its sequence and timestamp bounds stay as stored.
        if (bucket.partial) figures = ref_recompute(ring, bucket.first_seq, bucket.end_seq);
        std::optional<u64> v;
        if (kind == MetricKind::Counter) {
            v = corvantis::models::totals_value(figures.totals, field);
            // Counters use min_delta and gauges min_value; a value below the threshold counts as
            // no match.
            if (v && *v < min_delta) v.reset();
        } else {
            const auto& names = corvantis::models::RecordTraits<T>::gauge_names;
            for (std::size_t g = 0; g < names.size(); ++g)
                if (names[g] == field) v = figures.gauges[g];
            if (v && *v < min_value) v.reset();
        }
        if (!v) {
            flush();
            continue;
        }
        if (has_pending) {
            // end_seq is exclusive, so the span's end_sequence is the bucket's last sequence,
            // end_seq-1.
            pending.end_sequence = bucket.end_seq - 1;
            pending.end_timestamp = bucket.max_ts;
            ++pending.buckets;
            pending.sum_delta += *v;
            pending.peak_delta = std::max(pending.peak_delta, *v);
        } else {
            pending = bucket_span::Counter{
                bucket.first_seq, bucket.end_seq - 1, bucket.min_ts, bucket.max_ts, 1, *v, *v};
            has_pending = true;
        }
    }
    flush();
    return out;
}

template <typename T>
void check_buckets(const Shape& shape, const std::vector<std::pair<MetricKind, std::string>>& fields) {
    Fixture<T> f(shape);
    // Ranges of five sequences stepping by three, running past the newest append to cover evicted,
    // partial and empty ranges.
    for (u64 first = 0; first < shape.appends + 2; first += 3)
        EXPECT_EQ(recompute_partial_bucket(*f.ring, first, first + 5),
                  ref_recompute(*f.ring, first, first + 5))
            << describe(shape) << " first " << first;
    for (const auto& [kind, field] : fields) {
        for (const u64 threshold : {u64{0}, u64{4}, u64{12}, u64{300}}) {
            for (const auto& [from, to] : windows(f.held)) {
                // The one threshold is passed as both min_delta and min_value, since each kind
                // reads only its own.
                EXPECT_EQ(texts(find_bucket_patterns(*f.ring, field, kind, threshold, threshold, from, to)),
                          texts(ref_spans(*f.ring, field, kind, threshold, threshold, from, to)))
                    << describe(shape) << " field " << field << " threshold " << threshold;
            }
        }
    }
}

TEST(ComputeBuckets, MatchReferenceOnEveryShape) {
    for (const Shape& shape : shapes()) {
        check_buckets<ClientStats>(shape, {{MetricKind::Counter, "lost"},
                                           {MetricKind::Counter, "sent"},
                                           {MetricKind::Gauge, "rtt_p99_ns"},
                                           {MetricKind::Gauge, "sent"},
                                           {MetricKind::Counter, "rtt_p99_ns"}});
        check_buckets<ServerStats>(
            shape, {{MetricKind::Counter, "packets_sent"}, {MetricKind::Gauge, "packets_sent"}});
    }
}

// Uptime always grows here, so every adjacent pair is an interval.
ClientStats client(u64 i, u64 lost, u64 p99) {
    ClientStats c;
    c.timestamp = base_ns + static_cast<i64>(i) * second;
    c.uptime_ms = 1000 * (i + 1);
    c.lost = lost;
    c.rtt_p99_ns = p99;
    return c;
}

TEST(ComputeBuckets, PartialFrontBucketIsRecomputedButKeepsItsBounds) {
    // Buckets of 4: [0,4) [4,8) [8,10). The only loss of the first bucket is the interval 1 -> 2.
    std::vector<ClientStats> records;
    // Loss deltas per bucket: [0,4) has 0, 50, 0 for 50; [4,8) has 5, 5, 0, 0 for 10; [8,10) has
    // 10, 1 for 11. All meet 5, giving one span of three buckets summing 71 with peak 50.
    const u64 lost[] = {0, 0, 50, 50, 55, 60, 60, 60, 70, 71};
    for (u64 i = 0; i < 10; ++i) records.push_back(client(i, lost[i], 100 * i));
    {
        // Bucket [4,8) ends at 7s while [0,4) ends at 3s and [8,10) starts at 8s, so only the
        // middle bucket is in the window; its p99 values top out at 700.
        Fixture<ClientStats> whole({10, 4, 4, 4, 0}, records);
        EXPECT_EQ(texts(find_bucket_patterns(*whole.ring, "lost", MetricKind::Counter, 5, 0, std::nullopt,
                                             std::nullopt)),
                  texts(std::vector<BucketSpan>{
                      bucket_span::Counter{0, 9, base_ns, base_ns + 9 * second, 3, 50 + 10 + 11, 50}}));
        // The middle bucket alone lies inside a window that touches it at a single instant.
        EXPECT_EQ(texts(find_bucket_patterns(*whole.ring, "rtt_p99_ns", MetricKind::Gauge, 0, 700,
                                             base_ns + 7 * second, base_ns + 7 * second)),
                  texts(std::vector<BucketSpan>{
                      bucket_span::Gauge{4, 7, base_ns + 4 * second, base_ns + 7 * second, 1, 700}}));
    }
    // Holding 2..9: the first bucket's interval 1 -> 2 is gone, so it no longer matches...
    Fixture<ClientStats> evicted({8, 4, 4, 4, 0}, records);
    // Record 2's predecessor is evicted and record 3 adds 0, so the front bucket sums 0 and
    // misses; [4,8) with 10 and [8,10) with 11 remain.
    EXPECT_EQ(texts(find_bucket_patterns(*evicted.ring, "lost", MetricKind::Counter, 5, 0, std::nullopt,
                                         std::nullopt)),
              texts(std::vector<BucketSpan>{
                  bucket_span::Counter{4, 9, base_ns + 4 * second, base_ns + 9 * second, 2, 21, 11}}));
    // ...while a threshold it still meets starts the span at its stored first sequence and timestamp.
    EXPECT_EQ(
        texts(find_bucket_patterns(*evicted.ring, "rtt_p99_ns", MetricKind::Gauge, 0, 200, std::nullopt,
                                   std::nullopt)),
        texts(std::vector<BucketSpan>{bucket_span::Gauge{0, 9, base_ns, base_ns + 9 * second, 3, 900}}));
}

TEST(ComputeBuckets, NoIndexOrServerGaugeFindsNothing) {
    // No bucket index is installed on this ring, so the search has nothing to read.
    ColumnarBuffer<ClientStats> bare(10, 4, 4, 4);
    for (u64 i = 0; i < 6; ++i) bare.append_record(client(i, i * 10, 5));
    EXPECT_TRUE(
        find_bucket_patterns(bare, "lost", MetricKind::Counter, 0, 0, std::nullopt, std::nullopt).empty());
    // The test expects packets_sent asked for as a server gauge to match nothing.
    Fixture<ServerStats> server({10, 4, 4, 4, 8});
    EXPECT_TRUE(find_bucket_patterns(*server.ring, "packets_sent", MetricKind::Gauge, 0, 0, std::nullopt,
                                     std::nullopt)
                    .empty());
    // bucket_records of 0 leaves the index off, so even a counter search finds nothing.
    Fixture<ServerStats> off({10, 4, 0, 4, 8});
    EXPECT_TRUE(
        find_bucket_patterns(*off.ring, "packets_sent", MetricKind::Counter, 0, 0, std::nullopt, std::nullopt)
            .empty());
}

}  // namespace
}  // namespace compute_test

// The per-tag computations on full rings of generated probe data (691,200 records, the default
// buffer_length, with the default block, index and bucket sizes): window aggregates, change scans,
// episodes, bucket patterns and a series walk. The ring is filled a little beyond its capacity, so
// it has wrapped and its oldest time bucket is partial, as in steady operation. For comparison,
// BM_DecodeWholeRing decodes every record of the ring block by block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/records.hpp"
#include "probe_data.hpp"
#include "storage/ring/bucket_index.hpp"
#include "storage/compute/bucket_patterns.hpp"
#include "storage/ring/columnar.hpp"
#include "storage/compute/episodes.hpp"
#include "storage/compute/scans.hpp"
#include "storage/compute/series_walk.hpp"
#include "storage/compute/window_aggregate.hpp"

namespace {

using namespace corvantis::storage;
using corvantis::models::ClientStats;
using corvantis::models::ServerStats;

// Ring capacity in records, the default buffer_length named in the header.
constexpr std::uint64_t ring_records = 691'200;
// Records appended beyond capacity, so 692,200 are generated in all and the ring has wrapped.
constexpr std::uint64_t overfill = 1'000;

ClientStats to_client(const corvantis::bench::ProbeClientSample& s) {
    // Goes through the flat column row, so the record carries the same values that the codec
    // benchmarks encode.
    const auto row = corvantis::bench::client_row(s);
    return corvantis::models::from_columns<ClientStats>(row);
}
ServerStats to_server(const corvantis::bench::ProbeServerSample& s) {
    const auto row = corvantis::bench::server_row(s);
    return corvantis::models::from_columns<ServerStats>(row);
}

template <typename T>
std::unique_ptr<ColumnarBuffer<T>> make_ring() {
    // The same capacity and block, index and bucket sizes as the fleet benchmark's dispatcher
    // settings.
    auto ring = std::make_unique<ColumnarBuffer<T>>(ring_records, 1024, 1024, 256);
    // Installed while the ring is still empty, before any record is appended.
    ring->install_bucket_index();
    // Chosen at compile time, so only the generator that matches T is instantiated.
    if constexpr (std::is_same_v<T, ClientStats>) {
        for (const auto& s : corvantis::bench::generate_client_samples(ring_records + overfill))
            ring->append_record(to_client(s));
    } else {
        for (const auto& s : corvantis::bench::generate_server_samples(ring_records + overfill))
            ring->append_record(to_server(s));
    }
    return ring;
}

const ColumnarBuffer<ClientStats>& client_ring() {
    // Filled once, on first use, and shared by every client-ring benchmark. Each benchmark fetches
    // the ring before its loop, so the fill is never timed. The ring is held on the heap through
    // the unique_ptr.
    static const auto ring = make_ring<ClientStats>();
    return *ring;
}
const ColumnarBuffer<ServerStats>& server_ring() {
    static const auto ring = make_ring<ServerStats>();
    return *ring;
}

template <typename T>
std::optional<std::int64_t> oldest_ts(const ColumnarBuffer<T>& ring) {
    // Passed as the from and to bounds, so the window spans every record the ring holds.
    return ring.metadata().oldest_timestamp;
}
template <typename T>
std::optional<std::int64_t> newest_ts(const ColumnarBuffer<T>& ring) {
    return ring.metadata().newest_timestamp;
}

void items(benchmark::State& state, std::uint64_t per_iteration) {
    // Iterations times the records handled per call, e.g. ring.len() for the whole-ring
    // benchmarks.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}

void BM_DecodeWholeRing(benchmark::State& state) {
    const auto& ring = client_ring();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        // Steps in ranges of 256 records, the columnar block size; the last range may reach past
        // next_seq.
        for (std::uint64_t b = ring.oldest_seq(); b < ring.next_seq(); b += 256) {
            // Summing lost keeps every decoded record in use.
            for (const auto& r : ring.decode_records(b, b + 256)) sum += r.data.lost;
        }
        benchmark::DoNotOptimize(sum);
    }
    items(state, ring.len());
}
BENCHMARK(BM_DecodeWholeRing)->Unit(benchmark::kMillisecond);

void BM_WindowAggregateNewest60(benchmark::State& state) {
    const auto& ring = client_ring();
    const std::optional<std::string> gauge = "rtt_p99_ns";
    for (auto _ : state)
        benchmark::DoNotOptimize(window_aggregate(ring, 60, std::nullopt, std::nullopt, gauge));
}
BENCHMARK(BM_WindowAggregateNewest60)->Unit(benchmark::kMicrosecond);

// The overview's per-tag work as a fleet of 1,000 tags sees it: the newest 60 of 3,600 records of
// each of 1,000 rings, one ring after another, so that each ring's newest rows are no longer in the
// cache when its turn comes. Time per ring.
void BM_WindowAggregateNewest60Cold(benchmark::State& state) {
    constexpr std::size_t kRings = 1'000;
    // The 1,000 rings are built once and each gets the same 3,600 records, so the rings differ
    // only in their cache state.
    static const auto rings = [] {
        const auto samples = corvantis::bench::generate_client_samples(3'600);
        std::vector<std::unique_ptr<ColumnarBuffer<ClientStats>>> all;
        for (std::size_t i = 0; i < kRings; ++i) {
            // Full capacity per ring even though only 3,600 records are appended.
            all.push_back(std::make_unique<ColumnarBuffer<ClientStats>>(ring_records, 1024, 1024, 256));
            all.back()->install_bucket_index();
            for (const auto& s : samples) all.back()->append_record(to_client(s));
        }
        return all;
    }();
    const std::optional<std::string> gauge = "rtt_p99_ns";
    for (auto _ : state) {
        for (const auto& ring : rings)
            benchmark::DoNotOptimize(window_aggregate(*ring, 60, std::nullopt, std::nullopt, gauge));
    }
    // Items count rings, so the time per item is the time per ring.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRings));
}
BENCHMARK(BM_WindowAggregateNewest60Cold)->Unit(benchmark::kMillisecond);

void BM_WindowAggregateWholeRingWindow(benchmark::State& state) {
    const auto& ring = client_ring();
    const std::optional<std::string> gauge = "rtt_p99_ns";
    const auto from = oldest_ts(ring);
    const auto to = newest_ts(ring);
    // Count is nullopt; the window is set by the two timestamps alone.
    for (auto _ : state) benchmark::DoNotOptimize(window_aggregate(ring, std::nullopt, from, to, gauge));
    items(state, ring.len());
}
BENCHMARK(BM_WindowAggregateWholeRingWindow)->Unit(benchmark::kMillisecond);

void BM_WindowAggregateWholeRingWindowServer(benchmark::State& state) {
    const auto& ring = server_ring();
    const std::optional<std::string> gauge = "packets_sent";  // read from the JSON form, resolved once
    const auto from = oldest_ts(ring);
    const auto to = newest_ts(ring);
    for (auto _ : state) benchmark::DoNotOptimize(window_aggregate(ring, std::nullopt, from, to, gauge));
    items(state, ring.len());
}
BENCHMARK(BM_WindowAggregateWholeRingWindowServer)->Unit(benchmark::kMillisecond);

// Arg: the limit; 0 stands for a threshold no interval reaches, so the scan walks the whole ring.
void BM_FindChangesWholeRing(benchmark::State& state) {
    const auto& ring = client_ring();
    const auto limit = static_cast<std::uint64_t>(state.range(0));
    // Losses are at most 3, so a min_delta of 4 matches nothing and the scan walks the whole ring;
    // otherwise 3 matches the largest losses.
    const std::uint64_t min_delta = limit == 0 ? 4 : 3;  // losses are 1 to 3 a second
    std::size_t found = 0;
    for (auto _ : state) {
        auto matches = find_changes(ring, "lost", min_delta, std::nullopt, std::nullopt,
                                    limit == 0 ? 1000 : limit, Direction::Backward);
        // The match count of the last iteration, reported as a counter.
        found = matches.size();
        benchmark::DoNotOptimize(matches);
    }
    state.counters["matches"] = static_cast<double>(found);
}
BENCHMARK(BM_FindChangesWholeRing)->Arg(1)->Arg(1000)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_FindEpisodesWholeRing(benchmark::State& state) {
    const auto& ring = client_ring();
    // Counter walk of lost at or above 2, with a gap of 3.
    const EpisodeSpec walk = episode_spec::Counter{"lost", 2, 3};
    std::size_t found = 0;
    for (auto _ : state) {
        auto episodes = find_episodes(ring, walk, std::nullopt, std::nullopt, std::nullopt);
        found = episodes.size();
        benchmark::DoNotOptimize(episodes);
    }
    state.counters["episodes"] = static_cast<double>(found);
    items(state, ring.len());
}
BENCHMARK(BM_FindEpisodesWholeRing)->Unit(benchmark::kMillisecond);

void BM_FindEpisodesWholeRingGauge(benchmark::State& state) {
    const auto& ring = client_ring();
    // Gauge walk of rtt_p99_ns at or above 20,000,000 ns, which is 20 ms.
    const EpisodeSpec walk = episode_spec::Gauge{"rtt_p99_ns", 20'000'000, 0};
    for (auto _ : state)
        benchmark::DoNotOptimize(find_episodes(ring, walk, std::nullopt, std::nullopt, std::nullopt));
    items(state, ring.len());
}
BENCHMARK(BM_FindEpisodesWholeRingGauge)->Unit(benchmark::kMillisecond);

void BM_FindBucketPatternsWholeRing(benchmark::State& state) {
    const auto& ring = client_ring();
    std::size_t found = 0;
    for (auto _ : state) {
        auto spans =
            find_bucket_patterns(ring, "lost", MetricKind::Counter, 100, 0, std::nullopt, std::nullopt);
        // The span count of the last call, reported as a counter.
        found = spans.size();
        benchmark::DoNotOptimize(spans);
    }
    state.counters["spans"] = static_cast<double>(found);
}
BENCHMARK(BM_FindBucketPatternsWholeRing)->Unit(benchmark::kMicrosecond);

void BM_SeriesWalk360(benchmark::State& state) {
    const auto& ring = client_ring();
    const std::vector<SeriesField> fields = {
        {MetricKind::Counter, "lost"}, {MetricKind::Counter, "sent"}, {MetricKind::Gauge, "rtt_p99_ns"}};
    // 361 samples bound 360 intervals, the count in the benchmark's name.
    const SeriesMode walk = series_mode::Samples{361};
    for (auto _ : state) benchmark::DoNotOptimize(series_walk(ring, 1, walk, fields));
}
BENCHMARK(BM_SeriesWalk360)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The per-tag ring on probe-like data: appends per second into a full ring (eviction included), the
// memory a full ring of the default 691,200 records holds with every structure (sealed blocks, open
// block, block index, bucket index), heap allocations per append, and the cost of reading the newest
// 60 records with the open block at various fill levels.
//
// Memory is measured, not estimated: this executable replaces the global allocation functions with
// counting ones, so "footprint" is every live heap byte the ring owns (usable chunk sizes plus malloc's
// 8-byte chunk header) beside the ring object itself.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "models/records.hpp"
#include "probe_data.hpp"
#include "storage/ring/bucket_index.hpp"
#include "storage/ring/columnar.hpp"
#include "storage/ring/range_readers.hpp"

// --- counting allocator --------------------------------------------------------------------------------

namespace {
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> live_chunks{0};
std::atomic<std::uint64_t> allocations{0};

void* counted_alloc(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    live_chunks.fetch_add(1, std::memory_order_relaxed);
    allocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    live_chunks.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

// Live heap bytes including malloc's per-chunk header.
std::int64_t heap_footprint() {
    return live_bytes.load() + 8 * live_chunks.load();
}
}  // namespace

void* operator new(std::size_t size) {
    return counted_alloc(size);
}
void* operator new[](std::size_t size) {
    return counted_alloc(size);
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    counted_free(p);
}

// --- input ---------------------------------------------------------------------------------------------

namespace {

using corvantis::models::ClientStats;
using corvantis::models::RecordTraits;
using corvantis::models::ServerStats;
using corvantis::storage::ColumnarBuffer;

constexpr std::uint64_t ring_capacity = 691'200;
constexpr std::uint64_t index_block_records = 1'024;
constexpr std::uint64_t bucket_records = 1'024;
constexpr std::uint64_t block_records = 256;
constexpr std::size_t pool_size = 1 << 16;

template <typename T>
T from_row(std::span<const std::uint64_t> row) {
    return corvantis::models::from_columns<T>(row);
}

// An endless probe-like stream built from a pool of generated reports: each pass over the pool moves
// time, uptime and every counter on by what one pass added, so the stream stays monotone.
template <typename T>
class Feed {
  public:
    Feed() {
        if constexpr (std::is_same_v<T, ClientStats>) {
            for (const auto& s : corvantis::bench::generate_client_samples(pool_size))
                pool_.push_back(from_row<T>(corvantis::bench::client_row(s)));
        } else {
            for (const auto& s : corvantis::bench::generate_server_samples(pool_size))
                pool_.push_back(from_row<T>(corvantis::bench::server_row(s)));
        }
        for (auto& r : pool_) r.event = corvantis::models::EventKind::Stats;
    }

    T record(std::uint64_t i) const {
        using Traits = RecordTraits<T>;
        const std::uint64_t pass = i / pool_.size();
        T r = pool_[i % pool_.size()];
        const T& last = pool_.back();
        const T& first = pool_.front();
        r.timestamp += static_cast<std::int64_t>(pass) * (last.timestamp - first.timestamp + 1'000'000'000);
        r.uptime_ms += pass * (last.uptime_ms - first.uptime_ms + 1'000);
        for (const auto counter : Traits::counters) r.*counter += pass * last.*counter;
        return r;
    }

  private:
    std::vector<T> pool_;
};

template <typename T>
const Feed<T>& feed() {
    static const Feed<T> f;
    return f;
}

template <typename T>
std::unique_ptr<ColumnarBuffer<T>> make_ring() {
    auto ring = std::make_unique<ColumnarBuffer<T>>(ring_capacity, index_block_records, bucket_records,
                                                    block_records);
    ring->install_bucket_index();
    return ring;
}

template <typename T>
void append_until(ColumnarBuffer<T>& ring, std::uint64_t next_seq) {
    while (ring.next_seq() < next_seq) ring.append_record(feed<T>().record(ring.next_seq()));
}

// --- appends -------------------------------------------------------------------------------------------

// Appends into a full ring, so every append also evicts; a block is sealed every 256 appends.
template <typename T>
void BM_AppendFullRing(benchmark::State& state) {
    auto ring = make_ring<T>();
    append_until(*ring, ring_capacity);
    std::uint64_t i = ring->next_seq();
    const std::uint64_t allocs_before = allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring->append_record(feed<T>().record(i)));
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    const double appends = static_cast<double>(state.iterations());
    state.counters["allocs_per_append"] = static_cast<double>(allocations.load() - allocs_before) / appends;
    state.counters["allocs_per_seal"] = static_cast<double>(allocations.load() - allocs_before) /
                                        (appends / static_cast<double>(block_records));
}
BENCHMARK_TEMPLATE(BM_AppendFullRing, ClientStats);
BENCHMARK_TEMPLATE(BM_AppendFullRing, ServerStats);

// --- memory --------------------------------------------------------------------------------------------

// A full ring with an open block of 100 rows and the front block partly evicted: all heap bytes it holds
// against the bytes of its sealed blocks.
template <typename T>
void BM_FullRingMemory(benchmark::State& state) {
    for (auto _ : state) {
        (void)feed<T>();
        const std::int64_t before = heap_footprint();
        auto ring = make_ring<T>();
        append_until(*ring, ring_capacity + 100);
        const std::int64_t total =
            heap_footprint() - before + static_cast<std::int64_t>(sizeof(ColumnarBuffer<T>));
        std::uint64_t sealed = 0;
        for (std::size_t j = 0; j < ring->sealed_count(); ++j) sealed += ring->sealed_block(j).bytes.size();
        const double records = static_cast<double>(ring->len());
        const double overhead = static_cast<double>(total) - static_cast<double>(sealed);
        state.counters["bytes_per_record"] = static_cast<double>(total) / records;
        state.counters["sealed_bytes_per_record"] = static_cast<double>(sealed) / records;
        state.counters["overhead_pct"] = 100.0 * overhead / static_cast<double>(sealed);
        state.counters["total_MiB"] = static_cast<double>(total) / (1024.0 * 1024.0);
    }
}
BENCHMARK_TEMPLATE(BM_FullRingMemory, ClientStats)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FullRingMemory, ServerStats)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- reads ---------------------------------------------------------------------------------------------

// One full ring per record type, moved forward so that the open block holds Arg rows.
template <typename T>
ColumnarBuffer<T>& full_ring_with_open_rows(std::uint64_t open_rows) {
    static std::unique_ptr<ColumnarBuffer<T>> ring = [] {
        auto r = make_ring<T>();
        append_until(*r, ring_capacity);
        return r;
    }();
    while (ring->next_seq() % block_records != open_rows) append_until(*ring, ring->next_seq() + 1);
    return *ring;
}

template <typename T>
void BM_DecodeNewest60(benchmark::State& state) {
    const auto& ring = full_ring_with_open_rows<T>(static_cast<std::uint64_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ring.decode_records(ring.next_seq() - 60, ring.next_seq()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 60);
}
BENCHMARK_TEMPLATE(BM_DecodeNewest60, ClientStats)->Arg(0)->Arg(30)->Arg(100)->Arg(255);
BENCHMARK_TEMPLATE(BM_DecodeNewest60, ServerStats)->Arg(0)->Arg(30)->Arg(100)->Arg(255);

template <typename T>
void BM_IterateNewest60(benchmark::State& state) {
    const auto& ring = full_ring_with_open_rows<T>(static_cast<std::uint64_t>(state.range(0)));
    for (auto _ : state) {
        auto it = corvantis::storage::iter_from_sequence(ring, ring.next_seq() - 60, ring.next_seq());
        while (auto r = it.next()) benchmark::DoNotOptimize(r->sequence);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 60);
}
BENCHMARK_TEMPLATE(BM_IterateNewest60, ClientStats)->Arg(30)->Arg(100);

template <typename T>
void BM_Metadata(benchmark::State& state) {
    const auto& ring = full_ring_with_open_rows<T>(100);
    for (auto _ : state) benchmark::DoNotOptimize(ring.metadata());
}
BENCHMARK_TEMPLATE(BM_Metadata, ClientStats);

}  // namespace

BENCHMARK_MAIN();

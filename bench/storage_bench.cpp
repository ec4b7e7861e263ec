// Storage through its front door: inserts per second through send_request with 1, 8 and 64
// concurrent producers spread over 25 tags, and the round-trip latency of one Latest request.
// Storage runs on its own io_context with four worker threads, as one dispatcher and its actors.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "storage/tasks/dispatcher.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvantis;
using Client = models::ClientStats;

// The number of threads that run the storage io_context; every coroutine of a benchmark, and the
// dispatcher, run on these four threads.
constexpr int kWorkerThreads = 4;
constexpr int kTags = 25;

// The settings every benchmark starts from; only BM_InsertThroughput changes one of them,
// buffer_length, when its second argument is not 0.
storage::DispatcherSettings bench_settings() {
    storage::DispatcherSettings s;
    s.max_tags = kTags;
    s.buffer_length = 691'200;
    s.index_block_records = 1'024;
    s.bucket_records = 1'024;
    s.columnar_block_records = 256;
    s.idle_timeout = 86'400;
    s.handler_channel_size = 8'192;
    s.actor_channel_size = 256;
    return s;
}

// One io_context with its worker threads and one client dispatcher on it.
class Storage {
  public:
    // guard_ is declared before threads_, so it exists before any thread calls run(); without it
    // run() could return at once, before the dispatcher has queued any work.
    explicit Storage(storage::DispatcherSettings settings = bench_settings()) {
        for (int i = 0; i < kWorkerThreads; ++i) threads_.emplace_back([this] { ctx_.run(); });
        dispatcher_.emplace(storage::spawn_dispatcher<Client>(ctx_.get_executor(), settings));
        for (int t = 0; t < kTags; ++t) tags_.push_back(fmt::format("probe-{:02}", t));
    }
    // The dispatcher handle is dropped first, then the guard, so run() returns once the remaining
    // work drains; if the guard stayed, the joins would never return.
    ~Storage() {
        dispatcher_.reset();
        guard_.reset();
        for (auto& t : threads_) t.join();
    }

    const storage::DispatcherHandle<Client>& dispatcher() const { return *dispatcher_; }
    // Indexes wrap modulo the tag count, so tag(27) is the same tag as tag(2).
    const std::string& tag(std::size_t i) const { return tags_[i % tags_.size()]; }
    asio::io_context& context() { return ctx_; }

    // Runs `count` copies of `body(index)` concurrently and waits for all of them.
    template <class Body>
    void run_concurrently(int count, Body body) {
        // The mutex, the condition and the counter live on the caller's stack; this is valid
        // because the caller blocks below until every completion handler has run.
        std::mutex mutex;
        std::condition_variable done;
        int remaining = count;
        for (int i = 0; i < count; ++i) {
            // The completion handler runs on a worker thread and drops the exception pointer, so a
            // body that throws still counts as finished; with count 0 the wait returns at once.
            asio::co_spawn(ctx_, body(i), [&](std::exception_ptr) {
                std::lock_guard lock(mutex);
                if (--remaining == 0) done.notify_one();
            });
        }
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return remaining == 0; });
    }

  private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{ctx_.get_executor()};
    std::vector<std::thread> threads_;
    std::optional<storage::DispatcherHandle<Client>> dispatcher_;
    std::vector<std::string> tags_;
};

// Each index gives a distinct record: timestamps step by 1'000'000'000 per index and the counters
// grow with it.
Client sample(std::uint64_t i) {
    Client c;
    c.timestamp = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(i) * 1'000'000'000;
    c.uptime_ms = i * 1'000;
    c.sent = i * 100;
    c.received = i * 99;
    c.lost = i;
    c.rtt_avg_ns = 250'000 + i % 1'000;
    c.rtt_min_ns = 200'000;
    c.rtt_max_ns = 400'000 + i % 5'000;
    return c;
}

// Producers insert round robin over the 25 tags. The second argument, when not 0, shrinks the
// rings to that many records and fills them first, so that every measured insert also evicts.
void BM_InsertThroughput(benchmark::State& state) {
    auto settings = bench_settings();
    if (state.range(1) != 0) settings.buffer_length = static_cast<std::uint64_t>(state.range(1));
    Storage storage(settings);
    const int producers = static_cast<int>(state.range(0));
    constexpr int kInsertsPerRound = 25'600;
    // 25'600 divides evenly by 1, 8 and 64, giving 25'600, 3'200 and 400 inserts per producer, so
    // every round inserts 25'600 records.
    const int per_producer = kInsertsPerRound / producers;
    std::atomic<std::uint64_t> busy{0};
    std::atomic<std::uint64_t> counter{0};
    auto produce = [&](int p, int inserts) -> asio::awaitable<void> {
        for (int i = 0; i < inserts; ++i) {
            // The counter is shared by all producers and the prefill, so no two inserts carry the
            // same sample index.
            const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
            // Producer p starts at tag p and cycles, so concurrent producers spread their first
            // inserts over different tags.
            auto r = co_await storage::send_request<Client>(storage.dispatcher(),
                                                            storage.tag(static_cast<std::size_t>(p + i)),
                                                            storage::request::Insert<Client>{sample(n)});
            // Busy replies are counted, not retried; an empty result is not counted at all.
            if (r && std::holds_alternative<storage::response::Busy>(*r)) busy.fetch_add(1);
        }
    };
    if (state.range(1) != 0) {
        // Because p * kTags is a multiple of 25, each of the 25 prefill producers starts at tag 0
        // and cycles through all tags; with 4'096, each tag gets about 25 × 4'096 / 25 = 4'096
        // records, one ring's worth.
        storage.run_concurrently(kTags,
                                 [&](int p) { return produce(p * kTags, static_cast<int>(state.range(1))); });
    }
    for (auto _ : state) {
        storage.run_concurrently(producers, [&](int p) { return produce(p, per_producer); });
    }
    state.SetItemsProcessed(state.iterations() * per_producer * producers);
    state.counters["busy"] = static_cast<double>(busy.load());
}
BENCHMARK(BM_InsertThroughput)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({64, 0})
    ->Args({8, 4'096})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_LatestRoundTrip(benchmark::State& state) {
    Storage storage;
    const std::string tag = storage.tag(0);
    // The tag gets 10'000 records before timing starts, so Latest reads a tag that already holds
    // data.
    storage.run_concurrently(1, [&](int) -> asio::awaitable<void> {
        for (std::uint64_t i = 0; i < 10'000; ++i) {
            co_await storage::send_request<Client>(storage.dispatcher(), tag,
                                                   storage::request::Insert<Client>{sample(i)});
        }
    });
    constexpr int kRequestsPerRound = 2'000;
    // Samples accumulate over every iteration, and the percentiles below cover all of them; they
    // are pushed by one coroutine at a time and read only after run_concurrently has returned.
    std::vector<double> samples;
    for (auto _ : state) {
        storage.run_concurrently(1, [&](int) -> asio::awaitable<void> {
            for (int i = 0; i < kRequestsPerRound; ++i) {
                // The clock is read inside the coroutine, so each sample covers only the request
                // and its reply, not the spawning or the wait.
                const auto start = std::chrono::steady_clock::now();
                auto r = co_await storage::send_request<Client>(storage.dispatcher(), tag,
                                                                storage::request::Latest{1});
                const auto end = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(r);
                samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
            }
        });
    }
    std::sort(samples.begin(), samples.end());
    state.SetItemsProcessed(state.iterations() * kRequestsPerRound);
    // With one round of 2'000 samples, the median is the value at index 1'000 and the p99 the one
    // at index 1'980.
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}
BENCHMARK(BM_LatestRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

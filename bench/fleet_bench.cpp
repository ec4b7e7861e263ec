// The fleet questions through the whole query layer and real storage: the overview over 25 and over
// 1,000 client tags of 3,600 records each, health over 1,000 tags, and episodes over 25 full rings.
// Each call goes from the caller into the io_context and back, lists the tags and reads them one
// after another as the operation does, and writes the JSON answer. Reported per benchmark: the
// median and 99th percentile latency of a call, the CPU time a call costs over all threads (a figure
// that other load on the machine does not inflate), and the process's resident memory once storage
// is filled and at its peak while the calls ran.
//
// Run one benchmark per process so that the memory figures belong to it:
//   ./build/fleet_bench --benchmark_filter=BM_Overview/25
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "probe_data.hpp"
#include "service/app_state.hpp"
#include "json/writer.hpp"
#include "models/counters.hpp"
#include "models/record_json.hpp"
#include "service/fleet.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvantis;
using Client = models::ClientStats;
using Server = models::ServerStats;

constexpr int kWorkerThreads = 4;

storage::DispatcherSettings settings_for(std::uint64_t tags) {
    storage::DispatcherSettings s;
    s.max_tags = tags;
    s.buffer_length = 691'200;
    s.index_block_records = 1'024;
    s.bucket_records = 1'024;
    s.columnar_block_records = 256;
    s.idle_timeout = 86'400;
    s.handler_channel_size = 8'192;
    s.actor_channel_size = 256;
    return s;
}

Client to_record(const bench::ProbeClientSample& sample) {
    Client c;
    const auto row = bench::client_row(sample);
    for (std::size_t i = 0; i < row.size(); ++i) models::RecordTraits<Client>::set(c, i, row[i]);
    return c;
}

// Kilobytes of one line of /proc/self/status ("VmRSS", "VmHWM").
double status_mib(std::string_view key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key)) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    return 0;
}

// CPU time of every thread of the process so far, in milliseconds.
double process_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Starts the peak resident size afresh from the current size.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// One io_context with its workers, both dispatchers, and `tags` client tags each holding `records`
// records, inserted by one producer per tag.
class Fleet {
  public:
    Fleet(std::uint64_t tags, std::size_t records) {
        for (int i = 0; i < kWorkerThreads; ++i) threads_.emplace_back([this] { ctx_.run(); });
        state_ = std::make_shared<const service::AppState>(service::AppState{
            storage::spawn_dispatcher<Client>(ctx_.get_executor(), settings_for(tags)),
            storage::spawn_dispatcher<Server>(ctx_.get_executor(), settings_for(5)), service::SeriesGate(4, 500000, 10000),
            5, 1'000'000, 360, 4096, 8, true, {}});
        const auto samples = bench::generate_client_samples(records);
        std::vector<Client> rows;
        rows.reserve(samples.size());
        for (const auto& s : samples) rows.push_back(to_record(s));
        std::vector<std::future<void>> producers;
        for (std::uint64_t t = 0; t < tags; ++t) {
            producers.push_back(asio::co_spawn(ctx_, insert_all(fmt::format("probe-{:04}", t), &rows), asio::use_future));
        }
        for (auto& p : producers) p.get();
    }
    ~Fleet() {
        state_.reset();
        guard_.reset();
        for (auto& t : threads_) t.join();
    }

    // Runs the operation to its end and returns how long the call took, in milliseconds.
    template <class Call>
    double timed(Call call) {
        const auto start = std::chrono::steady_clock::now();
        auto answer = asio::co_spawn(ctx_, call(state_), asio::use_future).get();
        const auto end = std::chrono::steady_clock::now();
        if (!answer) throw std::runtime_error("fleet call failed");
        answer_bytes_ = answer->size();
        return std::chrono::duration<double, std::milli>(end - start).count();
    }
    std::size_t answer_bytes() const { return answer_bytes_; }

  private:
    asio::awaitable<void> insert_all(std::string tag, const std::vector<Client>* rows) {
        for (const auto& row : *rows) {
            for (;;) {
                auto reply = co_await storage::send_request<Client>(state_->client_dispatcher, tag,
                                                                    storage::request::Insert<Client>{row});
                if (reply && !std::holds_alternative<storage::response::Busy>(*reply)) break;
            }
        }
    }

    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{ctx_.get_executor()};
    std::vector<std::thread> threads_;
    service::SharedAppState state_;
    std::size_t answer_bytes_ = 0;
};

// Times every iteration's call and reports the latency percentiles and the memory figures.
template <class Call>
void run_calls(benchmark::State& state, Fleet& fleet, Call call) {
    const double filled_mib = status_mib("VmRSS:");
    reset_peak_rss();
    std::vector<double> latencies;
    const double cpu_before = process_cpu_ms();
    for (auto _ : state) {
        const double ms = fleet.timed(call);
        state.SetIterationTime(ms / 1000.0);
        latencies.push_back(ms);
    }
    // CPU per call over every thread: the work a call costs, whatever else shares the machine.
    state.counters["cpu_ms_per_call"] = (process_cpu_ms() - cpu_before) / static_cast<double>(latencies.size());
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    state.counters["filled_rss_mib"] = filled_mib;
    state.counters["peak_rss_mib"] = status_mib("VmHWM:");
    state.counters["answer_kib"] = static_cast<double>(fleet.answer_bytes()) / 1024.0;
}

asio::awaitable<std::expected<std::string, service::ServiceError>> overview(service::SharedAppState state) {
    service::OverviewArguments args;
    args.type = "client";
    auto outcome = co_await service::get_overview(state, std::move(args));
    co_return service::format_overview_result(state->retry_after_secs, std::move(outcome));
}

asio::awaitable<std::expected<std::string, service::ServiceError>> health(service::SharedAppState state) {
    service::HealthArguments args;
    args.type = "client";
    args.rtt_warn_ns = "20000000";
    args.limit = "100";
    auto outcome = co_await service::get_health(state, std::move(args));
    co_return service::map_fleet_answer(state->retry_after_secs, std::move(outcome));
}

asio::awaitable<std::expected<std::string, service::ServiceError>> episodes(service::SharedAppState state,
                                                                            service::EpisodesArguments args) {
    auto outcome = co_await service::get_episodes(state, std::move(args));
    co_return service::format_episodes_result(state->retry_after_secs, std::move(outcome));
}

void BM_Overview(benchmark::State& state) {
    Fleet fleet(static_cast<std::uint64_t>(state.range(0)), 3'600);
    run_calls(state, fleet, overview);
}
BENCHMARK(BM_Overview)->Arg(25)->Iterations(2'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Overview)->Arg(1'000)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Health(benchmark::State& state) {
    Fleet fleet(static_cast<std::uint64_t>(state.range(0)), 3'600);
    run_calls(state, fleet, health);
}
BENCHMARK(BM_Health)->Arg(1'000)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

// Episodes over every record of 25 full rings (the window is the whole ring). The arguments pick
// the walk: 0 a counter walk of "lost" >= 2 with a gap of 3 (about 20,000 episodes a ring), 1 a
// gauge walk of "rtt_p99_ns" >= 20 ms, 2 the session walk. Values are the column values a walk
// reads for every record: the timestamp, the uptime and the walked field (the session walk reads
// the timestamp, the uptime and the event). The rates are taken over the median call, and per CPU
// second over all calls.
void BM_EpisodesFullRings(benchmark::State& state) {
    constexpr std::uint64_t kTags = 25;
    constexpr std::size_t kRing = 691'200;
    Fleet fleet(kTags, kRing);
    service::EpisodesArguments args;
    args.type = "client";
    args.samples = std::to_string(kRing);
    args.limit = "1000";
    switch (state.range(0)) {
        case 0:
            args.field = "lost";
            args.min_delta = "2";
            args.gap = "3";
            break;
        case 1:
            args.field = "rtt_p99_ns";
            args.min_value = "20000000";
            break;
        default:
            args.kind = "session";
            break;
    }
    run_calls(state, fleet, [&args](service::SharedAppState app) { return episodes(std::move(app), args); });
    // Per core: the walks of one call run one after another, so its CPU time is one core's time.
    const double records = static_cast<double>(kTags * kRing);
    const double seconds = state.counters["median_ms"] / 1000.0;
    const double cpu_seconds = state.counters["cpu_ms_per_call"] / 1000.0;
    state.counters["M_records_per_s"] = records / seconds / 1e6;
    state.counters["M_values_per_s"] = 3 * records / seconds / 1e6;
    state.counters["M_values_per_cpu_s"] = 3 * records / cpu_seconds / 1e6;
}
BENCHMARK(BM_EpisodesFullRings)->DenseRange(0, 2)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace


namespace {
// The query layer's own share of an overview: one row built from an aggregate reply and written.
void BM_OverviewRowOnly(benchmark::State& state) {
    const auto samples = bench::generate_client_samples(3'600);
    storage::WindowAggregateResponse reply;
    reply.samples = 60;
    reply.intervals = 59;
    reply.totals = models::totals_to_json(models::CounterTotals<Client>{});
    reply.earliest_timestamp = samples[3'540].timestamp;
    reply.latest_timestamp = samples.back().timestamp;
    reply.newest_json = models::record_to_json(to_record(samples.back()));
    reply.gauge_max = 12'000'000;
    for (auto _ : state) {
        auto row = service::format_aggregate_row(reply, "probe-0001", "client", std::nullopt);
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_OverviewRowOnly);
}  // namespace

BENCHMARK_MAIN();

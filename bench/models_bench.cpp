// Record ingest and output speed: parsing a typical collect body and writing record JSON.
#include <benchmark/benchmark.h>

#include <string>

#include "models/collect.hpp"
#include "models/record_json.hpp"
#include "models/timestamp.hpp"
#include "text/utf8.hpp"

namespace {

using namespace corvantis::models;

// A client body as a probe sends it: all 22 fields plus the tag, about 400 bytes.
const std::string client_body =
    R"({"tag":"probe-eu-west-01","timestamp":"2024-05-17T09:41:23.518274912Z","event":"stats",)"
    R"("uptime_ms":86400123,"sent":1728000,"received":1727893,"rtt_avg_ns":18342211,)"
    R"("rtt_min_ns":15102334,"rtt_max_ns":48211093,"rtt_p50_ns":17980000,"rtt_p90_ns":21100000,)"
    R"("rtt_p95_ns":24400000,"rtt_p99_ns":39800000,"lost":107,"reordered":3,"duplicated":0,)"
    R"("too_low":0,"too_high":1,"send_error":0,"recv_error":0,"icmp_port_unreachable":0,)"
    R"("icmp_host_unreachable":0,"icmp_network_unreachable":0})";

// Parses the shared body once for the writer benchmarks; std::get throws if the payload is not the
// Client alternative.
ClientStats sample_client() {
    const auto parsed = parse_collect_payload(client_body);
    return std::get<CollectPayload::Client>(parsed.value().value).stats;
}

// The result is kept live so the parse is not optimized away; each item counts one whole body.
void BM_ParseCollectClient(benchmark::State& state) {
    for (auto _ : state) {
        auto payload = parse_collect_payload(client_body);
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations());
    // Both a per-call rate and a per-byte rate are reported, and body_bytes records the fixed
    // input size beside them.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(client_body.size()));
    state.counters["body_bytes"] = static_cast<double>(client_body.size());
}
BENCHMARK(BM_ParseCollectClient);

// The UTF-8 check every collect body passes before it is read (ASCII bodies skip 8 bytes at a time).
void BM_CheckCollectBodyUtf8(benchmark::State& state) {
    for (auto _ : state) {
        // Kept live with DoNotOptimize so the scan of the whole body is not removed.
        auto fault = corvantis::text::first_error(client_body);
        benchmark::DoNotOptimize(fault);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(client_body.size()));
}
BENCHMARK(BM_CheckCollectBodyUtf8);

// The same body through the whole JSON tree, the road of every body the quick reading leaves.
void BM_ParseCollectClientByTree(benchmark::State& state) {
    for (auto _ : state) {
        // Uses the same input as BM_ParseCollectClient, so the two rates compare the two parsing
        // paths directly.
        auto payload = detail::parse_collect_payload_by_tree(client_body);
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(client_body.size()));
}
BENCHMARK(BM_ParseCollectClientByTree);

void BM_WriteClientRecordJson(benchmark::State& state) {
    // Built once, outside the loop, so only writing is timed.
    const ClientStats stats = sample_client();
    std::string out;
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        out.clear();
        // The sequence rises with each call, so every iteration writes a slightly different
        // record.
        append_record_json_with_sequence(out, stats, "probe-eu-west-01", sequence++);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    // record_bytes is the length of the last record written.
    state.counters["record_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteClientRecordJson);

void BM_WriteClientPlainJson(benchmark::State& state) {
    const ClientStats stats = sample_client();
    std::string out;
    for (auto _ : state) {
        out.clear();
        // Like the previous benchmark, but without the tag and sequence arguments.
        append_record_json(out, stats);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteClientPlainJson);

void BM_FormatTimestamp(benchmark::State& state) {
    std::int64_t t = 1'715'938'883'518'274'912;
    std::string out;
    for (auto _ : state) {
        out.clear();
        // Incrementing the input value gives each iteration a new input, so no result can be
        // reused.
        append_timestamp(out, t++);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatTimestamp);

void BM_ParseTimestamp(benchmark::State& state) {
    // The text is built once, outside the loop, so only parsing is timed.
    const std::string text = "2024-05-17T09:41:23.518274912Z";
    for (auto _ : state) {
        auto t = parse_timestamp(text);
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTimestamp);

}  // namespace

BENCHMARK_MAIN();

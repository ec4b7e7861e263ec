// JSON reader and writer on a typical collect body (a client statistics record, about 400 bytes).
#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <string>

#include "json/reader.hpp"
#include "json/scanner.hpp"
#include "json/writer.hpp"

namespace {

// Input for every benchmark in this file except the non-ASCII one; its size() is the byte count
// that each throughput figure is multiplied by.
const std::string collect_body =
    R"({"tag":"probe-eu-west-17","timestamp":"2026-12-13T20:15:07.123456789Z","event":"stats",)"
    R"("uptime_ms":86400123,"sent":1728000,"received":1727950,"rtt_avg_ns":1834211,)"
    R"("rtt_min_ns":912004,"rtt_max_ns":48211977,"rtt_p50_ns":1712345,"rtt_p90_ns":2456789,)"
    R"("rtt_p95_ns":3012345,"rtt_p99_ns":9876543,"lost":50,"reordered":3,"duplicated":1,)"
    R"("too_low":0,"too_high":0,"send_error":0,"recv_error":0,"icmp_port_unreachable":0,)"
    R"("icmp_host_unreachable":0,"icmp_network_unreachable":0})";

void BM_ReadObject(benchmark::State& state) {
    for (auto _ : state) {
        auto obj = corvantis::json::read_object(collect_body);
        benchmark::DoNotOptimize(obj);
    }
    // Reports a rate: with a 400-byte body, 1,000 iterations count as 400,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * collect_body.size()));
}
BENCHMARK(BM_ReadObject);

// The same body with non-ASCII text in its strings, so the UTF-8 check of string content runs.
const std::string non_ascii_body = [] {
    std::string body = collect_body;
    // Inserting at index 1, right after the opening brace, with a trailing comma keeps the text a
    // single object: the new member comes first and all the original members follow it.
    body.insert(1, R"("site":"Zürich–Ost, Bâtiment Ω (数据中心 7) ✓",)");
    return body;
}();

void BM_ReadObjectNonAscii(benchmark::State& state) {
    for (auto _ : state) {
        auto obj = corvantis::json::read_object(non_ascii_body);
        benchmark::DoNotOptimize(obj);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * non_ascii_body.size()));
}
BENCHMARK(BM_ReadObjectNonAscii);

void BM_ReadMonotonic(benchmark::State& state) {
    for (auto _ : state) {
        unsigned char buffer[4096];
        // The resource is rebuilt every iteration on a 4096-byte stack buffer, so allocations come
        // from that buffer and memory does not carry over from one iteration to the next.
        boost::json::monotonic_resource mr(buffer, sizeof buffer);
        corvantis::json::Scanner scanner(collect_body);
        // Declared after the resource so it is destroyed before it; its storage comes from that
        // resource.
        boost::json::value v;
        // finish() runs only when parse_value succeeded, because && short-circuits.
        bool ok = scanner.parse_value(v, &mr) && scanner.finish();
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * collect_body.size()));
}
BENCHMARK(BM_ReadMonotonic);

// Reference point only: Boost.JSON's own parser (not used for outside input).
void BM_BoostParse(benchmark::State& state) {
    for (auto _ : state) {
        auto v = boost::json::parse(collect_body);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * collect_body.size()));
}
BENCHMARK(BM_BoostParse);

void BM_Write(benchmark::State& state) {
    // Parsed once before timing and dereferenced without a check, so only writing is measured.
    const boost::json::value v = *corvantis::json::read_value(collect_body);
    std::string out;
    for (auto _ : state) {
        // clear() empties the string but normally keeps its capacity, so later iterations avoid
        // reallocating.
        out.clear();
        corvantis::json::write(out, v);
        benchmark::DoNotOptimize(out.data());
    }
    // out.size() here is the length of one written value, since the string is cleared before each
    // write.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Write);

void BM_AppendDouble(benchmark::State& state) {
    std::string out;
    double d = 1834211.123456;
    for (auto _ : state) {
        out.clear();
        corvantis::json::append_double(out, d);
        benchmark::DoNotOptimize(out.data());
        // Changing the input each iteration keeps the formatting from being computed once and
        // reused.
        d += 0.001;
    }
}
BENCHMARK(BM_AppendDouble);

}  // namespace

BENCHMARK_MAIN();

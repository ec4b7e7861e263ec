// Per-connection and per-request access checks: the allow-list scan and the Basic credential check.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "auth/basic_auth.hpp"
#include "listen/allow_list.hpp"

namespace {

using namespace corvantis;

void BM_AllowListPermits(benchmark::State& state) {
    std::vector<std::string> entries = {"192.0.2.0/24", "198.51.100.7", "2001:db8::/32",
                                        "::ffff:10.0.0.0/104", "203.0.113.0/25"};
    auto list = listen::parse_allow_list(entries).value();
    // A mapped IPv4 peer that matches only the last entry: the worst case of a five-entry list.
    auto peer = listen::parse_ip_address("::ffff:203.0.113.77").value();
    for (auto _ : state) benchmark::DoNotOptimize(listen::allow_list_permits(list, peer));
}
BENCHMARK(BM_AllowListPermits);

void BM_CheckCredentials(benchmark::State& state) {
    // "vornask:correct-horse-battery" and the same user with a wrong password of equal length.
    const char* header = state.range(0) == 0 ? "Basic dm9ybmFzazpjb3JyZWN0LWhvcnNlLWJhdHRlcnk="
                                             : "Basic dm9ybmFzazpjb3JyZWN0LWhvcnNlLWJhdHRlcnA=";
    for (auto _ : state) {
        benchmark::DoNotOptimize(auth::check_basic_credentials(header, "vornask", "correct-horse-battery"));
    }
}
BENCHMARK(BM_CheckCredentials)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();

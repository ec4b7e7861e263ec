// Cost of a log call: a disabled event (the filter test alone), the per-target decision with a few
// directives, and a whole JSON or pretty line written to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "logging/log.hpp"

namespace {

namespace logging = corvantis::logging;
using logging::Level;

// Sends log output to /dev/null for the lifetime of the object and points it back at standard
// output on destruction.
struct DevNull {
    DevNull() : fd(::open("/dev/null", O_WRONLY)) { logging::set_output_fd(fd); }
    ~DevNull() {
        // Output is restored before the descriptor is closed, so the logger never writes to a
        // closed descriptor.
        logging::set_output_fd(STDOUT_FILENO);
        ::close(fd);
    }
    int fd;
};

void BM_DisabledEvent(benchmark::State& state) {
    // With the filter at info, the debug event below is disabled, so the loop times only the
    // rejected call.
    logging::set_filter("info");
    const std::string tag = "probe-0001";
    for (auto _ : state) CV_DEBUG("corvantis::storage::actor", "Insert", {"tag", tag}, {"seq", 42u});
}
BENCHMARK(BM_DisabledEvent);

void BM_FilterDecision(benchmark::State& state) {
    // The target queried below is named exactly by no directive; only its leading segments appear
    // in them.
    logging::set_filter(
        "warn,corvantis=info,corvantis::storage=debug,corvantis::storage::actor=trace,corvantis::http=off");
    for (auto _ : state) {
        benchmark::DoNotOptimize(logging::enabled(Level::Debug, "corvantis::storage::dispatcher"));
    }
}
BENCHMARK(BM_FilterDecision);

void BM_EmitLine(benchmark::State& state) {
    const DevNull sink;
    logging::init(state.range(0) == 0 ? logging::Format::Json : logging::Format::Pretty, false);
    logging::set_filter("debug");
    // The span is entered once, outside the loop, so every line carries it without timing its
    // creation; BM_EnterSpan times that part.
    const logging::SpanStack spans =
        logging::enter_span(nullptr, "request", Level::Debug, {{"req", "00000000ab"}});
    const std::string path = "/api/v1/latest";
    for (auto _ : state) {
        CV_LOG_IN(spans, Level::Debug, "corvantis", "Request started", {"method", "GET"}, {"path", path},
                  {"status", 200u});
    }
    state.SetLabel(state.range(0) == 0 ? "json" : "pretty");
}
// Arg 0 selects JSON output and Arg 1 pretty output.
BENCHMARK(BM_EmitLine)->Arg(0)->Arg(1);

void BM_EnterSpan(benchmark::State& state) {
    logging::set_filter("debug");
    for (auto _ : state) {
        // The returned span is discarded each iteration, so both its creation and its destruction
        // are timed.
        benchmark::DoNotOptimize(
            logging::enter_span(nullptr, "request", Level::Debug, {{"req", "00000000ab"}}));
    }
}
BENCHMARK(BM_EnterSpan);

}  // namespace

BENCHMARK_MAIN();

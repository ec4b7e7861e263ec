// Costs of the HTTP server core: route lookup, the layers of one request in process, and one
// keep-alive request over loopback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <thread>
#include <vector>

#include "http/liveness.hpp"
#include "http/server.hpp"

namespace asio = boost::asio;
using namespace corvantis;

namespace {

// Seventeen API routes, plus /health, so the router holds 18 GET routes; BM_RouterFind looks up
// the 15th of these paths.
const char* const kPaths[] = {
    "/api/v1/collect",   "/api/v1/tags",       "/api/v1/latest", "/api/v1/oldest",  "/api/v1/sequence",
    "/api/v1/status",    "/api/v1/snapshot",   "/api/v1/range",  "/api/v1/changes", "/api/v1/overview",
    "/api/v1/episodes",  "/api/v1/correlated", "/api/v1/health", "/api/v1/buckets", "/api/v1/series",
    "/api/v1/semantics", "/api/v1/dump"};

std::shared_ptr<http::App> make_app() {
    auto app = std::make_shared<http::App>();
    // Shared counter for request ids, starting at 0.
    app->options.request_ids = std::make_shared<std::atomic<std::uint64_t>>(0);
    app->options.request_timeout = std::chrono::seconds(10);
    app->router.add("GET", "/health", http::liveness_handler);
    // Every path gets the same liveness handler, so only the route lookup differs between them.
    for (const char* path : kPaths) app->router.add("GET", path, http::liveness_handler);
    return app;
}

void BM_RouterFind(benchmark::State& state) {
    auto app = make_app();
    for (auto _ : state) benchmark::DoNotOptimize(app->router.find("GET", "/api/v1/series"));
}
BENCHMARK(BM_RouterFind);

// Every layer (timeout timer, request id, route, handler) without a socket; logging off.
void BM_RespondInProcess(benchmark::State& state) {
    auto app = make_app();
    asio::io_context io;
    for (auto _ : state) {
        http::Request request("GET", "/health", {}, nullptr);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                benchmark::DoNotOptimize((co_await app->respond(request)).status);
            },
            asio::detached);
        // run returns once the spawned coroutine completes, since nothing else keeps the context
        // busy; restart is needed before run can be called again.
        io.run();
        io.restart();
    }
}
BENCHMARK(BM_RespondInProcess);

// One GET "/health" round trip on a keep-alive loopback connection, server on 4 threads.
void BM_LoopbackKeepAlive(benchmark::State& state) {
    asio::io_context io;
    // The work guard keeps the four run() calls from returning while the context has no work yet.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    // Port 0 lets the system pick a free port, which is read back on the next line.
    auto listener = listen::bind_listener(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = listener->local_addr().port();
    auto strand = asio::make_strand(io);
    // Never expires on its own; serve_listener's stop awaitable waits on it until the timer is
    // cancelled.
    auto stop = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
    auto done = asio::co_spawn(
        strand,
        http::serve_listener(std::move(*listener), make_app(),
                             [stop]() -> asio::awaitable<void> {
                                 boost::system::error_code ec;
                                 co_await stop->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                             }),
        asio::use_future);
    {
        // A separate context used only for blocking socket calls, so the client needs no thread
        // running it.
        asio::io_context client_io;
        asio::ip::tcp::socket client(client_io);
        client.connect({asio::ip::make_address("127.0.0.1"), port});
        const std::string request = "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n";
        // Kept across iterations, because a read may buffer bytes beyond the current response.
        boost::beast::flat_buffer buffer;
        for (auto _ : state) {
            asio::write(client, asio::buffer(request));
            boost::beast::http::response<boost::beast::http::string_body> response;
            boost::beast::http::read(client, buffer, response);
            benchmark::DoNotOptimize(response.result_int());
        }
    }
    // Cancelled on the strand the timer belongs to; this ends the wait and lets the server finish.
    asio::post(strand, [stop] { stop->cancel(); });
    done.wait();
    // The guard is dropped and the context is stopped before the join, or the worker threads'
    // run() would not return.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
}
BENCHMARK(BM_LoopbackKeepAlive)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

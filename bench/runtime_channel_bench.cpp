// Costs of the runtime primitives: an uncontended send/receive pair, and the storage request
// round trip (reserve a slot, send a message carrying a one-shot reply, a server loop on a
// biased wait answers it) on a multi-threaded io_context.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = corvantis::runtime;

void BM_TrySendTryReceive(benchmark::State& state) {
    auto [tx, rx] = rt::make_channel<int>(8192);
    for (auto _ : state) {
        int v = 1;
        benchmark::DoNotOptimize(tx.try_send(std::move(v)));
        benchmark::DoNotOptimize(rx.try_receive());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrySendTryReceive);

struct Request {
    int value;
    rt::OneshotSender<int> reply;
};

// Keeps one idle sender, as a dispatcher does, so the idle channel never ends under it.
asio::awaitable<void> serve(rt::Receiver<Request> requests, [[maybe_unused]] rt::Sender<int> idle_tx,
                            rt::Receiver<int> idle) {
    for (;;) {
        auto next = co_await rt::select_biased(requests, idle);
        if (next.index() == 1) continue;
        auto& request = std::get<0>(next);
        if (!request) co_return;
        request->reply.send(request->value + 1);
    }
}

asio::awaitable<void> call(rt::Sender<Request> requests, int count) {
    for (int i = 0; i < count; ++i) {
        auto [reply_tx, reply_rx] = rt::make_oneshot<int>();
        auto permit = requests.try_reserve();
        if (!permit) continue;  // Busy
        std::move(*permit).send(Request{i, std::move(reply_tx)});
        benchmark::DoNotOptimize(co_await reply_rx.receive());
    }
}

// One round trip per item; `callers` concurrent callers share the request channel.
void BM_RequestRoundTrip(benchmark::State& state) {
    const int callers = static_cast<int>(state.range(0));
    constexpr int per_caller = 2000;
    for (auto _ : state) {
        asio::io_context ctx(4);
        auto [tx, rx] = rt::make_channel<Request>(8192);
        auto [idle_tx, idle_rx] = rt::make_channel<int>(256);
        asio::co_spawn(asio::make_strand(ctx), serve(std::move(rx), std::move(idle_tx), std::move(idle_rx)),
                       asio::detached);
        for (int c = 0; c < callers; ++c)
            asio::co_spawn(asio::make_strand(ctx), call(tx, per_caller), asio::detached);
        tx.reset();
        std::vector<std::thread> pool;
        for (int t = 0; t < static_cast<int>(state.range(1)) - 1; ++t) pool.emplace_back([&] { ctx.run(); });
        ctx.run();
        for (auto& t : pool) t.join();
    }
    state.SetItemsProcessed(state.iterations() * callers * per_caller);
}
BENCHMARK(BM_RequestRoundTrip)
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({16, 1})
    ->Args({16, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Test helpers for the runtime primitives: run a coroutine on a multi-threaded io_context.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT_TRUE(condition)                         \
    if (!(condition)) {                                   \
        ADD_FAILURE() << "assertion failed: " #condition; \
        co_return;                                        \
    }

namespace corvantis::runtime::testing {

using Body = std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)>;

// Runs `body` on a strand of an io_context served by `threads` threads until the context runs
// out of work (so every task the body started must end, and nothing may stay parked), then
// rethrows the body's exception. A run longer than 30 s is stopped and reported.
inline void run_async(const Body& body, int threads = 4) {
    boost::asio::io_context ctx(threads);
    std::exception_ptr failure;
    std::atomic<bool> completed{false};
    auto strand = boost::asio::make_strand(ctx);
    boost::asio::co_spawn(strand, body(strand), [&](std::exception_ptr e) {
        failure = e;
        completed = true;
    });

    std::mutex mutex;
    std::condition_variable finished;
    bool returned = false;
    bool timed_out = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, std::chrono::seconds(30), [&] { return returned; })) {
            timed_out = true;
            ctx.stop();
        }
    });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
    ctx.run();
    for (auto& t : pool) t.join();
    {
        std::lock_guard lock(mutex);
        returned = true;
    }
    finished.notify_all();
    watchdog.join();
    if (timed_out)
        throw std::runtime_error("test body did not finish in 30 s (lost wake-up or parked waiter)");
    if (!completed) throw std::runtime_error("test body never completed");
    if (failure) std::rethrow_exception(failure);
}

// Sleeps the calling task.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace corvantis::runtime::testing

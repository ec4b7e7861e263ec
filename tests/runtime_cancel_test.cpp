// Per-operation cancellation of every wait through a slot bound to the operation itself: the
// wait completes with operation_aborted, and the primitive still works afterwards.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <functional>
#include <string>

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "runtime_test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = corvantis::runtime;
using namespace std::chrono_literals;
using rt::testing::run_async;
using rt::testing::sleep_for;

using Token = decltype(asio::bind_cancellation_slot(std::declval<asio::cancellation_slot>(),
                                                    asio::as_tuple(asio::use_awaitable)));

// Starts a wait with `token`, cancels it 2 ms later from the same strand with `type`, and
// expects operation_aborted.
asio::awaitable<void> expect_cancelled(
    const std::function<asio::awaitable<boost::system::error_code>(Token)>& wait,
    asio::cancellation_type type, std::string what) {
    asio::cancellation_signal signal;
    // The timer's handler emits on the same executor as the wait, so cancellation arrives while
    // the wait is parked.
    asio::steady_timer trigger(co_await asio::this_coro::executor, 2ms);
    trigger.async_wait([&](boost::system::error_code) { signal.emit(type); });
    // as_tuple delivers the error code as a value, so a cancelled wait returns operation_aborted
    // instead of throwing.
    auto ec = co_await wait(asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(ec, asio::error::operation_aborted) << what;
}

// Every wait is set up to block: the channel is empty, nothing was sent on the one-shot, the watch
// has not changed, the semaphore's only permit is held, and the task sleeps an hour. Each must end
// with operation_aborted under both terminal and total cancellation.
TEST(RuntimeCancel, EveryWaitHonoursItsBoundSlot) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<int>(1);
        auto [once_tx, once_rx] = rt::make_oneshot<int>();
        auto [watch_tx, watch_rx] = rt::make_watch(0);
        rt::Semaphore gate(1);
        // Takes the single permit, so async_acquire has to wait.
        auto held = gate.try_acquire();
        auto task = rt::spawn(ex, []() -> asio::awaitable<void> { co_await sleep_for(1h); }());

        for (auto type : {asio::cancellation_type::terminal, asio::cancellation_type::total}) {
            co_await expect_cancelled(
                [&](Token t) -> asio::awaitable<boost::system::error_code> {
                    auto [ec] = co_await rx.async_wait_ready(t);
                    co_return ec;
                },
                type, "channel");
            co_await expect_cancelled(
                [&](Token t) -> asio::awaitable<boost::system::error_code> {
                    auto [ec] = co_await once_rx.async_wait_ready(t);
                    co_return ec;
                },
                type, "one-shot");
            co_await expect_cancelled(
                [&](Token t) -> asio::awaitable<boost::system::error_code> {
                    auto [ec] = co_await watch_rx.async_wait_ready(t);
                    co_return ec;
                },
                type, "watch");
            co_await expect_cancelled(
                [&](Token t) -> asio::awaitable<boost::system::error_code> {
                    auto [ec, permit] = co_await gate.async_acquire(t);
                    // A cancelled acquire yields no permit, so the semaphore's count is untouched.
                    EXPECT_FALSE(permit);
                    co_return ec;
                },
                type, "semaphore");
            co_await expect_cancelled(
                [&](Token t) -> asio::awaitable<boost::system::error_code> {
                    auto [ec] = co_await task.async_wait_finished(t);
                    co_return ec;
                },
                type, "join");
        }

        // Nothing was taken or left parked by the cancelled waits.
        int v = 1;
        EXPECT_EQ(tx.try_send(std::move(v)), rt::SendStatus::Ok);
        EXPECT_EQ(co_await rx.receive(), 1);
        once_tx.send(2);
        EXPECT_EQ(co_await once_rx.receive(), 2);
        watch_tx.send(3);
        EXPECT_TRUE(co_await watch_rx.changed());
        // Releasing the held permit lets acquire succeed at once, which shows the cancelled
        // acquires did not consume it.
        held.reset();
        EXPECT_TRUE(co_await gate.acquire());
        // Abort ends the sleeping task, and join reports Aborted rather than a normal finish.
        task.abort();
        EXPECT_EQ((co_await task.join()).error(), rt::JoinError::Aborted);
    });
}

}  // namespace

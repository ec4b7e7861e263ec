// Join handles (value, failure, abort, bounded wait then abort, detached tasks) and the
// periodic tick (first tick at once, missed ticks skipped).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>
#include <string>

#include "runtime/oneshot.hpp"
#include "runtime/periodic_tick.hpp"
#include "runtime/task.hpp"
#include "runtime_test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = corvantis::runtime;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using rt::testing::run_async;
using rt::testing::sleep_for;

std::atomic<int> reported_failures{0};

class RuntimeTask : public ::testing::Test {
  protected:
    void SetUp() override {
        reported_failures = 0;
        rt::set_task_failure_handler([](std::exception_ptr) { ++reported_failures; });
    }
    void TearDown() override { rt::set_task_failure_handler(nullptr); }
};

TEST_F(RuntimeTask, JoinGivesValueOrFailure) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto answer = rt::spawn(ex, []() -> asio::awaitable<std::string> {
            co_await sleep_for(1ms);
            co_return "done";
        }());
        auto nothing = rt::spawn(ex, []() -> asio::awaitable<void> { co_return; }());
        auto broken = rt::spawn(ex, []() -> asio::awaitable<int> {
            co_await sleep_for(1ms);
            throw std::logic_error("broken invariant");
        }());
        EXPECT_EQ(co_await answer.join(), "done");
        EXPECT_TRUE((co_await nothing.join()).has_value());
        auto failed = co_await broken.join();
        CO_ASSERT_TRUE(!failed.has_value());
        EXPECT_EQ(failed.error(), rt::JoinError::Failed);
        EXPECT_TRUE(answer.is_finished());
    });
    EXPECT_EQ(reported_failures, 1);
}

TEST_F(RuntimeTask, AbortEndsWaitingTaskAndIsHarmlessAfterEnd) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto sleeper = rt::spawn(ex, []() -> asio::awaitable<int> {
            co_await sleep_for(1h);
            co_return 1;
        }());
        auto [tx, rx] = rt::make_oneshot<int>();
        auto waiter = rt::spawn(ex, [](rt::OneshotReceiver<int> r) -> asio::awaitable<void> {
            co_await r.receive();  // our own primitives end on abort too
        }(std::move(rx)));
        co_await sleep_for(2ms);
        sleeper.abort();
        waiter.abort();
        auto slept = co_await sleeper.join();
        CO_ASSERT_TRUE(!slept.has_value());
        EXPECT_EQ(slept.error(), rt::JoinError::Aborted);
        EXPECT_EQ((co_await waiter.join()).error(), rt::JoinError::Aborted);
        EXPECT_FALSE(tx.send(1));  // the aborted task dropped its receiver

        auto quick = rt::spawn(ex, []() -> asio::awaitable<int> { co_return 7; }());
        co_await quick.async_wait_finished(asio::use_awaitable);
        quick.abort();
        EXPECT_EQ(co_await quick.join(), 7);
    });
    EXPECT_EQ(reported_failures, 0);  // aborts are not failures
}

// The shutdown pattern: give a task a bounded time, then abort it.
TEST_F(RuntimeTask, BoundedWaitThenAbort) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto server = rt::spawn(ex, []() -> asio::awaitable<void> { co_await sleep_for(1h); }());
        auto waited = co_await (server.async_wait_finished(asio::use_awaitable) || sleep_for(5ms));
        EXPECT_EQ(waited.index(), 1u);
        EXPECT_FALSE(server.is_finished());
        server.abort();
        EXPECT_EQ((co_await server.join()).error(), rt::JoinError::Aborted);
    });
}

TEST_F(RuntimeTask, AbortBeforeFirstStepAndTaskThatCatchesIt) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto early = rt::spawn(ex, []() -> asio::awaitable<int> {
            co_await sleep_for(1h);
            co_return 1;
        }());
        early.abort();
        EXPECT_EQ((co_await early.join()).error(), rt::JoinError::Aborted);

        auto stubborn = rt::spawn(ex, []() -> asio::awaitable<int> {
            try {
                co_await sleep_for(1h);
            } catch (const boost::system::system_error&) {
                co_return 2;  // chose to finish with a value
            }
            co_return 1;
        }());
        co_await sleep_for(2ms);
        stubborn.abort();
        EXPECT_EQ(co_await stubborn.join(), 2);
    });
}

TEST_F(RuntimeTask, DroppedHandleDetachesTask) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_oneshot<int>();
        {
            auto handle = rt::spawn(ex, [](rt::OneshotSender<int> reply) -> asio::awaitable<void> {
                co_await sleep_for(2ms);
                reply.send(3);
            }(std::move(tx)));
        }
        EXPECT_EQ(co_await rx.receive(), 3);
    });
}

// ---- periodic tick ----

TEST(RuntimePeriodicTick, FirstTickIsDueAtOnce) {
    asio::io_context ctx;
    auto before = std::chrono::steady_clock::now();
    rt::PeriodicTick tick(ctx.get_executor(), 1h);
    auto first = tick.try_tick();
    ASSERT_TRUE(first.has_value());
    EXPECT_GE(first->due, before);
    EXPECT_FALSE(tick.try_tick().has_value());
    EXPECT_EQ(tick.next_due(), first->due + 1h);
    EXPECT_THROW(rt::PeriodicTick(ctx.get_executor(), 0s), std::invalid_argument);
}

TEST(RuntimePeriodicTick, NextDueSkipsMissedTicks) {
    using tp = std::chrono::steady_clock::time_point;
    const tp start{std::chrono::seconds(100)};
    struct Case {
        std::chrono::milliseconds late;  // how long after the due time the tick fired
        std::chrono::milliseconds next;  // next due time, from start
    };
    const Case cases[] = {
        {0ms, 10ms},   // on time
        {3ms, 10ms},   // late within the period: next grid point
        {10ms, 20ms},  // exactly one period late: that grid point has passed too
        {57ms, 60ms},  // several periods missed: one tick, then on the grid
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rt::next_tick_after(start, 10ms, start + c.late), start + c.next) << c.late.count();
    }
    auto huge = std::chrono::steady_clock::duration::max();
    EXPECT_EQ(rt::next_tick_after(start, huge, start), tp::max());
}

TEST(RuntimePeriodicTick, LateTickFiresOnceThenResumesOnGrid) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        constexpr auto period = 10ms;
        rt::PeriodicTick tick(ex, period);
        auto first = co_await tick.tick();
        co_await sleep_for(55ms);  // misses several ticks
        auto late = tick.try_tick();
        auto taken_at = std::chrono::steady_clock::now();
        CO_ASSERT_TRUE(late.has_value());
        EXPECT_EQ(late->due, first.due + period);  // the tick that was missed first
        EXPECT_GT(tick.next_due(), taken_at - period);
        EXPECT_EQ((tick.next_due() - first.due) % period, std::chrono::steady_clock::duration::zero());
        if (std::chrono::steady_clock::now() < tick.next_due()) {
            EXPECT_FALSE(tick.try_tick().has_value());
        }
        auto next = co_await tick.tick();
        EXPECT_GE(std::chrono::steady_clock::now(), next.due);
        EXPECT_EQ((next.due - first.due) % period, std::chrono::steady_clock::duration::zero());
    });
}

}  // namespace

// Biased wait over two sources: order, waiting for either, channel before tick, and no item
// lost when the wait is cancelled while producers on other threads keep sending. Also the
// channel alarm, through which a loop waits on one channel for a second channel or a tick.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <random>
#include <set>
#include <variant>

#include "runtime/channel.hpp"
#include "runtime/periodic_tick.hpp"
#include "runtime/select.hpp"
#include "runtime_test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = corvantis::runtime;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using rt::testing::run_async;
using rt::testing::sleep_for;

void send_all(rt::Sender<int>& tx, std::initializer_list<int> values) {
    for (int v : values) {
        int copy = v;
        ASSERT_EQ(tx.try_send(std::move(copy)), rt::SendStatus::Ok);
    }
}

TEST(RuntimeSelect, FirstSourceWinsUntilEmptyAndItsEndComesFirst) {
    run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        auto [a_tx, a_rx] = rt::make_channel<int>(4);
        auto [b_tx, b_rx] = rt::make_channel<int>(4);
        send_all(b_tx, {10, 11});
        send_all(a_tx, {1, 2});
        std::vector<std::pair<std::size_t, int>> seen;
        for (int i = 0; i < 3; ++i) {
            auto got = co_await rt::select_biased(a_rx, b_rx);
            if (got.index() == 0) seen.emplace_back(0, std::get<0>(got).value());
            if (got.index() == 1) seen.emplace_back(1, std::get<1>(got).value());
        }
        EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, int>>{{0, 1}, {0, 2}, {1, 10}}));
        a_tx.reset();  // the first source's end is taken before the second's items
        auto end = co_await rt::select_biased(a_rx, b_rx);
        EXPECT_EQ(end.index(), 0u);
        EXPECT_EQ(std::get<0>(end), std::nullopt);
        EXPECT_EQ(b_rx.try_receive().value(), 11);
    });
}

TEST(RuntimeSelect, WakesForEitherSource) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [a_tx, a_rx] = rt::make_channel<int>(4);
        auto [b_tx, b_rx] = rt::make_channel<int>(4);
        asio::co_spawn(
            asio::make_strand(ex),
            [](rt::Sender<int> tx) -> asio::awaitable<void> {
                co_await sleep_for(5ms);
                int v = 5;
                tx.try_send(std::move(v));
            }(b_tx),
            asio::detached);
        auto got = co_await rt::select_biased(a_rx, b_rx);
        EXPECT_EQ(got.index(), 1u);
        EXPECT_EQ(std::get<1>(got), 5);
    });
}

TEST(RuntimeSelect, CommandsComeBeforeTheTick) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<int>(4);
        rt::PeriodicTick tick(ex, 1h);  // first tick due at once
        send_all(tx, {1, 2});
        EXPECT_EQ((co_await rt::select_biased(rx, tick)).index(), 0u);
        EXPECT_EQ((co_await rt::select_biased(rx, tick)).index(), 0u);
        EXPECT_EQ((co_await rt::select_biased(rx, tick)).index(), 1u);
        // No command and no due tick: a timer racing the wait wins (`||` flattens the variant).
        auto waited = co_await (rt::select_biased(rx, tick) || sleep_for(5ms));
        EXPECT_EQ(waited.index(), 2u);
    });
}

// Producers on other threads fill both channels while the consumer's waits are cancelled at
// random moments through their cancellation slot. Every item sent is received exactly once:
// a cancelled wait takes nothing, a completed one hands over what it took.
TEST(RuntimeSelect, CancelledWaitsLoseNoItem) {
    constexpr int per_channel = 2000;
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [a_tx, a_rx] = rt::make_channel<int>(16);
        auto [b_tx, b_rx] = rt::make_channel<int>(16);
        auto produce = [](rt::Sender<int> tx, int base) -> asio::awaitable<void> {
            std::minstd_rand rng(static_cast<unsigned>(base + 1));
            for (int i = 0; i < per_channel; ++i) {
                int v = base + i;
                while (tx.try_send(std::move(v)) == rt::SendStatus::Full) co_await sleep_for(50us);
                if (rng() % 8 == 0) co_await sleep_for(std::chrono::microseconds(rng() % 300));
            }
        };
        struct Canceller {
            explicit Canceller(const asio::any_io_executor& e) : timer(e) {}
            asio::cancellation_signal signal;
            asio::steady_timer timer;
        };
        auto strand = co_await asio::this_coro::executor;  // the waits and the cancels share it
        std::set<int> received;
        int cancelled = 0;
        std::minstd_rand rng(7);
        // The first wait ends before any producer starts, so at least one wait is surely
        // cancelled while parked; how many later ones are depends on the machine's speed.
        bool producers_started = false;
        for (;;) {
            auto canceller = std::make_shared<Canceller>(strand);
            canceller->timer.expires_after(std::chrono::microseconds(producers_started ? rng() % 200 : 0));
            canceller->timer.async_wait([canceller](boost::system::error_code ec) {
                if (!ec) canceller->signal.emit(asio::cancellation_type::terminal);
            });
            auto [failure, got] = co_await asio::co_spawn(
                strand, rt::select_biased(a_rx, b_rx),
                asio::bind_cancellation_slot(canceller->signal.slot(), asio::as_tuple(asio::use_awaitable)));
            canceller->timer.cancel();
            if (!producers_started) {
                asio::co_spawn(asio::make_strand(ex), produce(std::move(b_tx), 100000), asio::detached);
                asio::co_spawn(asio::make_strand(ex), produce(std::move(a_tx), 0), asio::detached);
                producers_started = true;
            }
            if (failure) {
                ++cancelled;
                continue;
            }
            auto& item = got.index() == 0 ? std::get<0>(got) : std::get<1>(got);
            if (!item) break;  // one channel has ended; the other may still hold items
            EXPECT_TRUE(received.insert(*item).second) << "duplicate " << *item;
        }
        while (auto rest = co_await a_rx.receive()) EXPECT_TRUE(received.insert(*rest).second);
        while (auto rest = co_await b_rx.receive()) EXPECT_TRUE(received.insert(*rest).second);
        EXPECT_EQ(received.size(), 2u * per_channel);
        EXPECT_GT(cancelled, 0);
    });
}

TEST(RuntimeSelect, CancelledThroughSlotThrowsAborted) {
    run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        auto [a_tx, a_rx] = rt::make_channel<int>(1);
        auto [b_tx, b_rx] = rt::make_channel<int>(1);
        asio::cancellation_signal signal;
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer trigger(ex, 5ms);
        trigger.async_wait(
            [&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
        bool aborted = false;
        try {
            co_await asio::co_spawn(ex, rt::select_biased(a_rx, b_rx),
                                    asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
        } catch (const boost::system::system_error& e) {
            aborted = e.code() == asio::error::operation_aborted;
        }
        EXPECT_TRUE(aborted);
        send_all(b_tx, {3});
        EXPECT_EQ(std::get<1>(co_await rt::select_biased(a_rx, b_rx)), 3);
    });
}

// ---- channel alarm ----

TEST(RuntimeChannelAlarm, RaisedAlarmWakesTheReadyWaitOnceAndNotReceive) {
    run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<int>(4);
        const rt::ChannelAlarm alarm = rx.alarm();
        alarm.raise();
        alarm.raise();  // still one alarm
        co_await rx.async_wait_ready(asio::use_awaitable);
        EXPECT_TRUE(rx.take_alarm());
        EXPECT_FALSE(rx.take_alarm());
        // A plain receive waits for items only, alarm or not.
        alarm.raise();
        auto waited = co_await (rx.receive() || sleep_for(5ms));
        EXPECT_EQ(waited.index(), 1u);
        EXPECT_TRUE(rx.take_alarm());
        rt::ChannelAlarm{}.raise();  // an alarm of no channel does nothing
    });
    auto [tx, rx] = rt::make_channel<int>(1);
    const rt::ChannelAlarm orphan = rx.alarm();
    rx.reset();
    orphan.raise();  // no receiver: harmless
    tx.reset();
    orphan.raise();  // the channel has gone: harmless
}

// The dispatcher's loop: requests before notices, waiting on the request channel alone while each
// notice raises its alarm. Notices sent from other threads at any moment are all seen, and a
// request queued with notices is still taken first.
TEST(RuntimeChannelAlarm, LinkedChannelWakesTheFirstAndLosesNothing) {
    constexpr int notices = 500;
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [req_tx, req_rx] = rt::make_channel<int>(4);
        auto [note_tx, note_rx] = rt::make_channel<int>(notices);
        note_rx.raise_on_item(req_rx.alarm());
        send_all(note_tx, {-1});
        send_all(req_tx, {1});
        for (int i = 0; i < 2; ++i) {
            asio::co_spawn(
                asio::make_strand(ex),
                [](rt::Sender<int> tx, int base) -> asio::awaitable<void> {
                    for (int k = 0; k < notices / 2; ++k) {
                        int v = base + k;
                        EXPECT_EQ(tx.try_send(std::move(v)), rt::SendStatus::Ok);
                        if (k % 16 == 0) co_await sleep_for(50us);
                    }
                }(note_tx, 1000 * (i + 1)),
                asio::detached);
        }
        note_tx.reset();
        std::vector<int> order;
        int seen = 0;
        while (seen < notices + 1) {
            if (auto request = req_rx.try_receive()) {
                order.push_back(*request);
                continue;
            }
            (void)req_rx.take_alarm();
            if (auto notice = note_rx.try_receive()) {
                if (order.size() < 2) order.push_back(*notice);
                ++seen;
                continue;
            }
            co_await req_rx.async_wait_ready(asio::use_awaitable);
        }
        EXPECT_EQ(order, (std::vector<int>{1, -1}));
    });
}

TEST(RuntimeChannelAlarm, PeriodicAlarmTicksAtOnceSkipsMissedTicksAndStops) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<int>(4);
        EXPECT_THROW(rt::PeriodicAlarm(ex, 0s, rx.alarm()), std::invalid_argument);
        {
            rt::PeriodicAlarm tick(ex, 10ms, rx.alarm());
            co_await rx.async_wait_ready(asio::use_awaitable);  // the first tick is due at once
            EXPECT_TRUE(rx.take_alarm());
            co_await sleep_for(55ms);  // several ticks come while the receiver is busy: one alarm
            EXPECT_TRUE(rx.take_alarm());
            EXPECT_FALSE(rx.take_alarm());
            co_await rx.async_wait_ready(asio::use_awaitable);  // the next tick, on its own
            EXPECT_TRUE(rx.take_alarm());
        }
        // Stopped: no tick wakes the wait any more.
        auto waited = co_await (rx.async_wait_ready(asio::use_awaitable) || sleep_for(40ms));
        EXPECT_EQ(waited.index(), 1u);
        EXPECT_FALSE(rx.take_alarm());
    });
}

}  // namespace

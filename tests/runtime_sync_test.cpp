// One-shot replies, the watch channel, the semaphore and the wait group, across threads and under cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <stdexcept>
#include <vector>

#include "runtime/oneshot.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_group.hpp"
#include "runtime/watch.hpp"
#include "runtime_test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = corvantis::runtime;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using rt::testing::run_async;
using rt::testing::sleep_for;

// ---- one-shot ----

// Continues a task after what is already queued on its strand: a sender spawned on the receiver's
// strand that yields first acts only once the receiver is parked.
asio::awaitable<void> yield_to(asio::any_io_executor ex) {
    // Posting never runs the continuation inline, even when the caller already runs on ex, so
    // whatever was queued on ex first, such as the receiver reaching its await, goes before it.
    co_await asio::post(ex, asio::use_awaitable);
}

TEST(RuntimeOneshot, ReplyFromAnotherTaskArrives) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // A move-only payload shows the reply is moved from sender to receiver, never copied.
        auto [tx, rx] = rt::make_oneshot<std::unique_ptr<int>>();
        // The sender runs on the same executor and yields first, so the receive below is already
        // parked and the value arrives through the wake-up path, not as a ready value.
        asio::co_spawn(
            ex,
            [](asio::any_io_executor on,
               rt::OneshotSender<std::unique_ptr<int>> sender) -> asio::awaitable<void> {
                co_await yield_to(on);
                EXPECT_TRUE(sender.send(std::make_unique<int>(42)));
            }(ex, std::move(tx)),
            asio::detached);
        auto got = co_await rx.receive();
        CO_ASSERT_TRUE(got && *got);
        EXPECT_EQ(**got, 42);
        // One value uses the channel up: a second try reports Closed, not an empty wait.
        EXPECT_EQ(rx.try_receive().error(), rt::TryReceiveError::Closed);  // used up
    });
}

TEST(RuntimeOneshot, DroppedSenderWakesReceiverClosed) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_oneshot<int>();
        asio::co_spawn(
            ex,
            [](asio::any_io_executor on, rt::OneshotSender<int> sender) -> asio::awaitable<void> {
                co_await yield_to(on);
                // Dropping the sender while the receiver is parked completes the receive with
                // nullopt instead of leaving it waiting forever.
                sender.reset();
            }(ex, std::move(tx)),
            asio::detached);
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
    });
}

TEST(RuntimeOneshot, SendAfterReceiverDroppedIsNoOp) {
    auto [tx, rx] = rt::make_oneshot<std::shared_ptr<int>>();
    EXPECT_FALSE(tx.is_closed());
    rx.reset();
    EXPECT_TRUE(tx.is_closed());
    auto value = std::make_shared<int>(1);
    // With the receiver gone, send reports false and does not deliver.
    EXPECT_FALSE(tx.send(value));
    EXPECT_EQ(value.use_count(), 1);  // the reply was discarded, not kept
}

// Send, drop and receive race on different threads; each pair ends in exactly one outcome.
TEST(RuntimeOneshot, RacingSendAndDropEndInOneOutcome) {
    constexpr int pairs = 2000;
    std::atomic<int> sent_ok{0};
    // received and closed are only touched from the test coroutine; sent_ok is atomic because the
    // posted sends may run on other threads.
    int received = 0;
    int closed = 0;
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        for (int i = 0; i < pairs; ++i) {
            auto [tx, rx] = rt::make_oneshot<int>();
            // The sender lives inside the posted handler; when the handler skips sending (i%3==0)
            // it drops the sender as it is destroyed, which closes the channel.
            asio::post(ex, [sender = std::make_shared<rt::OneshotSender<int>>(std::move(tx)), i, &sent_ok] {
                if (i % 3 != 0 && sender->send(i)) ++sent_ok;
            });
            // rx is destroyed at the end of this iteration, racing the posted send; such a send
            // may succeed or fail, and only sent_ok sees it.
            if (i % 5 == 0) continue;  // the receiver goes at once
            if (auto got = co_await rx.receive()) {
                EXPECT_EQ(*got, i);
                ++received;
            } else {
                ++closed;
            }
        }
    });
    // run_async returns once every posted send has run.
    EXPECT_EQ(received + closed, pairs - pairs / 5);
    // Worked numbers for pairs=2000: senders dropped unsent are i%3==0, 667 of them; 134 of those
    // (i%15==0) also drop their receiver at once, leaving 533 kept receivers that see Closed. The
    // other 1067 kept receivers get their value.
    EXPECT_EQ(closed, pairs / 3 + 1 - (pairs / 15 + 1));  // dropped senders of kept receivers
    // Sends to receivers dropped at once may still land first, so sent_ok can exceed received but
    // never fall short of it.
    EXPECT_GE(sent_ok.load(), received);
}

TEST(RuntimeOneshot, CancelledReceiveKeepsLaterValue) {
    run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_oneshot<int>();
        // The timer wins, and || cancels the parked receive.
        auto first = co_await (rx.receive() || sleep_for(3ms));
        EXPECT_EQ(first.index(), 1u);
        // A cancelled receive does not close the channel: the value sent afterwards reaches the
        // next receive.
        tx.send(5);
        EXPECT_EQ(co_await rx.receive(), 5);
    });
}

// ---- watch ----

TEST(RuntimeWatch, SendWakesEveryReceiver) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_watch(false);
        auto [done_tx, done_rx] = rt::make_channel<bool>(3);
        // started lets the test wait until each watcher has run; a watcher may still be between
        // its started send and parking in changed() when the value is sent, and it must report
        // true either way.
        auto [started_tx, started_rx] = rt::make_channel<int>(3);
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(
                asio::make_strand(ex),
                [](rt::WatchReceiver<bool> watcher, rt::Sender<bool> done,
                   rt::Sender<int> started) -> asio::awaitable<void> {
                    started.try_send(1);
                    bool changed = co_await watcher.changed();
                    // changed() reports false once all senders are gone, which would send false
                    // and fail the check below.
                    bool value = changed && watcher.borrow();
                    done.try_send(std::move(value));
                }(rx, done_tx, started_tx),
                asio::detached);
        }
        // Dropping these copies leaves the watchers' copies as the only senders, so done_rx ends
        // after the third watcher reports.
        done_tx.reset();
        started_tx.reset();
        for (int i = 0; i < 3; ++i) {
            auto started = co_await started_rx.receive();
            CO_ASSERT_TRUE(started);
        }
        EXPECT_TRUE(tx.send(true));
        int woken = 0;
        while (auto value = co_await done_rx.receive()) {
            EXPECT_TRUE(*value);
            ++woken;
        }
        EXPECT_EQ(woken, 3);
    });
}

TEST(RuntimeWatch, SendersGoneEndsTheWaitAfterUnseenValue) {
    run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_watch(0);
        // The copy is a second sender; the watch stays open until both are gone.
        auto other = tx;
        other.send(1);
        tx.reset();
        other.reset();
        EXPECT_TRUE(co_await rx.changed());  // the value sent before the end is still reported
        EXPECT_EQ(rx.borrow(), 1);
        // Nothing is unseen and no sender remains, so this wait ends at once with false.
        EXPECT_FALSE(co_await rx.changed());
    });
}

TEST(RuntimeWatch, SubscribeCountsCurrentValueAsSeen) {
    run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_watch(0);
        rx.reset();
        EXPECT_FALSE(tx.send(1));  // nobody listens; the value is kept
        // A new receiver starts with the current value counted as seen, so only later sends wake
        // it.
        auto late = tx.subscribe();
        EXPECT_EQ(late.borrow(), 1);
        auto waited = co_await (late.changed() || sleep_for(3ms));
        EXPECT_EQ(waited.index(), 1u);  // nothing unseen: the timer wins and the wait is cancelled
        tx.send(2);
        EXPECT_TRUE(co_await late.changed());
        EXPECT_EQ(late.borrow(), 2);
    });
}

// ---- semaphore ----

TEST(RuntimeSemaphore, TryAcquireWhenNoneFree) {
    rt::Semaphore gate(2);
    auto a = gate.try_acquire();
    auto b = gate.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(gate.try_acquire().has_value());
    EXPECT_EQ(gate.available(), 0u);
    a.reset();
    EXPECT_EQ(gate.available(), 1u);
    EXPECT_TRUE(gate.try_acquire().has_value());  // taken and given back at once
    EXPECT_EQ(gate.available(), 1u);
    // Counts above max_permits are rejected at construction; max_permits itself is accepted.
    EXPECT_THROW(rt::Semaphore(rt::Semaphore::max_permits + 1), std::invalid_argument);
    EXPECT_NO_THROW(rt::Semaphore(rt::Semaphore::max_permits));
}

TEST(RuntimeSemaphore, WaitersAreServedInOrderAndCancelledOnesTakeNothing) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        rt::Semaphore gate(1);
        auto held = gate.try_acquire();
        auto [order_tx, order_rx] = rt::make_channel<int>(8);
        // The three waits are started from this coroutine, so they queue in id order whatever
        // threads their completions later run on. Each holds its permit until its handler returns.
        asio::cancellation_signal cancel_second;
        bool second_aborted = false;
        for (int id = 0; id < 3; ++id) {
            auto handler = asio::bind_executor(
                ex, [order = order_tx, id, &second_aborted](boost::system::error_code ec,
                                                             rt::SemaphorePermit permit) mutable {
                    if (ec) {
                        // A cancelled waiter completes with operation_aborted and an empty permit.
                        second_aborted = (id == 1 && ec == asio::error::operation_aborted && !permit);
                        return;
                    }
                    // The permit is destroyed when this handler returns, which hands it to the
                    // next queued waiter.
                    order.try_send(std::move(id));
                });
            if (id == 1) {
                gate.async_acquire(asio::bind_cancellation_slot(cancel_second.slot(), std::move(handler)));
            } else {
                gate.async_acquire(std::move(handler));
            }
        }
        // The handlers hold the remaining copies, so order_rx ends once every handler has run and
        // been destroyed.
        order_tx.reset();
        // The permit is still held, so waiter 1 is cancelled while queued; on release the permit
        // goes from waiter 0 straight to waiter 2.
        cancel_second.emit(asio::cancellation_type::terminal);  // gives up before its turn
        held.reset();
        std::vector<int> order;
        while (auto id = co_await order_rx.receive()) order.push_back(*id);
        EXPECT_TRUE(second_aborted);
        EXPECT_EQ(order, (std::vector<int>{0, 2}));
        EXPECT_EQ(gate.available(), 1u);  // the cancelled waiter kept no permit
    });
}

TEST(RuntimeSemaphore, NeverMoreHoldersThanPermitsAcrossThreads) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        rt::Semaphore gate(2);
        std::atomic<int> holders{0};
        std::atomic<int> peak{0};
        auto [done_tx, done_rx] = rt::make_channel<int>(8);
        for (int t = 0; t < 8; ++t) {
            asio::co_spawn(
                asio::make_strand(ex),
                [](rt::Semaphore& g, std::atomic<int>& h, std::atomic<int>& p,
                   rt::Sender<int> done) -> asio::awaitable<void> {
                    for (int i = 0; i < 200; ++i) {
                        // An if, not ?: -- g++ 12 mishandles temporaries with destructors in a co_await (docs/design.md).
                        std::optional<rt::SemaphorePermit> permit;
                        // Even rounds try without waiting and may get nothing (skipped below); odd
                        // rounds park until a permit frees.
                        if (i % 2 == 0) {
                            permit = g.try_acquire();
                        } else {
                            permit = co_await g.acquire();
                        }
                        if (!permit) continue;
                        int now = ++h;
                        int seen = p.load();
                        // Raises peak to now unless it already holds more; on failure
                        // compare_exchange_weak reloads seen, so the loop also stops once another
                        // strand records a higher count.
                        while (now > seen && !p.compare_exchange_weak(seen, now)) {
                        }
                        // Yielding while holding the permit lets other strands run, so any excess
                        // holder would show up in peak.
                        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                        --h;
                    }
                    int one = 1;
                    done.try_send(std::move(one));
                }(gate, holders, peak, done_tx),
                asio::detached);
        }
        done_tx.reset();
        int finished = 0;
        while (co_await done_rx.receive()) ++finished;
        EXPECT_EQ(finished, 8);
        EXPECT_LE(peak.load(), 2);
        // Every permit was given back when its holder's scope ended.
        EXPECT_EQ(gate.available(), 2u);
    });
}

}  // namespace

// ---- wait group ----

TEST(RuntimeWaitGroup, WaitEndsOnlyWhenTheLastMemberHasLeft) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        rt::WaitGroup group;
        // A group with no members completes the wait at once.
        co_await group.wait_empty();  // no member: at once
        std::atomic<int> ended{0};
        // group.join() is evaluated as each task is created, so all three tokens exist before the
        // wait below starts; delays are 0, 5 and 10 ms.
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(
                ex,
                [](rt::WaitGroupToken token, std::atomic<int>& count, int delay) -> asio::awaitable<void> {
                    co_await sleep_for(std::chrono::milliseconds(delay));
                    // The count is raised before the token is released, so the wait below cannot
                    // end with it still short.
                    ++count;
                    token.release();
                }(group.join(), ended, 5 * i),
                asio::detached);
        }
        EXPECT_EQ(group.members(), 3u);
        co_await group.wait_empty();
        EXPECT_EQ(ended.load(), 3);
        EXPECT_EQ(group.members(), 0u);
    });
}

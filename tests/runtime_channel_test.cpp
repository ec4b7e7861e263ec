// Bounded channel: send answers, delivery after the last sender, receiver drop, permits,
// many producers on many threads, and cancellation of a waiting receive.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime_test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = corvantis::runtime;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using rt::testing::run_async;
using rt::testing::sleep_for;

// With capacity 2, two sends fit and the third is Full, leaving the value with the caller. After
// one receive, the refused value fits. Once the receiver is gone, sends and reservations both
// answer Closed, and the value again stays with the caller.
TEST(RuntimeChannel, TrySendAnswersOkFullClosedAndKeepsRefusedValue) {
    auto [tx, rx] = rt::make_channel<std::unique_ptr<int>>(2);
    auto value = std::make_unique<int>(1);
    EXPECT_EQ(tx.try_send(std::move(value)), rt::SendStatus::Ok);
    // An accepted send moves the value out, leaving the caller's pointer null.
    EXPECT_EQ(value, nullptr);
    value = std::make_unique<int>(2);
    EXPECT_EQ(tx.try_send(std::move(value)), rt::SendStatus::Ok);
    value = std::make_unique<int>(3);
    EXPECT_EQ(tx.try_send(std::move(value)), rt::SendStatus::Full);
    ASSERT_NE(value, nullptr);  // refused: still the caller's
    EXPECT_EQ(*value, 3);

    EXPECT_EQ(**rx.try_receive(), 1);  // a taken item frees its slot
    EXPECT_EQ(tx.try_send(std::move(value)), rt::SendStatus::Ok);
    EXPECT_EQ(rx.size(), 2u);

    rx.reset();
    EXPECT_TRUE(tx.is_closed());
    value = std::make_unique<int>(4);
    EXPECT_EQ(tx.try_send(std::move(value)), rt::SendStatus::Closed);
    ASSERT_NE(value, nullptr);
    EXPECT_FALSE(tx.try_reserve().has_value());
    EXPECT_EQ(tx.try_reserve().error(), rt::SendStatus::Closed);
}

// A capacity of 0 is rejected at creation with invalid_argument, not at the first send.
TEST(RuntimeChannel, ZeroCapacityIsRefused) {
    try {
        (void)rt::make_channel<int>(0);
        FAIL() << "capacity 0 accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "mpsc bounded channel requires buffer > 0");
    }
}

// The copy is a second sender, so the channel ends only when both are reset, and even then the
// items queued before are delivered first. After the end, receive keeps returning nullopt, and
// try_receive reports Closed rather than Empty.
TEST(RuntimeChannel, QueuedItemsAreDeliveredAfterLastSenderThenEnd) {
    run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<std::string>(4);
        auto second = tx;
        std::string a = "a", b = "b", c = "c";
        EXPECT_EQ(tx.try_send(std::move(a)), rt::SendStatus::Ok);
        EXPECT_EQ(second.try_send(std::move(b)), rt::SendStatus::Ok);
        EXPECT_EQ(tx.try_send(std::move(c)), rt::SendStatus::Ok);
        tx.reset();
        EXPECT_EQ(rx.try_receive().value(), "a");  // one sender left: not ended
        second.reset();
        EXPECT_EQ(co_await rx.receive(), "b");
        EXPECT_EQ(co_await rx.receive(), "c");
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
        EXPECT_EQ(rx.try_receive().error(), rt::TryReceiveError::Closed);
    });
}

// The only sender is moved into a task on another strand and reset after 5 ms. The receiver,
// waiting meanwhile, must wake with nullopt.
TEST(RuntimeChannel, LastSenderLeavingWakesParkedReceiver) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<int>(1);
        asio::co_spawn(
            asio::make_strand(ex),
            [](rt::Sender<int> sender) -> asio::awaitable<void> {
                co_await sleep_for(5ms);
                sender.reset();
            }(std::move(tx)),
            asio::detached);
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
    });
}

// A queued message that owns a reply channel: dropping the receiver must release it, so the
// caller waiting for the reply wakes with "closed" instead of hanging.
TEST(RuntimeChannel, ReceiverDropDestroysQueuedItemsAndWakesTheirReplies) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        struct Message {
            rt::OneshotSender<int> reply;
        };
        auto [tx, rx] = rt::make_channel<Message>(4);
        auto [reply_tx, reply_rx] = rt::make_oneshot<int>();
        Message message{std::move(reply_tx)};
        EXPECT_EQ(tx.try_send(std::move(message)), rt::SendStatus::Ok);
        asio::co_spawn(
            asio::make_strand(ex),
            [](rt::Receiver<Message> receiver) -> asio::awaitable<void> {
                co_await sleep_for(5ms);
                receiver.reset();
            }(std::move(rx)),
            asio::detached);
        // Dropping the receiver destroys the queued Message and its OneshotSender, so this receive
        // ends with nullopt. A later send on the same channel answers Closed.
        EXPECT_EQ(co_await reply_rx.receive(), std::nullopt);
        Message late{rt::make_oneshot<int>().first};
        EXPECT_EQ(tx.try_send(std::move(late)), rt::SendStatus::Closed);
    });
}

// With capacity 2, the held permit and the inner one take both slots, so a plain send is Full.
// After tx is reset, the outstanding permit still counts as a sender, and the channel ends only
// after the permit's value is sent.
TEST(RuntimeChannel, PermitHoldsSlotAndKeepsChannelOpen) {
    run_async([](asio::any_io_executor) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<int>(2);
        auto permit = tx.try_reserve();
        CO_ASSERT_TRUE(permit.has_value());
        {
            auto unused = tx.try_reserve();
            CO_ASSERT_TRUE(unused.has_value());
            int v = 9;
            EXPECT_EQ(tx.try_send(std::move(v)), rt::SendStatus::Full);
        }  // the unused permit gives its slot back
        int v = 1;
        EXPECT_EQ(tx.try_send(std::move(v)), rt::SendStatus::Ok);
        tx.reset();
        EXPECT_EQ(co_await rx.receive(), 1);
        EXPECT_EQ(rx.try_receive().error(), rt::TryReceiveError::Empty);  // the permit is a sender
        // Sending consumes the permit, which is why the receive after the next one ends the
        // channel.
        std::move(*permit).send(2);
        EXPECT_EQ(co_await rx.receive(), 2);
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
    });
}

// The receiver is dropped while a permit is outstanding. Sending through the permit then keeps no
// copy of the value, so use_count is back to 1.
TEST(RuntimeChannel, PermitSendAfterReceiverDropDestroysValue) {
    auto [tx, rx] = rt::make_channel<std::shared_ptr<int>>(1);
    auto permit = tx.try_reserve();
    ASSERT_TRUE(permit.has_value());
    rx.reset();
    auto value = std::make_shared<int>(1);
    std::move(*permit).send(value);
    EXPECT_EQ(value.use_count(), 1);
}

// Producers on other threads than the receiver; a full channel makes a producer yield and
// retry. Every item arrives once, in order per producer, and the end comes after all of them.
TEST(RuntimeChannel, ManyProducersOnManyThreadsLoseNothing) {
    // Four producers of 3000 items each go through a channel of 8, 12000 items in all, so
    // producers often find it full.
    constexpr int producers = 4;
    constexpr int per_producer = 3000;
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<std::pair<int, int>>(8);
        for (int p = 0; p < producers; ++p) {
            asio::co_spawn(
                asio::make_strand(ex),
                [](rt::Sender<std::pair<int, int>> sender, int id) -> asio::awaitable<void> {
                    for (int i = 0; i < per_producer; ++i) {
                        std::pair<int, int> item{id, i};
                        // On Full the item stays with the producer. Posting to its own executor
                        // yields, so the receiver can drain before the retry.
                        while (sender.try_send(std::move(item)) == rt::SendStatus::Full) {
                            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                        }
                    }
                }(tx, p),
                asio::detached);
        }
        // Dropping the original leaves only the producers' copies, so receive ends after the last
        // producer's last item.
        tx.reset();
        std::vector<int> next(producers, 0);
        int total = 0;
        while (auto item = co_await rx.receive()) {
            // next[id] is the index expected next from that producer. Any loss, duplicate or
            // reordering within one producer breaks the equality.
            EXPECT_EQ(item->second, next[static_cast<std::size_t>(item->first)]++);
            ++total;
        }
        EXPECT_EQ(total, producers * per_producer);
    });
}

TEST(RuntimeChannel, CancelledReceiveTakesNothing) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<int>(2);
        // Cancelled by a racing timer.
        auto first = co_await (rx.receive() || sleep_for(5ms));
        EXPECT_EQ(first.index(), 1u);

        // Cancelled through a bound cancellation slot, emitted on the waiting task's strand.
        auto strand = asio::make_strand(ex);
        asio::cancellation_signal signal;
        auto [done_tx, done_rx] = rt::make_oneshot<bool>();
        // The receive runs on `strand` with the signal's slot bound to its completion. The handler
        // reports whether the coroutine ended with operation_aborted.
        asio::co_spawn(
            strand, [](rt::Receiver<int>& r) -> asio::awaitable<void> { co_await r.receive(); }(rx),
            asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                bool aborted = false;
                try {
                    if (e) std::rethrow_exception(e);
                } catch (const boost::system::system_error& err) {
                    aborted = err.code() == asio::error::operation_aborted;
                }
                done_tx.send(aborted);
            }));
        // Waiting first lets the receive park before the signal is emitted.
        co_await sleep_for(5ms);
        // The emit is posted onto the receive's strand, because an Asio cancellation signal is not
        // safe to emit from another thread.
        asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
        EXPECT_EQ(co_await done_rx.receive(), true);

        // Neither cancelled receive took an item, so the 7 sent now is the next one received.
        int v = 7;
        EXPECT_EQ(tx.try_send(std::move(v)), rt::SendStatus::Ok);
        EXPECT_EQ(co_await rx.receive(), 7);
    });
}

}  // namespace

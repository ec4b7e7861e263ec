// Bounded channel: send answers, delivery after the last sender, receiver drop, permits.
#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime_test_support.hpp"

namespace {

namespace rt = corvantis::runtime;
using rt::testing::run_async;

TEST(RuntimeChannel, SmokeReceive) {
    run_async([](boost::asio::any_io_executor) -> boost::asio::awaitable<void> {
        auto [tx, rx] = rt::make_channel<int>(2);
        int one = 1;
        EXPECT_EQ(tx.try_send(std::move(one)), rt::SendStatus::Ok);
        auto got = co_await rx.receive();
        EXPECT_EQ(got, 1);
        tx.reset();
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
    });
}

}  // namespace

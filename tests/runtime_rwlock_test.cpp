// The read-write lock: shared readers, exclusive writers, arrival order, cancellation, and mutual
// exclusion across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/task.hpp"
#include "runtime_test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = corvantis::runtime;
using namespace std::chrono_literals;
using rt::LockMode;
using rt::LockPermit;
using rt::testing::run_async;
using rt::testing::sleep_for;

TEST(RuntimeRwLock, TryLockSharesReadersAndExcludesWriters) {
    rt::RwLock<int> lock(7);
    auto a = lock.try_read();
    auto b = lock.try_read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(**a, 7);
    EXPECT_FALSE(lock.try_write());
    a->release();
    EXPECT_FALSE(lock.try_write());
    b.reset();
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    **w = 8;
    EXPECT_FALSE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
    w.reset();
    EXPECT_EQ(**lock.try_read(), 8);
}

// Each waiter logs "<name>+" once it holds the lock and "<name>-" as it lets go; a queued writer is
// not overtaken by a reader that comes later, and readers queued together enter together.
TEST(RuntimeRwLock, WaitersEnterInArrivalOrder) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        rt::RawRwLock lock;
        auto held = lock.try_lock(LockMode::Shared);
        auto [log_tx, log_rx] = rt::make_channel<std::string>(32);
        // Holds a granted lock for a moment, then lets go.
        auto hold = [](LockPermit permit, rt::Sender<std::string> log,
                       std::string name) -> asio::awaitable<void> {
            co_await sleep_for(5ms);
            std::string out = name + "-";
            log.try_send(std::move(out));
            permit.release();
        };
        // The waits are started from this coroutine, so they queue in this order whatever threads
        // run later; every completion and holder runs on this strand.
        const std::pair<LockMode, const char*> arrivals[] = {{LockMode::Exclusive, "w1"},
                                                             {LockMode::Shared, "r1"},
                                                             {LockMode::Shared, "r2"},
                                                             {LockMode::Exclusive, "w2"},
                                                             {LockMode::Shared, "r3"}};
        for (const auto& [mode, name] : arrivals) {
            lock.async_lock(
                mode, asio::bind_executor(ex, [ex, hold, log = log_tx, n = std::string(name)](
                                                  boost::system::error_code ec, LockPermit permit) mutable {
                    if (ec) return;
                    std::string in = n + "+";
                    log.try_send(std::move(in));
                    asio::co_spawn(ex, hold(std::move(permit), log, n), asio::detached);
                }));
        }
        EXPECT_FALSE(lock.try_lock(LockMode::Shared));  // would overtake the queued writer
        log_tx.reset();
        held.reset();
        std::vector<std::string> log;
        while (auto line = co_await log_rx.receive()) log.push_back(*line);
        CO_ASSERT_TRUE(log.size() == 10u);
        EXPECT_EQ(log[0], "w1+");
        EXPECT_EQ(log[1], "w1-");
        // r1 and r2 hold the lock at the same time, then w2 alone, then r3.
        std::vector<std::string> both(log.begin() + 2, log.begin() + 4);
        std::sort(both.begin(), both.end());
        EXPECT_EQ(both, (std::vector<std::string>{"r1+", "r2+"}));
        EXPECT_EQ((std::vector<std::string>(log.begin() + 6, log.end())),
                  (std::vector<std::string>{"w2+", "w2-", "r3+", "r3-"}));
        EXPECT_EQ(lock.readers(), 0u);
        EXPECT_FALSE(lock.writer());
    });
}

TEST(RuntimeRwLock, CancelledWriterTakesNothingAndLetsReadersBehindItIn) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        rt::RwLock<int> lock(0);
        auto reading = lock.try_read();
        auto writer = rt::spawn(ex, [](rt::RwLock<int>& l) -> asio::awaitable<void> {
            auto guard = co_await l.write();
            *guard = 1;
        }(lock));
        // The writer is queued once a new reader is refused; only then can a reader queue behind it.
        for (int tries = 0; tries < 5000; ++tries) {
            if (!lock.try_read()) break;
            co_await sleep_for(1ms);
        }
        CO_ASSERT_TRUE(!lock.try_read());
        auto reader = rt::spawn(ex, [](rt::RwLock<int>& l) -> asio::awaitable<int> {
            auto guard = co_await l.read();
            co_return *guard;
        }(lock));
        co_await sleep_for(10ms);
        EXPECT_FALSE(reader.is_finished());  // queued behind the writer
        writer.abort();
        EXPECT_EQ((co_await writer.join()).error(), rt::JoinError::Aborted);
        auto value = co_await reader.join();  // enters beside the first reader
        EXPECT_EQ(value.value_or(-1), 0);
        reading.reset();
        EXPECT_TRUE(lock.try_write());
    });
}

TEST(RuntimeRwLock, WritersExcludeEveryoneAcrossThreads) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        rt::RwLock<int> lock(0);
        std::atomic<int> readers{0};
        std::atomic<int> writers{0};
        std::atomic<bool> overlap{false};
        std::vector<rt::JoinHandle<void>> tasks;
        for (int t = 0; t < 8; ++t) {
            tasks.push_back(rt::spawn(
                ex,
                [](rt::RwLock<int>& l, std::atomic<int>& r, std::atomic<int>& w, std::atomic<bool>& bad,
                   int id) -> asio::awaitable<void> {
                    for (int i = 0; i < 300; ++i) {
                        if ((i + id) % 3 == 0) {
                            auto guard = co_await l.write();
                            if (++w != 1 || r.load() != 0) bad = true;
                            ++*guard;
                            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                            --w;
                        } else {
                            auto guard = co_await l.read();
                            ++r;
                            if (w.load() != 0) bad = true;
                            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                            --r;
                        }
                    }
                }(lock, readers, writers, overlap, t)));
        }
        for (auto& task : tasks) EXPECT_TRUE(co_await task.join());
        EXPECT_FALSE(overlap.load());
        EXPECT_EQ(**lock.try_read(), 800);
    });
}

}  // namespace

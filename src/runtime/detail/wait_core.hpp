// Parked waiters shared by the runtime primitives: a mutex, the completion handlers of the
// tasks waiting for the primitive's state to change, and Asio per-operation cancellation of
// each wait. A waiter is woken by posting its completion to its own executor, never inline
// under the lock. Waits carry no data ("ready" only), so a cancelled or spuriously woken
// waiter can never lose an item: the woken task takes the item itself afterwards.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace corvantis::runtime::detail {

using WakeHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Moves a type-erased handler by swapping. any_completion_handler's own move assignment
// (Boost 1.81) re-wraps the source through its converting constructor and recurses without end.
template <class Handler>
void move_handler(Handler& to, Handler& from) noexcept {
    to = nullptr;
    to.swap(from);
}

struct ParkedWaiter {
    ParkedWaiter(std::uint64_t k, WakeHandler h, boost::asio::any_io_executor ex)
        : key(k), handler(std::move(h)), executor(std::move(ex)) {}
    ParkedWaiter(ParkedWaiter&&) noexcept = default;
    ParkedWaiter& operator=(ParkedWaiter&& other) noexcept {
        key = other.key;
        move_handler(handler, other.handler);
        executor = std::move(other.executor);
        return *this;
    }

    std::uint64_t key = 0;
    WakeHandler handler;
    boost::asio::any_io_executor executor;  // tracks outstanding work while parked
};

using WokenWaiters = std::vector<ParkedWaiter>;

// Base of every primitive's shared state; always owned through std::shared_ptr.
class WaitCore : public std::enable_shared_from_this<WaitCore> {
  public:
    WaitCore(const WaitCore&) = delete;
    WaitCore& operator=(const WaitCore&) = delete;

    std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }

    // Completes the handler at once (posted) when `ready`, else parks it until the next
    // notify(). `ready` must have been decided under `held`, which this call releases.
    void wait(std::unique_lock<std::mutex> held, bool ready, WakeHandler handler,
              boost::asio::any_io_executor executor);

    // Wakes every parked waiter; releases `held` before posting their completions.
    void notify(std::unique_lock<std::mutex> held);

    // Cancellation entry: completes the waiter `key` with operation_aborted if still parked.
    void cancel(std::uint64_t key);

  protected:
    WaitCore() = default;
    ~WaitCore() = default;

  private:
    mutable std::mutex mutex_;
    WokenWaiters parked_;
    std::uint64_t next_key_ = 1;
};

// Posts each waiter's completion with `ec` on its own executor.
void wake(WokenWaiters waiters, boost::system::error_code ec = {});

// The executor a wait completes on: the handler's associated one. A handler without one would
// complete on the system executor's own threads, so it is refused: use use_awaitable, or bind
// an executor (bind_executor) to a callback or to asio::deferred.
template <class Handler>
boost::asio::any_io_executor completion_executor(const Handler& handler) {
    using Associated = decltype(boost::asio::get_associated_executor(handler));
    static_assert(!std::is_same_v<Associated, boost::asio::system_executor>,
                  "bind an executor to the completion handler of a runtime wait");
    return boost::asio::any_io_executor(boost::asio::get_associated_executor(handler));
}

// Starts a "wait until ready" operation on `core`; `is_ready` runs under the core's lock.
template <class Token, class ReadyFn>
auto async_wait_ready(std::shared_ptr<WaitCore> core, ReadyFn is_ready, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<WaitCore> c, ReadyFn ready) {
            auto executor = completion_executor(handler);
            auto held = c->lock();
            bool now = ready();
            c->wait(std::move(held), now, WakeHandler(std::move(handler)), std::move(executor));
        },
        token, std::move(core), std::move(is_ready));
}

// After a ready-wait: throws operation_aborted when the calling coroutine has been cancelled
// meanwhile, so that a cancelled caller takes nothing out of the primitive.
boost::asio::awaitable<void> throw_if_cancelled();

}  // namespace corvantis::runtime::detail

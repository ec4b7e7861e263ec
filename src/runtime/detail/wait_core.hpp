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
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "runtime/detail/parked_registry.hpp"

namespace corvantis::runtime::detail {

using WakeHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Moves a type-erased handler by swapping. any_completion_handler's own move assignment
// (Boost 1.81) re-wraps the source through its converting constructor and recurses without end.
template <class Handler>
void move_handler(Handler& to, Handler& from) noexcept {
    to = nullptr;
    to.swap(from);
}

// A parked completion: the key its cancellation finds it by, the handler and its executor.
template <class Handler>
struct KeyedWaiter {
    KeyedWaiter(std::uint64_t k, Handler h, boost::asio::any_io_executor ex)
        : key(k), handler(std::move(h)), executor(std::move(ex)) {}
    KeyedWaiter(KeyedWaiter&&) noexcept = default;
    KeyedWaiter& operator=(KeyedWaiter&& other) noexcept {
        key = other.key;
        move_handler(handler, other.handler);
        executor = std::move(other.executor);
        return *this;
    }

    std::uint64_t key = 0;
    Handler handler;
    boost::asio::any_io_executor executor;  // tracks outstanding work while parked
};

using ParkedWaiter = KeyedWaiter<WakeHandler>;
using WokenWaiters = std::vector<ParkedWaiter>;

// Runs the waiter's handler with `args` on its own executor, never inline. Values in `args` that
// own something (a permit) are destroyed with the handler if it never runs.
template <class Handler, class... Args>
void post_to_waiter(KeyedWaiter<Handler> waiter, Args... args) {
    auto executor = waiter.executor;
    boost::asio::post(executor, [handler = std::move(waiter.handler), ... args = std::move(args)]() mutable {
        std::move(handler)(std::move(args)...);
    });
}

// Takes the waiters that run on `context` out of `waiters`, keeping the order of the others.
template <class Container>
Container take_waiters_of(Container& waiters, const boost::asio::execution_context& context) {
    auto first = std::stable_partition(waiters.begin(), waiters.end(), [&context](const auto& w) {
        return !belongs_to(w.executor, context);
    });
    Container taken;
    std::move(first, waiters.end(), std::back_inserter(taken));
    waiters.erase(first, waiters.end());
    return taken;
}

// Installed in a parked wait's cancellation slot: cancels the wait `key` of `State` (through its
// cancel(key)). It holds only a weak reference and a key, so it stays harmless when it fires
// after the wait has already completed.
template <class State>
class CancelWaiter {
  public:
    CancelWaiter(std::weak_ptr<State> state, std::uint64_t key) : state_(std::move(state)), key_(key) {}

    void operator()(boost::asio::cancellation_type_t type) const {
        constexpr auto handled = boost::asio::cancellation_type::terminal |
                                 boost::asio::cancellation_type::partial | boost::asio::cancellation_type::total;
        if ((type & handled) == boost::asio::cancellation_type::none) return;
        if (auto state = state_.lock()) state->cancel(key_);
    }

  private:
    std::weak_ptr<State> state_;
    std::uint64_t key_;
};

// Base of every primitive's shared state; always owned through std::shared_ptr.
class WaitCore : public Parkable {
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

    void abandon_parked(boost::asio::execution_context& context) override;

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

// Parking, waking and cancelling waiters of the runtime primitives.
#include "runtime/detail/wait_core.hpp"

#include <algorithm>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/system_error.hpp>
#include <iterator>

namespace corvantis::runtime::detail {
namespace {

namespace asio = boost::asio;

// Every completion goes through post, so a handler never runs inside the call that woke or
// cancelled it.
void post_completion(ParkedWaiter waiter, boost::system::error_code ec) {
    post_to_waiter(std::move(waiter), ec);
}

}  // namespace

void WaitCore::wait(std::unique_lock<std::mutex> held, bool ready, WakeHandler handler,
                    asio::any_io_executor executor) {
    // Tracking outstanding work keeps the executor's context from running out of work while the
    // waiter is parked.
    ParkedWaiter waiter{0, std::move(handler),
                        asio::prefer(executor, asio::execution::outstanding_work.tracked)};
    // A ready waiter keeps key 0, gets no cancellation handler and is never parked.
    if (ready) {
        held.unlock();
        post_completion(std::move(waiter), {});
        return;
    }
    // Keys start at 1 and only grow, so each parked waiter of this core has its own key.
    waiter.key = next_key_++;
    auto slot = waiter.handler.get_cancellation_slot();
    // Only a handler with a connected slot can be cancelled; the installed CancelWaiter holds just
    // a weak reference and the key.
    if (slot.is_connected()) {
        slot.template emplace<CancelWaiter<WaitCore>>(std::static_pointer_cast<WaitCore>(shared_from_this()),
                                            waiter.key);
    }
    track_context_locked(waiter.executor);
    parked_.push_back(std::move(waiter));
}

// Destroying a handler can free a coroutine frame holding an end of this primitive, whose release
// takes this same lock.
void WaitCore::abandon_parked(asio::execution_context& context) {
    WokenWaiters dropped;
    {
        auto held = lock();
        forget_context_locked(context);
        dropped = take_waiters_of(parked_, context);
    }
    // `dropped` is destroyed here, outside the lock, without running any handler.
}

// Wakes all waiters, not one; each rechecks readiness itself, and a waiter parked after the swap
// waits for the next notify.
void WaitCore::notify(std::unique_lock<std::mutex> held) {
    WokenWaiters woken;
    woken.swap(parked_);
    held.unlock();
    wake(std::move(woken));
}

void WaitCore::cancel(std::uint64_t key) {
    auto held = lock();
    auto it =
        std::find_if(parked_.begin(), parked_.end(), [key](const ParkedWaiter& w) { return w.key == key; });
    // A key no longer parked (already woken, cancelled or abandoned) is ignored.
    if (it == parked_.end()) return;
    ParkedWaiter waiter = std::move(*it);
    parked_.erase(it);
    held.unlock();
    post_completion(std::move(waiter), asio::error::operation_aborted);
}

void wake(WokenWaiters waiters, boost::system::error_code ec) {
    for (auto& waiter : waiters) post_completion(std::move(waiter), ec);
}

asio::awaitable<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace corvantis::runtime::detail

// Semaphore state: a free-permit count and a FIFO of waiting acquirers. A released permit goes
// straight to the oldest waiter, so a waiter woken with a permit cannot lose it to cancellation.
#include "runtime/semaphore.hpp"

#include <algorithm>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace corvantis::runtime {
namespace detail {

namespace asio = boost::asio;

// Shared state behind a Semaphore and its permits; each SemaphorePermit holds a shared_ptr to it,
// so it outlives the Semaphore while a permit or a queued waiter exists. free_ is non-zero only
// while waiters_ is empty: waiters are queued only when free_ is 0, and release() raises free_
// only when nobody waits.
class SemaphoreState final : public Parkable {
  public:
    explicit SemaphoreState(std::size_t permits) : free_(permits) {}

    // Because free_ > 0 implies an empty queue, succeeding here never takes a permit a waiter is
    // owed.
    std::optional<SemaphorePermit> try_acquire() {
        std::unique_lock held(mutex_);
        if (free_ == 0) return std::nullopt;
        --free_;
        return SemaphorePermit(self());
    }

    // The executor is preferred with outstanding_work.tracked, so its context keeps running while
    // this waiter sits in the queue.
    void acquire(AcquireHandler handler, asio::any_io_executor executor) {
        Waiter waiter{0, std::move(handler),
                      asio::prefer(executor, asio::execution::outstanding_work.tracked)};
        std::unique_lock held(mutex_);
        // Fast path: the completion is handed on after the lock is dropped, since any permit
        // destroyed on that path re-enters release(), which takes mutex_.
        if (free_ > 0) {
            --free_;
            held.unlock();
            complete(std::move(waiter), {}, SemaphorePermit(self()));
            return;
        }
        // Queued keys start at 1 and only grow, so each queued waiter has its own key; cancel()
        // looks the waiter up by it.
        waiter.key = next_key_++;
        auto slot = waiter.handler.get_cancellation_slot();
        if (slot.is_connected()) slot.template emplace<CancelWaiter<SemaphoreState>>(self(), waiter.key);
        track_context_locked(waiter.executor);
        waiters_.push_back(std::move(waiter));
    }

    // `dropped` outlives the locked block, so the removed waiters and their handlers are destroyed
    // only after mutex_ is released.
    void abandon_parked(asio::execution_context& context) override {
        std::deque<Waiter> dropped;
        {
            std::unique_lock held(mutex_);
            forget_context_locked(context);
            dropped = take_waiters_of(waiters_, context);
        }
    }

    // With waiters queued the permit goes to the oldest one and free_ is untouched. Example: free_
    // 0, waiters A then B; release() completes A with a fresh permit, B stays first, free_ stays
    // 0.
    void release() {
        std::unique_lock held(mutex_);
        if (waiters_.empty()) {
            ++free_;
            return;
        }
        Waiter next = std::move(waiters_.front());
        waiters_.pop_front();
        held.unlock();
        complete(std::move(next), {}, SemaphorePermit(self()));
    }

    // A key not found means the waiter was already granted or removed; then nothing happens, so a
    // granted permit is never taken back.
    void cancel(std::uint64_t key) {
        std::unique_lock held(mutex_);
        auto it =
            std::find_if(waiters_.begin(), waiters_.end(), [key](const Waiter& w) { return w.key == key; });
        if (it == waiters_.end()) return;
        Waiter waiter = std::move(*it);
        waiters_.erase(it);
        held.unlock();
        // The aborted waiter gets an empty permit, and free_ is unchanged since it held none.
        complete(std::move(waiter), asio::error::operation_aborted, SemaphorePermit());
    }

    std::size_t available() const {
        std::unique_lock held(mutex_);
        return free_;
    }

    // Requires the object to be owned by a shared_ptr, as Semaphore's make_shared ensures; it
    // casts the base's pointer back to this type.
    std::shared_ptr<SemaphoreState> self() {
        return std::static_pointer_cast<SemaphoreState>(shared_from_this());
    }

  private:
    using Waiter = KeyedWaiter<AcquireHandler>;

    // A permit inside a completion that is never run (its io_context destroyed) is released
    // with the handler, so no permit leaks.
    static void complete(Waiter waiter, boost::system::error_code ec, SemaphorePermit permit) {
        post_to_waiter(std::move(waiter), ec, std::move(permit));
    }

    mutable std::mutex mutex_;
    // Never non-zero while waiters_ holds anyone.
    std::size_t free_;
    std::deque<Waiter> waiters_;
    std::uint64_t next_key_ = 1;
};

}  // namespace detail

// The self-check stops a permit from releasing itself and then taking back its own, now empty,
// state.
SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() {
    release();
}

// Moving state_ out first empties the permit, so a second release() or the destructor does
// nothing; the local keeps the state alive during the call.
void SemaphorePermit::release() {
    if (!state_) return;
    auto state = std::move(state_);
    state->release();
}

Semaphore::Semaphore(std::size_t permits) {
    // max_permits is 2^61 - 1; a count of 0 is accepted.
    if (permits > max_permits) throw std::invalid_argument("semaphore permits exceed the maximum");
    state_ = std::make_shared<detail::SemaphoreState>(permits);
}

Semaphore::~Semaphore() = default;

std::optional<SemaphorePermit> Semaphore::try_acquire() {
    return state_->try_acquire();
}

std::size_t Semaphore::available() const {
    return state_->available();
}

// Receives the state captured by async_initiate, so the operation keeps the state alive.
void Semaphore::start_acquire(std::shared_ptr<detail::SemaphoreState> state, detail::AcquireHandler handler,
                              boost::asio::any_io_executor executor) {
    state->acquire(std::move(handler), std::move(executor));
}

}  // namespace corvantis::runtime

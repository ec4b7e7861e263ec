// Read-write lock state: how many readers hold it, whether a writer does, and a FIFO of waiters.
// A release hands the lock straight to the waiters it lets in (the writer at the head, or every
// reader up to the next writer), so a waiter woken with a permit cannot lose it to a newcomer.
#include "runtime/rwlock.hpp"

#include <algorithm>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <deque>
#include <iterator>
#include <mutex>
#include <vector>

namespace corvantis::runtime {
namespace detail {

namespace asio = boost::asio;

class RwLockState final : public Parkable {
  public:
    std::optional<LockPermit> try_lock(LockMode mode) {
        std::unique_lock held(mutex_);
        if (!waiters_.empty() || !free_for_locked(mode)) return std::nullopt;
        take_locked(mode);
        return LockPermit(self(), mode);
    }

    void lock(LockMode mode, LockHandler handler, asio::any_io_executor executor) {
        Waiter waiter{mode, std::move(handler),
                      asio::prefer(executor, asio::execution::outstanding_work.tracked)};
        std::unique_lock held(mutex_);
        if (waiters_.empty() && free_for_locked(mode)) {
            take_locked(mode);
            held.unlock();
            complete(std::move(waiter), {}, LockPermit(self(), mode));
            return;
        }
        waiter.key = next_key_++;
        auto slot = waiter.handler.get_cancellation_slot();
        if (slot.is_connected()) slot.template emplace<CancelWaiter<RwLockState>>(self(), waiter.key);
        track_context_locked(waiter.executor);
        waiters_.push_back(std::move(waiter));
    }

    void release(LockMode mode) {
        std::unique_lock held(mutex_);
        if (mode == LockMode::Shared) {
            --readers_;
        } else {
            writer_ = false;
        }
        std::vector<Waiter> admitted = admit_locked();
        held.unlock();
        for (auto& waiter : admitted) grant(std::move(waiter));
    }

    void cancel(std::uint64_t key) {
        std::unique_lock held(mutex_);
        auto it =
            std::find_if(waiters_.begin(), waiters_.end(), [key](const Waiter& w) { return w.key == key; });
        if (it == waiters_.end()) return;
        Waiter cancelled = std::move(*it);
        waiters_.erase(it);
        // A writer leaving the head may let the readers behind it in.
        std::vector<Waiter> admitted = admit_locked();
        held.unlock();
        complete(std::move(cancelled), asio::error::operation_aborted, LockPermit());
        for (auto& waiter : admitted) grant(std::move(waiter));
    }

    void abandon_parked(asio::execution_context& context) override {
        std::deque<Waiter> dropped;
        std::vector<Waiter> admitted;
        {
            std::unique_lock held(mutex_);
            forget_context_locked(context);
            dropped = take_waiters_of(waiters_, context);
            admitted = admit_locked();
        }
        for (auto& waiter : admitted) grant(std::move(waiter));
        // `dropped` is destroyed here, outside the lock, without running any handler.
    }

    std::size_t readers() const {
        std::unique_lock held(mutex_);
        return readers_;
    }
    bool writer() const {
        std::unique_lock held(mutex_);
        return writer_;
    }

  private:
    struct Waiter : KeyedWaiter<LockHandler> {
        Waiter(LockMode m, LockHandler h, asio::any_io_executor ex)
            : KeyedWaiter<LockHandler>(0, std::move(h), std::move(ex)), mode(m) {}
        LockMode mode = LockMode::Shared;
    };

    bool free_for_locked(LockMode mode) const {
        return mode == LockMode::Shared ? !writer_ : !writer_ && readers_ == 0;
    }

    void take_locked(LockMode mode) {
        if (mode == LockMode::Shared) {
            ++readers_;
        } else {
            writer_ = true;
        }
    }

    // The waiters at the head that may enter now; the lock is already counted as theirs.
    std::vector<Waiter> admit_locked() {
        std::vector<Waiter> admitted;
        while (!waiters_.empty() && free_for_locked(waiters_.front().mode)) {
            take_locked(waiters_.front().mode);
            admitted.push_back(std::move(waiters_.front()));
            waiters_.pop_front();
            if (admitted.back().mode == LockMode::Exclusive) break;
        }
        return admitted;
    }

    void grant(Waiter waiter) {
        const LockMode mode = waiter.mode;
        complete(std::move(waiter), {}, LockPermit(self(), mode));
    }

    // A permit inside a completion that never runs (its io_context destroyed) is released with
    // the handler, so the lock is never left held.
    static void complete(Waiter waiter, boost::system::error_code ec, LockPermit permit) {
        post_to_waiter(KeyedWaiter<LockHandler>(std::move(waiter)), ec, std::move(permit));
    }

    std::shared_ptr<RwLockState> self() { return std::static_pointer_cast<RwLockState>(shared_from_this()); }

    mutable std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> waiters_;
    std::uint64_t next_key_ = 1;
};

std::shared_ptr<RwLockState> make_rwlock_state() {
    return std::make_shared<RwLockState>();
}

std::optional<LockPermit> try_lock(const std::shared_ptr<RwLockState>& state, LockMode mode) {
    return state->try_lock(mode);
}

void start_lock(std::shared_ptr<RwLockState> state, LockMode mode, LockHandler handler,
                asio::any_io_executor executor) {
    state->lock(mode, std::move(handler), std::move(executor));
}

std::size_t lock_readers(const RwLockState& state) {
    return state.readers();
}

bool lock_writer(const RwLockState& state) {
    return state.writer();
}

}  // namespace detail

LockPermit& LockPermit::operator=(LockPermit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        mode_ = other.mode_;
    }
    return *this;
}

LockPermit::~LockPermit() {
    release();
}

void LockPermit::release() {
    if (!state_) return;
    auto state = std::move(state_);
    state->release(mode_);
}

}  // namespace corvantis::runtime

// Watch channel: one current value that any number of senders replace and any number of
// receivers read and await changes of. Used as the shutdown signal: a receiver's changed()
// completes when a new value is sent, or reports that every sender has gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/detail/wait_core.hpp"

namespace corvantis::runtime {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
class WatchState final : public WaitCore {
  public:
    explicit WatchState(T initial) : value_(std::move(initial)) {}

    T value_;
    std::uint64_t version_ = 0;
    std::size_t senders_ = 1;
    std::size_t receivers_ = 1;
};

}  // namespace detail

template <class T>
class WatchSender {
  public:
    WatchSender(const WatchSender& other) : state_(other.state_) {
        if (state_) {
            auto held = state_->lock();
            ++state_->senders_;
        }
    }
    WatchSender(WatchSender&& other) noexcept = default;
    WatchSender& operator=(const WatchSender& other) {
        if (this != &other) *this = WatchSender(other);
        return *this;
    }
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { reset(); }

    // Replaces the value and wakes every receiver; false when no receiver is left (the value
    // is stored anyway, so a receiver subscribed later sees it).
    bool send(T value) {
        assert(state_ && "send on a moved-from watch sender");
        auto held = state_->lock();
        std::swap(state_->value_, value);
        ++state_->version_;
        bool has_receivers = state_->receivers_ != 0;
        state_->notify(std::move(held));
        return has_receivers;
    }

    // A new receiver that counts the current value as seen.
    WatchReceiver<T> subscribe() const {
        auto held = state_->lock();
        ++state_->receivers_;
        return WatchReceiver<T>(state_, state_->version_);
    }

    std::size_t receiver_count() const {
        auto held = state_->lock();
        return state_->receivers_;
    }

    void reset() {
        if (!state_) return;
        auto state = std::move(state_);
        auto held = state->lock();
        if (--state->senders_ == 0) state->notify(std::move(held));  // watchers see the end
    }

  private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
  public:
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
        if (state_) {
            auto held = state_->lock();
            ++state_->receivers_;
        }
    }
    WatchReceiver(WatchReceiver&& other) noexcept = default;
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) *this = WatchReceiver(other);
        return *this;
    }
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
            seen_ = other.seen_;
        }
        return *this;
    }
    ~WatchReceiver() { reset(); }

    // A copy of the current value (does not mark it seen).
    T borrow() const {
        auto held = state_->lock();
        return state_->value_;
    }

    // A copy of the current value, which now counts as seen.
    T borrow_and_mark_seen() {
        auto held = state_->lock();
        seen_ = state_->version_;
        return state_->value_;
    }

    // Waits until a value this receiver has not seen is sent (true; it now counts as seen), or
    // until every sender has gone (false). A cancelled wait throws operation_aborted.
    boost::asio::awaitable<bool> changed() {
        for (;;) {
            {
                auto held = state_->lock();
                if (state_->version_ != seen_) {
                    seen_ = state_->version_;
                    co_return true;
                }
                if (state_->senders_ == 0) co_return false;
            }
            co_await async_wait_ready(boost::asio::use_awaitable);
            co_await detail::throw_if_cancelled();
        }
    }

    // Completes (void(error_code)) when an unseen value exists or every sender has gone.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        auto state = state_;
        return detail::async_wait_ready(
            std::move(state),
            [s = state_.get(), seen = seen_] { return s->version_ != seen || s->senders_ == 0; },
            std::forward<Token>(token));
    }

    void reset() {
        if (!state_) return;
        auto state = std::move(state_);
        auto held = state->lock();
        --state->receivers_;
    }

  private:
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace corvantis::runtime

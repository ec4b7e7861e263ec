// One-shot reply channel: one value from one sender to one receiver, possibly on other threads.
//
// A sender dropped without sending wakes the receiver with "closed" (std::nullopt); a send
// after the receiver has gone is a no-op that destroys the value. Every race between send,
// drop and receive ends in exactly one of: value delivered, closed, value discarded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/detail/wait_core.hpp"

namespace corvantis::runtime {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
class OneshotState final : public WaitCore {
  public:
    std::optional<T> value_;
    bool sender_alive_ = true;
    bool receiver_alive_ = true;
};

}  // namespace detail

template <class T>
class OneshotSender {
  public:
    OneshotSender(OneshotSender&& other) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { reset(); }

    // Delivers the value; false (value destroyed) when the receiver has gone. Uses the sender up.
    bool send(T value) {
        assert(state_ && "send on a used one-shot sender");
        auto state = std::move(state_);
        auto held = state->lock();
        state->sender_alive_ = false;
        if (!state->receiver_alive_) {
            held.unlock();
            return false;
        }
        state->value_.emplace(std::move(value));
        state->notify(std::move(held));
        return true;
    }

    // True once the receiver has gone (a reply would be discarded).
    bool is_closed() const {
        auto held = state_->lock();
        return !state_->receiver_alive_;
    }

    explicit operator bool() const noexcept { return state_ != nullptr; }

    // Drops the sender unused: the receiver wakes with "closed".
    void reset() {
        if (!state_) return;
        auto state = std::move(state_);
        auto held = state->lock();
        state->sender_alive_ = false;
        state->notify(std::move(held));
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
  public:
    OneshotReceiver(OneshotReceiver&& other) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { reset(); }

    // The value if it has arrived; Empty while the sender may still send; Closed when the
    // sender went without sending or the value was already taken.
    std::expected<T, TryReceiveError> try_receive() {
        auto held = state_->lock();
        if (state_->value_) {
            T value = std::move(*state_->value_);
            state_->value_.reset();
            return value;
        }
        return std::unexpected(state_->sender_alive_ ? TryReceiveError::Empty : TryReceiveError::Closed);
    }

    // Waits for the value; std::nullopt when the sender went without sending. A cancelled wait
    // throws operation_aborted; the value, if it comes later, can still be received.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            auto value = try_receive();
            if (value) co_return std::optional<T>(std::move(*value));
            if (value.error() == TryReceiveError::Closed) co_return std::nullopt;
            co_await async_wait_ready(boost::asio::use_awaitable);
            co_await detail::throw_if_cancelled();
        }
    }

    // Completes (void(error_code)) once the value has arrived or the sender has gone.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        auto state = state_;
        return detail::async_wait_ready(
            std::move(state), [s = state_.get()] { return s->value_.has_value() || !s->sender_alive_; },
            std::forward<Token>(token));
    }

    // Drops the receiver: a later send is a no-op; a value already delivered is destroyed.
    void reset() {
        if (!state_) return;
        auto state = std::move(state_);
        std::optional<T> dropped;
        {
            auto held = state->lock();
            state->receiver_alive_ = false;
            dropped.swap(state->value_);
        }
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace corvantis::runtime

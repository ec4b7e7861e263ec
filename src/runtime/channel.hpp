// Bounded multi-producer, single-consumer channel for tasks on a multi-threaded io_context.
//
// Senders never wait: try_send() and try_reserve() answer at once with Ok, Full or Closed.
// The channel closes for senders when the receiver goes (queued items are then destroyed);
// it ends for the receiver when the last sender (or send permit) goes and every queued item
// has been taken, so nothing sent before the last sender left is lost.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/detail/wait_core.hpp"

namespace corvantis::runtime {

enum class SendStatus : std::uint8_t { Ok, Full, Closed };
enum class TryReceiveError : std::uint8_t { Empty, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class SendPermit;

namespace detail {

// Throws std::invalid_argument for a capacity of 0 (configuration refuses it before).
void check_channel_capacity(std::size_t capacity);

template <class T>
class ChannelState final : public WaitCore {
  public:
    explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

    SendStatus reserve_locked() {
        if (!receiver_alive_) return SendStatus::Closed;
        if (queue_.size() + reserved_ >= capacity_) return SendStatus::Full;
        return SendStatus::Ok;
    }

    bool ready_locked() const { return !queue_.empty() || senders_ == 0; }

    std::deque<T> queue_;
    std::size_t capacity_;
    std::size_t reserved_ = 0;  // slots held by live permits
    std::size_t senders_ = 1;   // senders and live permits
    bool receiver_alive_ = true;
};

template <class T>
void release_sender(const std::shared_ptr<ChannelState<T>>& state) {
    auto held = state->lock();
    if (--state->senders_ == 0) {
        state->notify(std::move(held));  // the receiver may now see the end
    }
}

}  // namespace detail

// A reserved slot: send() cannot fail for want of room. Holding a permit keeps the channel
// open like a sender; dropping it unused gives the slot back.
template <class T>
class SendPermit {
  public:
    SendPermit(SendPermit&& other) noexcept = default;
    SendPermit& operator=(SendPermit&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~SendPermit() { release(); }

    // Queues the value in the reserved slot; the value is destroyed if the receiver has gone.
    void send(T value) && {
        assert(state_ && "send on an empty permit");
        auto state = std::move(state_);
        auto held = state->lock();
        --state->reserved_;
        --state->senders_;
        if (!state->receiver_alive_) {
            held.unlock();
            return;  // `value` is destroyed outside the lock
        }
        state->queue_.push_back(std::move(value));
        state->notify(std::move(held));
    }

  private:
    friend class Sender<T>;
    explicit SendPermit(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        auto state = std::move(state_);
        auto held = state->lock();
        --state->reserved_;
        if (--state->senders_ == 0) state->notify(std::move(held));  // the receiver may now see the end
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A sending end; copies are further senders of the same channel.
template <class T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            auto held = state_->lock();
            ++state_->senders_;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the value without waiting. The value is moved from only when the answer is Ok,
    // so on Full or Closed the caller still owns it (and can, say, answer its reply channel).
    // Safe to call from many tasks at once on one shared sender.
    SendStatus try_send(T&& value) const {
        assert(state_ && "try_send on a moved-from sender");
        auto held = state_->lock();
        SendStatus status = state_->reserve_locked();
        if (status != SendStatus::Ok) return status;
        state_->queue_.push_back(std::move(value));
        state_->notify(std::move(held));
        return SendStatus::Ok;
    }

    // Reserves one slot without waiting; the error is Full or Closed.
    std::expected<SendPermit<T>, SendStatus> try_reserve() const {
        assert(state_ && "try_reserve on a moved-from sender");
        auto held = state_->lock();
        SendStatus status = state_->reserve_locked();
        if (status != SendStatus::Ok) return std::unexpected(status);
        ++state_->reserved_;
        ++state_->senders_;
        return SendPermit<T>(state_);
    }

    // True once the receiver has gone.
    bool is_closed() const {
        auto held = state_->lock();
        return !state_->receiver_alive_;
    }

    // Drops this sender now (as its destructor would).
    void reset() {
        if (!state_) return;
        auto state = std::move(state_);
        detail::release_sender(state);
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving end.
template <class T>
class Receiver {
  public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    // Takes the oldest queued item; Closed only when every sender has gone and the queue is empty.
    std::expected<T, TryReceiveError> try_receive() {
        auto held = state_->lock();
        if (!state_->queue_.empty()) {
            T value = std::move(state_->queue_.front());
            state_->queue_.pop_front();
            return value;
        }
        return std::unexpected(state_->senders_ == 0 ? TryReceiveError::Closed : TryReceiveError::Empty);
    }

    // Waits for the next item; std::nullopt once the channel has ended (closed and drained).
    // A cancelled wait throws operation_aborted and takes nothing from the queue.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            auto item = try_receive();
            if (item) co_return std::optional<T>(std::move(*item));
            if (item.error() == TryReceiveError::Closed) co_return std::nullopt;
            co_await async_wait_ready(boost::asio::use_awaitable);
            co_await detail::throw_if_cancelled();
        }
    }

    // Completes (void(error_code)) when an item is queued or the channel has ended; takes nothing.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        auto state = state_;
        return detail::async_wait_ready(
            std::move(state), [s = state_.get()] { return s->ready_locked(); }, std::forward<Token>(token));
    }

    // Items queued now (for diagnostics; may change at once).
    std::size_t size() const {
        auto held = state_->lock();
        return state_->queue_.size();
    }

    // Drops the receiver now: senders see Closed, queued items are destroyed.
    void reset() {
        if (!state_) return;
        auto state = std::move(state_);
        std::deque<T> dropped;
        {
            auto held = state->lock();
            state->receiver_alive_ = false;
            dropped.swap(state->queue_);
        }
        // `dropped` is destroyed here, outside the lock: items may own other channel ends.
    }

    // Variant value of select_biased(): the item, or std::nullopt once the channel has ended.
    using selected_type = std::optional<T>;
    std::optional<selected_type> try_select() {
        std::optional<selected_type> selected;
        auto item = try_receive();
        if (item) {
            selected.emplace(std::in_place, std::move(*item));
        } else if (item.error() == TryReceiveError::Closed) {
            selected.emplace();  // the end
        }
        return selected;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Creates a channel holding at most `capacity` items (queued plus reserved); capacity >= 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    detail::check_channel_capacity(capacity);
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace corvantis::runtime

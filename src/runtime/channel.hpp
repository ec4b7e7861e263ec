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

// A channel's wait core with one more reason to wake its receiver besides items and the end: an
// alarm that something else raises (a periodic tick, or a second channel that the same loop
// serves), so that the loop waits on this channel alone.
class AlarmCore : public WaitCore {
  public:
    void raise() {
        auto held = lock();
        alarm_ = true;
        notify(std::move(held));
    }

    bool alarm_ = false;

  protected:
    AlarmCore() = default;
    ~AlarmCore() = default;
};

}  // namespace detail

// Raises the alarm of one channel's receiver (see Receiver::alarm); harmless once that receiver
// has gone. Copies raise the same alarm.
class ChannelAlarm {
  public:
    ChannelAlarm() = default;
    void raise() const {
        if (auto core = core_.lock()) core->raise();
    }

  private:
    template <class T>
    friend class Receiver;
    explicit ChannelAlarm(std::weak_ptr<detail::AlarmCore> core) : core_(std::move(core)) {}

    std::weak_ptr<detail::AlarmCore> core_;
};

namespace detail {

template <class T>
class ChannelState final : public AlarmCore {
  public:
    explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

    SendStatus reserve_locked() {
        if (!receiver_alive_) return SendStatus::Closed;
        if (queue_.size() + reserved_ >= capacity_) return SendStatus::Full;
        return SendStatus::Ok;
    }

    bool has_item_or_end_locked() const { return !queue_.empty() || senders_ == 0; }
    bool ready_locked() const { return has_item_or_end_locked() || alarm_; }

    // Queues a value under `held` and wakes the receiver, and the linked alarm if there is one.
    void push_locked(std::unique_lock<std::mutex> held, T&& value) {
        queue_.push_back(std::move(value));
        if (!linked_) {
            notify(std::move(held));
            return;
        }
        ChannelAlarm linked = *linked_;
        notify(std::move(held));
        linked.raise();  // outside this channel's lock: the alarm takes its own channel's lock
    }

    std::deque<T> queue_;
    std::size_t capacity_;
    std::size_t reserved_ = 0;  // slots held by live permits
    std::size_t senders_ = 1;   // senders and live permits
    bool receiver_alive_ = true;
    std::optional<ChannelAlarm> linked_;  // raised whenever an item is queued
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
        state->push_locked(std::move(held), std::move(value));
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
        state_->push_locked(std::move(held), std::move(value));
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
    // A cancelled wait throws operation_aborted and takes nothing from the queue. (Raced with
    // `||`, a receive that took an item just as the other branch won loses it with its branch;
    // race async_wait_ready() instead where that matters, see select.hpp.) The alarm does not
    // end this wait.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            auto item = try_receive();
            if (item) co_return std::optional<T>(std::move(*item));
            if (item.error() == TryReceiveError::Closed) co_return std::nullopt;
            auto state = state_;
            co_await detail::async_wait_ready(
                std::move(state), [s = state_.get()] { return s->has_item_or_end_locked(); },
                boost::asio::use_awaitable);
            co_await detail::throw_if_cancelled();
        }
    }

    // Completes (void(error_code)) when an item is queued, the channel has ended, or the alarm is
    // raised; takes nothing. A loop that uses the alarm takes it with take_alarm() before it waits
    // again, or the wait completes at once.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        auto state = state_;
        return detail::async_wait_ready(
            std::move(state), [s = state_.get()] { return s->ready_locked(); }, std::forward<Token>(token));
    }

    // The alarm of this receiver: raising it wakes async_wait_ready() like an item would, without
    // queueing anything. It stays raised until take_alarm(); raising it again meanwhile changes
    // nothing, so alarms that pile up while the receiver is busy count as one.
    ChannelAlarm alarm() const { return ChannelAlarm(state_); }

    // Lowers the alarm; true when it was raised.
    bool take_alarm() {
        auto held = state_->lock();
        return std::exchange(state_->alarm_, false);
    }

    // From now on every item queued on this channel also raises `target`: a loop that serves two
    // channels, one before the other, then waits on the first channel alone and looks at this one
    // whenever that channel's alarm was raised.
    void raise_on_item(ChannelAlarm target) {
        auto held = state_->lock();
        state_->linked_ = std::move(target);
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

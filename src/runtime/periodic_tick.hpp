// Periodic ticks on a steady clock: the first tick is due at once, and ticks missed while the
// owner was busy are skipped (a late tick fires once, then the next one is due on the period
// grid after now; there is never a burst of catch-up ticks).
//
// Two forms: PeriodicTick is awaited (alone, or raced with a channel in select_biased), which arms
// its timer for every wait; PeriodicAlarm raises a channel's alarm instead, with a timer that stays
// armed from one tick to the next, so that a loop waiting on that channel pays nothing per item.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "runtime/channel.hpp"

namespace corvantis::runtime {

struct Tick {
    std::chrono::steady_clock::time_point due;  // when this tick was scheduled
};

class PeriodicTick {
  public:
    using clock = std::chrono::steady_clock;

    // Throws std::invalid_argument for a period that is not positive.
    PeriodicTick(const boost::asio::any_io_executor& executor, clock::duration period);

    // Takes the due tick, if any, without waiting.
    std::optional<Tick> try_tick();

    // Waits for the next tick and takes it. A cancelled wait throws operation_aborted.
    boost::asio::awaitable<Tick> tick();

    // Completes (void(error_code)) when a tick is due; takes nothing. One wait at a time.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        timer_.expires_at(next_);
        return timer_.async_wait(std::forward<Token>(token));
    }

    clock::time_point next_due() const noexcept { return next_; }
    clock::duration period() const noexcept { return period_; }

    // For select_biased().
    using selected_type = Tick;
    std::optional<Tick> try_select() { return try_tick(); }

  private:
    boost::asio::steady_timer timer_;
    clock::duration period_;
    clock::time_point next_;
};

// Raises a channel's alarm at every tick. The receiver sees a tick as its alarm (Receiver::
// take_alarm); ticks that come while the alarm is still raised count as one, so missed ticks are
// skipped as above. The timer runs on `executor`, which must be the receiving task's own strand:
// the alarm's handler and the destructor then never run at the same time. Destroying the alarm
// stops the ticks.
class PeriodicAlarm {
  public:
    using clock = std::chrono::steady_clock;

    // Throws std::invalid_argument for a period that is not positive.
    PeriodicAlarm(const boost::asio::any_io_executor& executor, clock::duration period, ChannelAlarm alarm);
    PeriodicAlarm(const PeriodicAlarm&) = delete;
    PeriodicAlarm& operator=(const PeriodicAlarm&) = delete;
    ~PeriodicAlarm();

  private:
    struct State;
    static void arm(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;  // shared with the pending timer handler
};

// The due time after `due` once a tick scheduled at `due` fires at `now`: the first point of
// the grid due + k * period that lies after `now` (k >= 1).
PeriodicTick::clock::time_point next_tick_after(PeriodicTick::clock::time_point due,
                                                PeriodicTick::clock::duration period,
                                                PeriodicTick::clock::time_point now);

}  // namespace corvantis::runtime

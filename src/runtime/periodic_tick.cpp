// Periodic tick with "skip" behaviour for missed ticks.
#include "runtime/periodic_tick.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

namespace corvantis::runtime {

PeriodicTick::PeriodicTick(const boost::asio::any_io_executor& executor, clock::duration period)
    : timer_(executor), period_(period), next_(clock::now()) {
    // The period must be positive because next_tick_after divides by it and must move forward on
    // each tick.
    if (period <= clock::duration::zero()) throw std::invalid_argument("tick period must be positive");
}

std::optional<Tick> PeriodicTick::try_tick() {
    auto now = clock::now();
    // next_ starts at construction time, so the first call returns a tick at once.
    if (now < next_) return std::nullopt;
    Tick tick{next_};
    // Example: due 0, period 10, late at now 35 gives next 40, so ticks 10, 20 and 30 are skipped.
    next_ = next_tick_after(next_, period_, now);
    return tick;
}

boost::asio::awaitable<Tick> PeriodicTick::tick() {
    for (;;) {
        // Checking first returns a tick that is already due without arming the timer.
        if (auto due = try_tick()) co_return *due;
        co_await async_wait_ready(boost::asio::use_awaitable);
    }
}

struct PeriodicAlarm::State {
    State(const boost::asio::any_io_executor& executor, clock::duration p, ChannelAlarm a)
        : timer(executor), period(p), next(clock::now()), alarm(std::move(a)) {}

    boost::asio::steady_timer timer;
    clock::duration period;
    clock::time_point next;
    ChannelAlarm alarm;
    bool stopped = false;
};

PeriodicAlarm::PeriodicAlarm(const boost::asio::any_io_executor& executor, clock::duration period,
                             ChannelAlarm alarm) {
    if (period <= clock::duration::zero()) throw std::invalid_argument("tick period must be positive");
    state_ = std::make_shared<State>(executor, period, std::move(alarm));
    arm(state_);
}

PeriodicAlarm::~PeriodicAlarm() {
    // A handler already queued with success still runs afterwards; the flag makes it do nothing.
    state_->stopped = true;
    state_->timer.cancel();
}

void PeriodicAlarm::arm(const std::shared_ptr<State>& state) {
    state->timer.expires_at(state->next);
    state->timer.async_wait([state](const boost::system::error_code& ec) {
        // The destructor's cancel delivers operation_aborted to a pending handler, and that
        // handler does nothing.
        if (ec || state->stopped) return;
        state->alarm.raise();
        state->next = next_tick_after(state->next, state->period, clock::now());
        // The lambda holds the State, so the timer and flag outlive the PeriodicAlarm until the
        // last handler has run.
        arm(state);
    });
}

PeriodicTick::clock::time_point next_tick_after(PeriodicTick::clock::time_point due,
                                                PeriodicTick::clock::duration period,
                                                PeriodicTick::clock::time_point now) {
    using clock = PeriodicTick::clock;
    auto headroom = clock::time_point::max() - due;  // a huge period saturates instead of overflowing
    // If even one more period would pass time_point::max(), the result saturates there.
    if (period >= headroom) return clock::time_point::max();
    if (now < due + period) return due + period;
    // Example: due 100, period 10, now 130 gives 30/10+1 = 4, so 140, which is strictly after now.
    auto periods = (now - due) / period + 1;  // the first grid point after now
    // This rejects a multiple that would overflow past max() - due.
    if (periods > headroom / period) return clock::time_point::max();
    return due + periods * period;
}

}  // namespace corvantis::runtime

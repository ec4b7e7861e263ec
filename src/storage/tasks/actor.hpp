// The tag actor: the one task that owns a tag's ring, its bucket index and its running counter
// totals. It takes commands from its dispatcher one at a time, answers each on its reply channel,
// and, when idle eviction is on, reports its tag's silence to the dispatcher. It ends when its
// command channel closes, after answering every command already queued.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/channel.hpp"
#include "runtime/wait_group.hpp"
#include "storage/tasks/messages.hpp"

namespace corvantis::storage {

// The sizes an actor builds its ring with, its idle timeout, and the clock its ring reads.
struct ActorSettings {
    std::uint64_t buffer_length = 0;
    std::uint64_t index_block_records = 0;
    std::uint64_t bucket_records = 0;
    std::uint64_t columnar_block_records = 0;
    std::uint64_t idle_timeout_secs = 0;  // 0: never idle
    RingClock clock = &steady_now;
};

// The idle timeout as a duration. Seconds beyond what the clock's duration holds saturate to its
// maximum, which no silence ever reaches ("never idle").
std::chrono::nanoseconds idle_timeout_duration(std::uint64_t seconds) noexcept;

// The idle tick period: none for a timeout of 0 whole seconds, else min(timeout / 2, 30 s).
std::optional<std::chrono::nanoseconds> idle_tick_period(std::chrono::nanoseconds idle_timeout) noexcept;

// A duration in whole seconds as logged: "86400s".
std::string seconds_text(std::uint64_t seconds);

// The actor task body. `run` is the actor's run id, handed out with every series answer. `running` is
// the actor's membership of its dispatcher's running actors, released when the body returns.
template <StatsRecord T>
boost::asio::awaitable<void> run_actor(std::string tag, std::uint64_t epoch, std::uint64_t run,
                                       ActorSettings settings, runtime::Receiver<ActorCommand<T>> commands,
                                       runtime::Sender<ActorNotice> notices, runtime::WaitGroupToken running);

extern template boost::asio::awaitable<void> run_actor<models::ClientStats>(
    std::string, std::uint64_t, std::uint64_t, ActorSettings,
    runtime::Receiver<ActorCommand<models::ClientStats>>, runtime::Sender<ActorNotice>,
    runtime::WaitGroupToken);
extern template boost::asio::awaitable<void> run_actor<models::ServerStats>(
    std::string, std::uint64_t, std::uint64_t, ActorSettings,
    runtime::Receiver<ActorCommand<models::ServerStats>>, runtime::Sender<ActorNotice>,
    runtime::WaitGroupToken);

}  // namespace corvantis::storage

// The storage dispatcher: one task per record type that routes requests by tag to one actor task
// per tag, starts actors on a tag's first insert up to the tag limit, evicts idle actors by epoch,
// keeps a log of its last evictions and refuses overload at once. `send_request` is the one way
// into storage.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "storage/tasks/messages.hpp"

namespace corvantis::storage {

// Capacity of the channel on which a record type's actors report to their dispatcher.
inline constexpr std::size_t kNoticeChannelSize = 256;
// Idle evictions a dispatcher remembers.
inline constexpr std::size_t kEvictionLogSize = 64;

// What spawn_dispatcher returns: the request sender that every send_request uses, and the
// dispatcher's task handle until take_join_handle takes it. Copies share both; the request
// channel closes once the last copy (and every request in flight) has gone.
template <StatsRecord T>
class DispatcherHandle {
  public:
    DispatcherHandle(runtime::Sender<DispatcherMessage<T>> requests, runtime::JoinHandle<void> task)
        : shared_(std::make_shared<Shared>(std::move(requests), std::move(task))) {}

    runtime::Sender<DispatcherMessage<T>>& requests() const noexcept { return shared_->requests; }

    // The task handle, or nothing when it was taken before.
    std::optional<runtime::JoinHandle<void>> take_join_handle() const {
        std::lock_guard lock(shared_->mutex);
        std::optional<runtime::JoinHandle<void>> taken;
        taken.swap(shared_->task);
        return taken;
    }

  private:
    struct Shared {
        Shared(runtime::Sender<DispatcherMessage<T>> r, runtime::JoinHandle<void> t)
            : requests(std::move(r)), task(std::move(t)) {}
        // try_reserve on one sender from many threads at once is safe: it only reads the pointer
        // to the channel state, whose own lock serialises the decision.
        runtime::Sender<DispatcherMessage<T>> requests;
        std::mutex mutex;  // guards `task` only
        std::optional<runtime::JoinHandle<void>> task;
    };
    std::shared_ptr<Shared> shared_;
};

template <StatsRecord T>
std::optional<runtime::JoinHandle<void>> take_join_handle(const DispatcherHandle<T>& handle) {
    return handle.take_join_handle();
}

// Draws the dispatcher's run salt from the operating system's random source; when that fails,
// logs a warning and falls back to the wall clock in nanoseconds XOR the process id.
std::uint64_t draw_run_salt();

// The run id of an actor: the first output of SplitMix64 seeded with epoch XOR run salt.
constexpr std::uint64_t compute_run_id(std::uint64_t epoch, std::uint64_t run_salt) noexcept {
    std::uint64_t z = (epoch ^ run_salt) + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Starts the dispatcher task of record type T on `executor` (the io_context's own executor, not a
// strand: the tag actors are started on it too and should run in parallel) with its own random run salt.
// The capacities in `settings` must be at least 1.
template <StatsRecord T>
DispatcherHandle<T> spawn_dispatcher(const boost::asio::any_io_executor& executor,
                                     DispatcherSettings settings);

// Same, with a given salt (tests pin it to check run ids).
template <StatsRecord T>
DispatcherHandle<T> spawn_dispatcher_with_salt(const boost::asio::any_io_executor& executor,
                                               DispatcherSettings settings, std::uint64_t run_salt);

// The dispatcher task body; actors are started on `executor`. Ends once its request channel has closed and
// been drained.
template <StatsRecord T>
boost::asio::awaitable<void> run_dispatcher(boost::asio::any_io_executor executor,
                                            DispatcherSettings settings,
                                            runtime::Receiver<DispatcherMessage<T>> requests,
                                            runtime::Sender<ActorNotice> notice_sender,
                                            runtime::Receiver<ActorNotice> notices, std::uint64_t run_salt);

// The reply, or DispatcherClosed when storage cannot be reached (the request channel is closed,
// or the request was discarded unanswered).
template <StatsRecord T>
using RequestOutcome = std::expected<StorageResponse<T>, DispatcherClosed>;

namespace detail {
template <StatsRecord T>
boost::asio::awaitable<RequestOutcome<T>> ready_outcome(RequestOutcome<T> outcome) {
    co_return outcome;
}

template <StatsRecord T>
boost::asio::awaitable<RequestOutcome<T>> await_reply(runtime::OneshotReceiver<StorageResponse<T>> reply) {
    auto value = co_await reply.receive();
    if (!value) co_return std::unexpected(DispatcherClosed{});
    co_return std::move(*value);
}

// What a request gets when the request channel refuses it: DispatcherClosed for a closed channel,
// Busy for a full one.
template <StatsRecord T>
RequestOutcome<T> refused_outcome(runtime::SendStatus status) {
    if (status == runtime::SendStatus::Closed) return std::unexpected(DispatcherClosed{});
    return StorageResponse<T>(response::Busy{});
}
}  // namespace detail

// Sends one request to the dispatcher and waits for its reply. The slot on the request channel
// is reserved when send_request is called, before the returned awaitable runs: a closed channel
// gives DispatcherClosed and a full one Busy at once, never a wait for room. The wait for the
// reply has no limit of its own; cancelling it drops the reply channel, and the answer sent
// later is discarded. Logs nothing.
template <StatsRecord T>
boost::asio::awaitable<RequestOutcome<T>> send_request(const DispatcherHandle<T>& dispatcher, std::string tag,
                                                       StorageRequest<T> request) {
    auto [reply, receiver] = runtime::make_oneshot<StorageResponse<T>>();
    auto permit = dispatcher.requests().try_reserve();
    if (!permit) return detail::ready_outcome<T>(detail::refused_outcome<T>(permit.error()));
    std::move(*permit).send(DispatcherMessage<T>{std::move(tag), std::move(request), std::move(reply)});
    return detail::await_reply<T>(std::move(receiver));
}

// One request of a batch and the tag it is for.
template <StatsRecord T>
struct TaggedRequest {
    std::string tag;
    StorageRequest<T> request;
};

// The reply to one request of a batch: known at once when the batch never went out (Busy, or
// DispatcherClosed), else waited for. Dropping it discards the reply.
template <StatsRecord T>
class PendingReply {
  public:
    explicit PendingReply(RequestOutcome<T> ready) : ready_(std::move(ready)) {}
    explicit PendingReply(runtime::OneshotReceiver<StorageResponse<T>> receiver) : receiver_(std::move(receiver)) {}

    // Waits for the reply; call it once.
    boost::asio::awaitable<RequestOutcome<T>> receive() {
        if (ready_) co_return std::move(*ready_);
        // A reply that is already there needs no wait.
        if (auto value = receiver_->try_receive()) co_return std::move(*value);
        // Named first: g++ 12 mishandles temporaries with destructors in a co_await (docs/design.md).
        auto reply = detail::await_reply<T>(std::move(*receiver_));
        co_return co_await std::move(reply);
    }

  private:
    std::optional<RequestOutcome<T>> ready_;
    std::optional<runtime::OneshotReceiver<StorageResponse<T>>> receiver_;
};

// Sends several requests in one message, which takes one slot of the request channel: the
// dispatcher routes them in order, each as if sent alone, and each has its own reply, in the order
// of `requests`. As with send_request, nothing waits for a slot: a closed channel answers every
// request DispatcherClosed and a full one Busy. Logs nothing.
template <StatsRecord T>
std::vector<PendingReply<T>> send_requests(const DispatcherHandle<T>& dispatcher,
                                           std::vector<TaggedRequest<T>> requests) {
    std::vector<PendingReply<T>> pending;
    if (requests.empty()) return pending;
    pending.reserve(requests.size());
    auto permit = dispatcher.requests().try_reserve();
    if (!permit) {
        const RequestOutcome<T> refused = detail::refused_outcome<T>(permit.error());
        for (std::size_t i = 0; i < requests.size(); ++i) pending.emplace_back(refused);
        return pending;
    }
    std::optional<DispatcherMessage<T>> first;
    for (auto& one : requests) {
        auto [reply, receiver] = runtime::make_oneshot<StorageResponse<T>>();
        pending.emplace_back(std::move(receiver));
        DispatcherMessage<T> message{std::move(one.tag), std::move(one.request), std::move(reply)};
        if (!first) {
            first.emplace(std::move(message));
            first->batch.reserve(requests.size() - 1);
        } else {
            first->batch.push_back(std::move(message));
        }
    }
    std::move(*permit).send(std::move(*first));
    return pending;
}

#define CORVANTIS_STORAGE_EXTERN_DISPATCHER(T)                                                             \
    extern template DispatcherHandle<T> spawn_dispatcher<T>(const boost::asio::any_io_executor&,           \
                                                            DispatcherSettings);                           \
    extern template DispatcherHandle<T> spawn_dispatcher_with_salt<T>(const boost::asio::any_io_executor&, \
                                                                      DispatcherSettings, std::uint64_t);  \
    extern template boost::asio::awaitable<void> run_dispatcher<T>(                                        \
        boost::asio::any_io_executor, DispatcherSettings, runtime::Receiver<DispatcherMessage<T>>,         \
        runtime::Sender<ActorNotice>, runtime::Receiver<ActorNotice>, std::uint64_t);

CORVANTIS_STORAGE_EXTERN_DISPATCHER(models::ClientStats)
CORVANTIS_STORAGE_EXTERN_DISPATCHER(models::ServerStats)
#undef CORVANTIS_STORAGE_EXTERN_DISPATCHER

}  // namespace corvantis::storage

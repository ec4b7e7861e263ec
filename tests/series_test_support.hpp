// A stand-in client dispatcher for the series tests: it answers each request by the first letter
// of its tag and records how many requests it saw and how many were outstanding at once; and a
// shared state with chosen series limits.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "service_test_support.hpp"

namespace corvantis::service::testing {

using runtime::testing::sleep_for;
using Message = storage::DispatcherMessage<Client>;

inline constexpr std::int64_t kSeriesT0 = 1'714'564'800'000'000'000;  // 2024-05-01T12:00:00Z

struct Limits {
    std::uint64_t max_points = 360;
    std::uint64_t max_tags = 4096;
    std::uint64_t max_cells = 500000;
    std::uint64_t mcp_max_cells = 10000;
    std::uint64_t max_calls = 4;
    std::uint64_t inflight = 8;
};

inline SharedAppState series_state(storage::DispatcherHandle<Client> client,
                                   storage::DispatcherHandle<Server> server, Limits limits = {}) {
    return std::make_shared<const AppState>(
        AppState{std::move(client),
                 std::move(server),
                 SeriesGate(limits.max_calls, limits.max_cells, limits.mcp_max_cells),
                 5,
                 1000000,
                 limits.max_points,
                 limits.max_tags,
                 limits.inflight,
                 true,
                 {}});
}

// A one-point reply for whatever walk was asked.
inline storage::StorageResponse<Client> series_reply(const Message& message) {
    const auto& walk = std::get<storage::request::SeriesWalk>(message.request);
    storage::SeriesWalkResponse r;
    r.run = 1;
    r.cursor = 3;
    r.sequence = {3};
    r.timestamp = {kSeriesT0};
    r.restart = {false};
    r.columns.assign(walk.fields.size(), {std::optional<std::uint64_t>(message.tag.size())});
    return storage::response::Series{std::move(r)};
}

// What a stand-in dispatcher saw.
struct Traffic {
    std::atomic<int> received{0};
    std::atomic<int> outstanding{0};
    std::atomic<int> most_outstanding{0};
    // Replies never sent; touched by the dispatcher task only.
    std::vector<storage::ReplySender<Client>> held;
    // When not 0, walks are answered only once this many wait together (a barrier that only
    // concurrent walks pass); touched by the dispatcher task only.
    std::size_t answer_together = 0;
    std::vector<Message> waiting;
};

// Answers each request by its tag after `delay`: a tag starting with "m" has no actor, "b" is
// busy, "f" gets a reply of the wrong kind, "h" is never answered; ListTags lists `listed`.
// With `answer_together` set, walks are held until that many wait, then answered together.
inline asio::awaitable<void> stand_in(runtime::Receiver<Message> requests, std::shared_ptr<Traffic> traffic,
                                      std::vector<std::string> listed, std::chrono::milliseconds delay) {
    const auto ex = co_await asio::this_coro::executor;
    while (auto message = co_await requests.receive()) {
        ++traffic->received;
        if (std::holds_alternative<storage::request::ListTags>(message->request)) {
            message->reply.send(storage::response::Tags{listed});
            continue;
        }
        const char kind = message->tag.empty() ? 'x' : message->tag[0];
        if (kind == 'h') {
            traffic->held.push_back(std::move(message->reply));
            continue;
        }
        if (traffic->answer_together != 0) {
            traffic->waiting.push_back(std::move(*message));
            if (traffic->waiting.size() < traffic->answer_together) continue;
            traffic->most_outstanding = static_cast<int>(traffic->waiting.size());
            for (auto& waiting : traffic->waiting) waiting.reply.send(series_reply(waiting));
            traffic->waiting.clear();
            continue;
        }
        const int now = ++traffic->outstanding;
        for (int seen = traffic->most_outstanding;
             now > seen && !traffic->most_outstanding.compare_exchange_weak(seen, now);) {
        }
        asio::co_spawn(
            ex,
            [](Message m, std::shared_ptr<Traffic> t, std::chrono::milliseconds d,
               char k) -> asio::awaitable<void> {
                co_await sleep_for(d);
                --t->outstanding;
                if (k == 'm') {
                    m.reply.send(storage::response::NotFound{});
                } else if (k == 'b') {
                    m.reply.send(storage::response::Busy{});
                } else if (k == 'f') {
                    m.reply.send(storage::response::Tags{});
                } else {
                    m.reply.send(series_reply(m));
                }
            }(std::move(*message), traffic, delay, kind),
            asio::detached);
    }
}

inline storage::DispatcherHandle<Client> stand_in_dispatcher(
    const asio::any_io_executor& ex, std::shared_ptr<Traffic> traffic, std::vector<std::string> listed = {},
    std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    auto [sender, receiver] = runtime::make_channel<Message>(64);
    auto task =
        runtime::spawn(ex, stand_in(std::move(receiver), std::move(traffic), std::move(listed), delay));
    return storage::DispatcherHandle<Client>(std::move(sender), std::move(task));
}

}  // namespace corvantis::service::testing

// Helpers for the query-layer tests: an AppState over real dispatchers or stand-ins that are full,
// closed, or answer every request with one fixed reply.
#pragma once

#include <functional>
#include <memory>

#include "service/app_state.hpp"
#include "storage_test_support.hpp"

namespace corvantis::service::testing {

namespace asio = boost::asio;
using storage::testing::base_executor;
using storage::testing::Client;
using storage::testing::Server;

// Called once for each request answered, with no access to what was asked; routed_dispatcher below
// is the variant that sees the tag and request.
template <models::StatsRecord T>
using Answer = std::function<storage::StorageResponse<T>()>;

// Calls `answer_one` with a received message and then with each request batched with it, in order.
template <models::StatsRecord T, class AnswerOne>
void answer_each(storage::DispatcherMessage<T>& message, AnswerOne&& answer_one) {
    // Each batched request carries its own reply, so answering only the head message would leave
    // the batched replies unsent.
    answer_one(message);
    for (auto& more : message.batch) answer_one(more);
}

template <models::StatsRecord T>
asio::awaitable<void> answer_every_request(runtime::Receiver<storage::DispatcherMessage<T>> requests,
                                           Answer<T> answer) {
    // The loop runs until receive yields nothing, so this task lasts as long as its channel keeps
    // delivering messages.
    while (auto message = co_await requests.receive()) {
        answer_each(*message, [&](storage::DispatcherMessage<T>& one) { one.reply.send(answer()); });
    }
}

// A task that finishes at once, giving a DispatcherHandle a task to hold when no answering loop is
// wanted.
inline runtime::JoinHandle<void> idle_task(const asio::any_io_executor& ex) {
    return runtime::spawn(ex, []() -> asio::awaitable<void> { co_return; }());
}

// A dispatcher that answers every request with `answer()`.
template <models::StatsRecord T>
storage::DispatcherHandle<T> scripted_dispatcher(const asio::any_io_executor& ex, Answer<T> answer) {
    // The receiver moves into the answering coroutine and the sender into the returned handle, so
    // requests sent through the handle reach `answer`.
    auto [sender, receiver] = runtime::make_channel<storage::DispatcherMessage<T>>(4);
    auto task = runtime::spawn(ex, answer_every_request<T>(std::move(receiver), std::move(answer)));
    return storage::DispatcherHandle<T>(std::move(sender), std::move(task));
}

// A dispatcher that answers each request from its tag and request: `answer(tag, request)`.
template <models::StatsRecord T>
using RoutedAnswer =
    std::function<storage::StorageResponse<T>(const std::string&, const storage::StorageRequest<T>&)>;

template <models::StatsRecord T>
asio::awaitable<void> answer_by_request(runtime::Receiver<storage::DispatcherMessage<T>> requests,
                                        RoutedAnswer<T> answer) {
    while (auto message = co_await requests.receive()) {
        answer_each(*message,
                    [&](storage::DispatcherMessage<T>& one) { one.reply.send(answer(one.tag, one.request)); });
    }
}

template <models::StatsRecord T>
storage::DispatcherHandle<T> routed_dispatcher(const asio::any_io_executor& ex, RoutedAnswer<T> answer) {
    auto [sender, receiver] = runtime::make_channel<storage::DispatcherMessage<T>>(4);
    auto task = runtime::spawn(ex, answer_by_request<T>(std::move(receiver), std::move(answer)));
    return storage::DispatcherHandle<T>(std::move(sender), std::move(task));
}

// A dispatcher whose request channel is closed.
template <models::StatsRecord T>
storage::DispatcherHandle<T> closed_dispatcher(const asio::any_io_executor& ex) {
    // Capacity 1 is enough because nothing is ever delivered here.
    auto [sender, receiver] = runtime::make_channel<storage::DispatcherMessage<T>>(1);
    // Dropping the only receiver is what leaves the sender with no reader; the handle then gets an
    // idle task instead of a loop.
    receiver.reset();
    return storage::DispatcherHandle<T>(std::move(sender), idle_task(ex));
}

// A dispatcher whose single slot is taken and never freed while `keep` lives.
template <models::StatsRecord T>
storage::DispatcherHandle<T> full_dispatcher(const asio::any_io_executor& ex, std::shared_ptr<void>& keep) {
    auto [sender, receiver] = runtime::make_channel<storage::DispatcherMessage<T>>(1);
    // The reply's receiving end, `unused`, is dropped when this function returns, so the
    // placeholder message is never answered.
    auto [reply, unused] = runtime::make_oneshot<storage::StorageResponse<T>>();
    (void)sender.try_send(storage::DispatcherMessage<T>{"x", storage::request::ListTags{}, std::move(reply)});
    // `keep` holds the receiver type-erased, so the channel stays open but unread; sends then find
    // it full rather than closed, until the caller releases `keep`.
    keep = std::make_shared<runtime::Receiver<storage::DispatcherMessage<T>>>(std::move(receiver));
    return storage::DispatcherHandle<T>(std::move(sender), idle_task(ex));
}

// Starts from small_settings and changes only max_tags.
inline storage::DispatcherSettings settings_with_tags(std::uint64_t max_tags) {
    auto settings = storage::testing::small_settings();
    settings.max_tags = max_tags;
    return settings;
}

// Only retry_after_secs and max_query_limit vary per test; the gate and the remaining positional
// values are fixed for every state built here. The state is shared as const, so tests cannot
// change it after construction.
inline SharedAppState make_state(storage::DispatcherHandle<Client> client,
                                 storage::DispatcherHandle<Server> server, std::uint64_t retry_after_secs = 5,
                                 std::uint64_t max_query_limit = 1000000) {
    return std::make_shared<const AppState>(AppState{std::move(client),
                                                     std::move(server),
                                                     SeriesGate(4, 500000, 10000),
                                                     retry_after_secs,
                                                     max_query_limit,
                                                     360,
                                                     4096,
                                                     8,
                                                     true,
                                                     {}});
}

// Real dispatchers with separate tag caps, by default 25 for clients and 5 for servers.
inline SharedAppState real_state(const asio::any_io_executor& ex, std::uint64_t client_tags = 25,
                                 std::uint64_t server_tags = 5) {
    return make_state(storage::spawn_dispatcher<Client>(ex, settings_with_tags(client_tags)),
                      storage::spawn_dispatcher<Server>(ex, settings_with_tags(server_tags)));
}

}  // namespace corvantis::service::testing

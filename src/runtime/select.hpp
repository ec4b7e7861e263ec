// Biased wait over two sources: whenever the first source can deliver, it is taken; the
// second only while the first has nothing. Sources are a channel Receiver or a PeriodicTick
// (anything with try_select(), async_wait_ready() and selected_type).
//
// The wait itself only watches for readiness and dequeues nothing; items are taken after it
// completes, on the caller's task. So a wait that is cancelled, or woken for one source while
// the other also got something, never loses an item. Cancellation through the caller's slot
// (a task abort, a bound cancellation_signal) ends the wait with operation_aborted before
// anything is taken; once an item is taken it is returned.
//
// Racing a taking wait with `||` (awaitable_operators) is different: the losing branch's result
// is dropped, including an item it took just before the other branch won. Where no item may be
// lost, race async_wait_ready() with `||` instead and take with try_select() afterwards.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <concepts>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "runtime/detail/wait_core.hpp"

namespace corvantis::runtime {

template <class S>
concept SelectSource = requires(S& source) {
    typename S::selected_type;
    { source.try_select() } -> std::same_as<std::optional<typename S::selected_type>>;
};

// Waits until `first` or `second` can deliver and takes from `first` if it can, else from
// `second`. A channel Receiver delivers its item or, once ended, std::nullopt -- at once and on
// every later call, so a loop must stop on the end of a source it cannot do without. A
// cancelled wait throws operation_aborted.
template <SelectSource A, SelectSource B>
boost::asio::awaitable<std::variant<typename A::selected_type, typename B::selected_type>> select_biased(
    A& first, B& second) {
    using Result = std::variant<typename A::selected_type, typename B::selected_type>;
    namespace asio = boost::asio;
    for (;;) {
        if (auto item = first.try_select()) co_return Result(std::in_place_index<0>, std::move(*item));
        if (auto item = second.try_select()) co_return Result(std::in_place_index<1>, std::move(*item));
        // Both waits complete on the caller's executor, so the group's bookkeeping and the
        // cancellation of the losing wait run there too.
        auto executor = co_await asio::this_coro::executor;
        auto [order, first_ec, second_ec] =
            co_await asio::experimental::make_parallel_group(
                first.async_wait_ready(asio::bind_executor(executor, asio::deferred)),
                second.async_wait_ready(asio::bind_executor(executor, asio::deferred)))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        // Both waits aborted means the caller's wait was cancelled; one ready means look again.
        if (first_ec == asio::error::operation_aborted && second_ec == asio::error::operation_aborted) {
            throw boost::system::system_error(asio::error::operation_aborted, "select_biased");
        }
        co_await detail::throw_if_cancelled();
    }
}

}  // namespace corvantis::runtime

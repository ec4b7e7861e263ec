// The bounded wait for the MCP server task during shutdown.
#include "app/drain.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>

#include "app/log_target.hpp"
#include "logging/log.hpp"

namespace corvantis::app {

namespace asio = boost::asio;

namespace {

// Maps a join failure to log text: Aborted reads as a cancellation, and any other JoinError reads
// as a fatal error.
std::string_view join_error_text(runtime::JoinError error) {
    return error == runtime::JoinError::Aborted ? "the task was cancelled"
                                                : "the task ended with a fatal error";
}

}  // namespace

asio::awaitable<void> drain_mcp_task(std::optional<runtime::JoinHandle<void>> task,
                                     std::chrono::milliseconds deadline) {
    // Without a task (MCP disabled, or it failed to start), no timer is armed and nothing is
    // logged.
    if (!task) co_return;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    // Races the task's finish against the timer. Both operations are deferred and bound to this
    // coroutine's executor, so the group launches them together.
    auto race = asio::experimental::make_parallel_group(
        task->async_wait_finished(asio::bind_executor(executor, asio::deferred)),
        timer.async_wait(asio::bind_executor(executor, asio::deferred)));
    const auto outcome_of_race =
        co_await race.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // With wait_for_one, the first slot of the completion order holds the index of the operation
    // that finished first. Index 1 is the timer.
    const bool deadline_first = std::get<0>(outcome_of_race)[0] == 1;
    // Re-checks is_finished, because the task may have ended just as the deadline fired. In that
    // case it falls through and is joined and logged as a normal stop.
    if (deadline_first && !task->is_finished()) {
        task->abort();  // not waited for: the runtime's end takes it down if it lingers
        CV_INFO(kTarget, "MCP server aborted");
        co_return;
    }
    // Reached only when the task has finished, so join collects an outcome that is already there.
    auto outcome = co_await task->join();
    if (!outcome) CV_ERROR(kTarget, "MCP server task failed", {"error", join_error_text(outcome.error())});
    CV_INFO(kTarget, "MCP server stopped");
}

}  // namespace corvantis::app

// The MCP state, its shutdown future and the session reaper.
#include "mcp/state.hpp"

#include "runtime/task.hpp"

namespace corvantis::mcp {

// The watch starts at false and both of its ends go into the state, so the sender held in
// shutdown_tx keeps the channel open. A receiver copied from this state therefore never hears
// "every sender gone" while the state lives.
McpState new_mcp_state(service::SharedAppState app, bool allow_collect) {
    auto [tx, rx] = runtime::make_watch(false);
    McpState state{std::move(app), std::make_shared<SessionMap>(), std::move(tx), std::move(rx)};
    state.allow_collect = allow_collect;
    return state;
}

// The receiver is subscribed to the program's channel before the sender is moved in. Assigning
// shutdown_tx then releases the private sender made by new_mcp_state.
McpState attach_shutdown(McpState state, ShutdownSender program_shutdown) {
    state.shutdown_rx = program_shutdown.subscribe();
    state.shutdown_tx = std::move(program_shutdown);
    return state;
}

boost::asio::awaitable<void> mcp_shutdown_signal(ShutdownReceiver shutdown) {
    for (;;) {
        // The current value is read before any wait, so a shutdown that is already true completes
        // at once instead of waiting for a later change.
        if (shutdown.borrow_and_mark_seen()) co_return;
        const bool sent = co_await shutdown.changed();
        if (!sent) co_return;  // every sender gone
    }
}

boost::asio::awaitable<void> clear_sessions_on_shutdown(std::shared_ptr<SessionMap> sessions,
                                                        ShutdownReceiver shutdown) {
    for (;;) {
        if (shutdown.borrow_and_mark_seen()) break;
        const bool sent = co_await shutdown.changed();
        if (!sent) co_return;
    }
    // The swap runs under the write lock and leaves the shared table empty. The old senders stay
    // in `dropped` until the coroutine ends, after the lock is released.
    SessionTable dropped;
    {
        auto table = co_await sessions->write();
        dropped.swap(*table);
    }
    // The senders go here, outside the lock.
}

void spawn_session_reaper(const boost::asio::any_io_executor& executor, std::shared_ptr<SessionMap> sessions,
                          ShutdownReceiver shutdown) {
    runtime::spawn(executor, clear_sessions_on_shutdown(std::move(sessions), std::move(shutdown)));
}

}  // namespace corvantis::mcp

// The state every MCP route shares: the application state, the map of open SSE sessions behind an
// awaitable read-write lock, the program's shutdown channel, and four plain settings. Also the
// users of the shutdown channel that stop the server: the shutdown future of the serve task and the
// reaper that empties the session map.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "runtime/channel.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/watch.hpp"
#include "service/app_state.hpp"

namespace corvantis::mcp {

inline constexpr std::size_t kMaxSessions = 1024;
inline constexpr std::size_t kSessionChannelCapacity = 64;
// The bytes of undelivered events one session may hold; past this the session is dropped, as for a
// full channel, so an agent that stopped reading cannot make the server hold its large answers.
inline constexpr std::size_t kSessionQueueBytes = std::size_t{64} * 1024 * 1024;

// The sending side of one SSE session's event channel: each event is one complete text in the
// server-sent-events format. Copies share the channel and its byte count.
struct SessionSender {
    runtime::Sender<std::string> events;
    std::shared_ptr<std::atomic<std::size_t>> queued_bytes;
};

// Session id (32 lowercase hex digits) to the session's sender.
using SessionTable = std::unordered_map<std::string, SessionSender>;
using SessionMap = runtime::RwLock<SessionTable>;

using ShutdownSender = runtime::WatchSender<bool>;
using ShutdownReceiver = runtime::WatchReceiver<bool>;

struct McpState {
    service::SharedAppState app;
    std::shared_ptr<SessionMap> sessions;
    ShutdownSender shutdown_tx;    // keeps the channel open while the state lives
    ShutdownReceiver shutdown_rx;  // copied into every task and stream that ends at shutdown
    std::size_t max_sessions = kMaxSessions;
    std::uint64_t request_timeout_secs = 0;  // 0: no limit
    bool allow_collect = false;
    // Bound to 127.0.0.0/8 or ::1: requests must name a loopback Host (see check_host_and_origin).
    bool loopback_listener = false;
};

// A state with an empty session map and a private shutdown channel (value false): until
// attach_shutdown it never sees a shutdown.
McpState new_mcp_state(service::SharedAppState app, bool allow_collect);

// The same state following the program's shutdown channel instead; the receiver counts the value
// current now as seen. The private channel is let go.
McpState attach_shutdown(McpState state, ShutdownSender program_shutdown);

// Completes when the shutdown value is true, or when every sender of the channel is gone.
boost::asio::awaitable<void> mcp_shutdown_signal(ShutdownReceiver shutdown);

// Waits for the shutdown value to turn true, then empties the map (ending every SSE stream once
// its queued events are out). Ends without touching the map when every sender goes first.
boost::asio::awaitable<void> clear_sessions_on_shutdown(std::shared_ptr<SessionMap> sessions,
                                                        ShutdownReceiver shutdown);

// Spawns clear_sessions_on_shutdown as a detached task.
void spawn_session_reaper(const boost::asio::any_io_executor& executor, std::shared_ptr<SessionMap> sessions,
                          ShutdownReceiver shutdown);

}  // namespace corvantis::mcp

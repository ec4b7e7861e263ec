// The MCP server as a second listener of the process: its router (five routes, a 65,536-byte body
// limit, the request timeout, no request log and no access layer: each handler checks access
// itself), the start routine the main body calls when mcp.enabled is set, and the serve task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "http/router.hpp"
#include "listen/allow_list.hpp"
#include "listen/listener.hpp"
#include "mcp/state.hpp"
#include "runtime/task.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvantis::mcp {

inline constexpr std::size_t kRouterBodyLimit = 65536;
// MCP requests carry no long query strings: a plain header limit.
inline constexpr std::size_t kRouterHeaderLimit = 64 * 1024;

std::shared_ptr<const http::App> build_mcp_router(std::shared_ptr<const McpState> state);

struct McpServerSettings {
    boost::asio::any_io_executor executor;
    service::SharedAppState app;
    bool allow_collect = false;                      // mcp.allow_collect
    std::uint64_t request_timeout_secs = 0;          // network.request_timeout_secs
    boost::asio::ip::tcp::endpoint address;          // the MCP listen address
    std::string address_text;                        // the same as configured, for messages
    listen::AllowList allow;                         // mcp.allow
    std::shared_ptr<boost::asio::ssl::context> tls;  // absent: plain TCP
};

// Builds the state, starts the session reaper, binds the listener and spawns the serve task.
// A failed bind gives "Failed to bind MCP server to <address>: <error>" and starts nothing but
// the reaper, which then waits on a map that never holds a session.
// `shutdown` is a copy of the program's shutdown sender.
std::expected<runtime::JoinHandle<void>, std::string> start_mcp_server(McpServerSettings settings,
                                                                       ShutdownSender shutdown);

// Serves the router until the shutdown value turns true (or every sender is gone), then drains;
// a serving error is logged as ERROR "MCP server error" and ends the task normally.
boost::asio::awaitable<void> serve_mcp(listen::ServerListener listener,
                                       std::shared_ptr<const http::App> router, ShutdownReceiver shutdown);

}  // namespace corvantis::mcp

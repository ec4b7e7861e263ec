// The Streamable HTTP transport on "/mcp": one JSON-RPC message per POST, answered in the body of
// the same response (202 for notifications); GET opens an event stream that carries only keep-alive
// comments and ends at shutdown; DELETE is refused (there are no sessions to end).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "http/message.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/state.hpp"

namespace corvantis::mcp {

inline constexpr std::chrono::seconds kKeepAliveInterval{15};

boost::asio::awaitable<http::Response> streamable_post_handler(std::shared_ptr<const McpState> state,
                                                               http::Request& request);
boost::asio::awaitable<http::Response> streamable_get_handler(std::shared_ptr<const McpState> state,
                                                              http::Request& request);
boost::asio::awaitable<http::Response> streamable_delete_handler(std::shared_ptr<const McpState> state,
                                                                 http::Request& request);

// An event stream that yields no event, only the comment ": corvantis-keepalive" after each
// `interval` without output, and ends once the shutdown value is true or the channel has closed.
std::shared_ptr<http::BodyStream> shutdown_event_stream(ShutdownReceiver shutdown,
                                                        std::chrono::steady_clock::duration interval);

// The JSON-RPC answer as an HTTP answer: compact body, Content-Type "application/json".
http::Response jsonrpc_response(unsigned status, const JsonRpcResponse& answer);

}  // namespace corvantis::mcp

// The one JSON-RPC method dispatcher of the MCP server, shared by both transports: ping and
// initialize answered here, tools/list and tools/call passed to the tools, prompts/list and
// prompts/get to the prompts, the initialized notification swallowed, every other method refused.
// It keeps no state: any method may come first and initialize may be repeated.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

#include "mcp/jsonrpc.hpp"
#include "service/app_state.hpp"

namespace corvantis::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";

// The answer to `request`, absent only for "notifications/initialized". Requests without an id are
// answered like any other; whether that answer is sent is the transport's decision. Never fails.
boost::asio::awaitable<std::optional<JsonRpcResponse>> dispatch_jsonrpc(service::SharedAppState state,
                                                                        JsonRpcRequest request,
                                                                        bool allow_collect);

JsonRpcResponse ping_result(std::optional<boost::json::value> id);
// {"capabilities":{"prompts":{},"tools":{}},"instructions":<the semantics document>,
// "protocolVersion":"2025-06-18","serverInfo":{"name":"corvantis","version":<bare version>}},
// whatever the client asked for.
JsonRpcResponse initialize_result(std::optional<boost::json::value> id);

// The version without its commit suffix ("1.12.6").
std::string_view server_version();

}  // namespace corvantis::mcp

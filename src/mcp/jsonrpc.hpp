// JSON-RPC 2.0 messages of the MCP server: the request as both transports read it from a body,
// the answer envelope with its two constructors, and its writer. Every MCP answer is a
// JsonRpcResponse written by serialize_jsonrpc_response, members in the fixed order jsonrpc,
// result or error, id (the one place where the program does not sort object keys).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::mcp {

// Error codes the server uses.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;

struct JsonRpcRequest {
    std::string jsonrpc;  // never compared with "2.0"
    std::string method;
    std::optional<boost::json::value> params;  // null reads as absent
    std::optional<boost::json::value> id;      // null reads as absent: the request is a notification
};

struct JsonRpcError {
    std::int32_t code = 0;
    std::string message;
};

// Exactly one of `result` and `error` is set. The result is held as its canonical JSON text, so a
// large result can be written straight from its structs and a fixed one (initialize) once.
struct JsonRpcResponse {
    std::optional<std::string> result;
    std::optional<JsonRpcError> error;
    std::optional<boost::json::value> id;
};

// Reads one request from a body that is valid UTF-8: an object, or a four-element array
// [jsonrpc, method, params, id]. The error is the JSON reader's message with its position
// ("missing field `jsonrpc` at line 1 column 20").
std::expected<JsonRpcRequest, std::string> parse_jsonrpc_request(std::string_view text);

JsonRpcResponse jsonrpc_success(std::optional<boost::json::value> id, const boost::json::value& result);
// A success whose result is already canonical JSON text.
JsonRpcResponse jsonrpc_success_text(std::optional<boost::json::value> id, std::string result_json);
JsonRpcResponse jsonrpc_error(std::optional<boost::json::value> id, std::int32_t code, std::string message);

// Compact text: {"jsonrpc":"2.0","result":...,"id":...} or {"jsonrpc":"2.0","error":{"code":..,
// "message":..},"id":...}; an absent id is written null. The canonical writer cannot fail, so
// neither can this.
std::string serialize_jsonrpc_response(const JsonRpcResponse& response);

// The answers to a body that cannot be read: -32700 with id null, "Parse error: invalid UTF-8" or
// "Parse error: " and the reader's message.
JsonRpcResponse invalid_utf8_error();
JsonRpcResponse parse_error(std::string_view reader_message);

}  // namespace corvantis::mcp

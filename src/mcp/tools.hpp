// The tools of the MCP server: the catalogue (one ToolSpec per tool: its definition as data and
// one function that runs it), the tools/list answer built from it, the tools/call dispatcher that
// finds a tool by name, and the builders every tool uses for its answer.
//
// Adding a tool: write its body, `boost::asio::awaitable<JsonRpcResponse> body(ToolCall call)`,
// returning tool_success_result or tool_error_result (never a JSON-RPC error), and add one
// ToolSpec to the table in tool_catalogue.cpp. A schema text may name a shared piece by a marker
// string (see expand_catalogue_markers) instead of repeating it; an input schema leaves the
// arguments' defaults to the operation's contract.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.hpp"
#include "service/app_state.hpp"
#include "service/argument_fields.hpp"
#include "service/outcomes.hpp"

namespace corvantis::mcp {

// One tools/call as a tool body receives it.
struct ToolCall {
    service::SharedAppState state;
    std::optional<boost::json::value> id;         // echoed in the answer
    std::optional<boost::json::value> arguments;  // the "arguments" member as sent, any JSON type
    bool allow_collect = false;                   // mcp.allow_collect
};

// The limits a definition may show (the get_series schema maxima).
struct ToolLimits {
    std::uint64_t series_max_points = 0;
    std::uint64_t series_max_tags = 0;
};

using ToolBody = boost::asio::awaitable<JsonRpcResponse> (*)(ToolCall call);

struct ToolSpec {
    std::string_view name;
    std::string_view description;
    std::string_view input_schema;  // JSON text of an object, or of a marker string
    // The argument contract of the tool's operation, whose defaults the input schema shows (empty
    // for a tool without one); the schema's properties are those of the contract.
    service::ArgumentContract arguments;
    std::string_view output_schema;  // the same as input_schema; empty when the tool declares none
    ToolBody body;
    // When set, the description is composed at request time: its text takes the place of the one
    // "{}" in `description`.
    std::string (*compose_description)() = nullptr;
};

// Replaces, anywhere in `value`, a string that is exactly a marker of the catalogue ("@name") by
// the value it stands for: a shared output schema, built anew, or a configured series limit.
// Other values stay as they are.
void expand_catalogue_markers(boost::json::value& value, const ToolLimits& limits);

// Every tool, in the order tools/list gives them.
std::span<const ToolSpec> tool_catalogue();

// The tool of that exact name (case-sensitive), or null.
const ToolSpec* find_tool(std::span<const ToolSpec> catalogue, std::string_view name);

// One tool's definition as tools/list gives it.
boost::json::object tool_definition(const ToolSpec& tool, const ToolLimits& limits);

// The tools/list answer: {"tools":[definition...]} for the request id.
JsonRpcResponse list_tools(std::optional<boost::json::value> id, std::uint64_t series_max_points,
                           std::uint64_t series_max_tags);
JsonRpcResponse list_tools_from(std::span<const ToolSpec> catalogue, std::optional<boost::json::value> id,
                                const ToolLimits& limits);

// Answers a tools/call that carries an id: the named tool's answer, or -32601 "Unknown tool: <name>"
// when no tool bears the name (params.name when it is a string, else the empty name).
boost::asio::awaitable<JsonRpcResponse> call_tool(service::SharedAppState state,
                                                  std::optional<boost::json::value> id,
                                                  std::optional<boost::json::value> params,
                                                  bool allow_collect);
boost::asio::awaitable<JsonRpcResponse> call_tool_in(std::span<const ToolSpec> catalogue,
                                                     service::SharedAppState state,
                                                     std::optional<boost::json::value> id,
                                                     std::optional<boost::json::value> params,
                                                     bool allow_collect);

// {"content":[{"text":<compact JSON of value>,"type":"text"}],"isError":false,"structuredContent":value}
JsonRpcResponse tool_success_result(std::optional<boost::json::value> id, const boost::json::value& value);
// The same for a value already written as canonical JSON text (compact, keys in byte order), as the
// query layer writes its answers.
JsonRpcResponse tool_success_text(std::optional<boost::json::value> id, std::string json);
// {"content":[{"text":"Error: <message>","type":"text"}],"isError":true}
JsonRpcResponse tool_error_result(std::optional<boost::json::value> id, std::string_view message);
// The tool error for a query failure: BadRequest's message; "internal storage error"; a Busy
// message (", try again later" after exactly "server overloaded") with " (retry_after_secs=N)"
// unless N is 0.
JsonRpcResponse tool_error_from_service_error(std::optional<boost::json::value> id,
                                              const service::ServiceError& error);

}  // namespace corvantis::mcp

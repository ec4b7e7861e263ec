// tools/list and tools/call over a catalogue, and the tool answer builders.
#include "mcp/tools.hpp"

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "logging/log.hpp"
#include "mcp/log_target.hpp"

namespace corvantis::mcp {

namespace {

// A schema text of the catalogue; the table is ours, so a text that does not read is a fault of
// the program, not of any request.
boost::json::value schema_value(std::string_view text) {
    auto value = json::read_value(text);
    if (!value) throw std::logic_error("tool schema does not read: " + value.error().to_string());
    return std::move(*value);
}

// Returns an empty view when params is absent, is not an object, or has a "name" that is not a
// string, so such a request reaches the lookup with the empty name. The view points into params,
// so it is valid only while params lives.
std::string_view name_of(const std::optional<boost::json::value>& params) {
    if (!params || !params->is_object()) return {};
    const auto* name = params->as_object().if_contains("name");
    if (name == nullptr || !name->is_string()) return {};
    return name->as_string();
}

// Each default of the contract on its input property, as a number or a word.
void show_defaults(boost::json::value& input, service::ArgumentContract contract) {
    // An empty contract adds nothing. Otherwise the schema must have a "properties" object holding
    // every contract field by name, or at() throws.
    if (contract.empty()) return;
    auto& properties = input.at("properties").as_object();
    for (const auto& field : contract) {
        // A field without a given fallback gets no "default". A given fallback writes its number
        // when it has one, and its word otherwise.
        if (!field.fallback.given()) continue;
        auto& property = properties.at(field.name).as_object();
        if (field.fallback.number) {
            property["default"] = *field.fallback.number;
        } else {
            property["default"] = field.fallback.word;
        }
    }
}

// Copies the "arguments" member whatever its JSON type, null included. Absent or non-object params
// give nullopt, so a body can tell a missing member from a JSON null.
std::optional<boost::json::value> arguments_of(const std::optional<boost::json::value>& params) {
    if (!params || !params->is_object()) return std::nullopt;
    const auto* arguments = params->as_object().if_contains("arguments");
    if (arguments == nullptr) return std::nullopt;
    return *arguments;
}

}  // namespace

// Linear scan with an exact byte comparison; the first tool of that name wins.
const ToolSpec* find_tool(std::span<const ToolSpec> catalogue, std::string_view name) {
    for (const ToolSpec& tool : catalogue) {
        if (tool.name == name) return &tool;
    }
    return nullptr;
}

boost::json::object tool_definition(const ToolSpec& tool, const ToolLimits& limits) {
    // Markers are expanded before defaults are added, so a schema given as a marker string is
    // already its object when show_defaults looks up "properties".
    boost::json::value input = schema_value(tool.input_schema);
    expand_catalogue_markers(input, limits);
    show_defaults(input, tool.arguments);
    boost::json::object definition{{"inputSchema", std::move(input)}, {"name", tool.name}};
    if (tool.compose_description != nullptr) {
        // Only the first "{}" is replaced. For example, "Tags: {}." with compose_description
        // returning "a, b" gives "Tags: a, b.".
        const std::size_t at = tool.description.find("{}");
        std::string description(tool.description.substr(0, at));
        description += tool.compose_description();
        description += tool.description.substr(at + 2);
        definition["description"] = std::move(description);
    } else {
        definition["description"] = tool.description;
    }
    // The output schema is optional and is expanded with the same limits as the input schema.
    if (!tool.output_schema.empty()) {
        boost::json::value output = schema_value(tool.output_schema);
        expand_catalogue_markers(output, limits);
        definition["outputSchema"] = std::move(output);
    }
    return definition;
}

JsonRpcResponse list_tools_from(std::span<const ToolSpec> catalogue, std::optional<boost::json::value> id,
                                const ToolLimits& limits) {
    boost::json::array tools;
    // Every definition is rebuilt on each request, so composed descriptions and configured limits
    // are those in force at the moment of the call.
    for (const ToolSpec& tool : catalogue) tools.push_back(tool_definition(tool, limits));
    return jsonrpc_success(std::move(id), boost::json::object{{"tools", std::move(tools)}});
}

JsonRpcResponse list_tools(std::optional<boost::json::value> id, std::uint64_t series_max_points,
                           std::uint64_t series_max_tags) {
    return list_tools_from(tool_catalogue(), std::move(id), ToolLimits{series_max_points, series_max_tags});
}

boost::asio::awaitable<JsonRpcResponse> call_tool_in(std::span<const ToolSpec> catalogue,
                                                     service::SharedAppState state,
                                                     std::optional<boost::json::value> id,
                                                     std::optional<boost::json::value> params,
                                                     bool allow_collect) {
    // Copied into an owned string because it is used in both the debug log and the error text.
    const std::string name(name_of(params));
    CV_DEBUG(kTarget, "MCP tools/call dispatch", {"tool", name});
    const ToolSpec* tool = find_tool(catalogue, name);
    // An unknown name is a JSON-RPC error. A failing tool instead answers with a result marked
    // isError.
    if (tool == nullptr) co_return jsonrpc_error(std::move(id), kMethodNotFound, "Unknown tool: " + name);
    // The call owns the state and id from here on; the body receives it by value.
    ToolCall call{std::move(state), std::move(id), arguments_of(params), allow_collect};
    JsonRpcResponse answer = co_await tool->body(std::move(call));
    co_return answer;
}

boost::asio::awaitable<JsonRpcResponse> call_tool(service::SharedAppState state,
                                                  std::optional<boost::json::value> id,
                                                  std::optional<boost::json::value> params,
                                                  bool allow_collect) {
    return call_tool_in(tool_catalogue(), std::move(state), std::move(id), std::move(params), allow_collect);
}

JsonRpcResponse tool_success_result(std::optional<boost::json::value> id, const boost::json::value& value) {
    return tool_success_text(std::move(id), json::to_string(value));
}

JsonRpcResponse tool_success_text(std::optional<boost::json::value> id, std::string text) {
    std::string result;
    // The text appears twice, once escaped (which can only grow it) and once raw. The extra 96
    // bytes cover the fixed wrapper, so there is usually no reallocation.
    result.reserve(2 * text.size() + 96);
    result += R"({"content":[{"text":)";
    json::append_string(result, text);
    result += R"(,"type":"text"}],"isError":false,"structuredContent":)";
    // Inserted raw as structuredContent, so the text must already be JSON. tool_success_result
    // ensures this by writing the value itself.
    result += text;
    result += '}';
    return jsonrpc_success_text(std::move(id), std::move(result));
}

JsonRpcResponse tool_error_result(std::optional<boost::json::value> id, std::string_view message) {
    // Unlike a success, an error carries no structuredContent. The message is escaped after the
    // "Error: " prefix.
    std::string result = R"({"content":[{"text":)";
    json::append_string(result, "Error: " + std::string(message));
    result += R"(,"type":"text"}],"isError":true})";
    return jsonrpc_success_text(std::move(id), std::move(result));
}

JsonRpcResponse tool_error_from_service_error(std::optional<boost::json::value> id,
                                              const service::ServiceError& error) {
    // Only BadRequest and Busy pass their text through; every other alternative falls to the
    // generic message below.
    if (const auto* bad = std::get_if<service::service_error::BadRequest>(&error)) {
        return tool_error_result(std::move(id), bad->message);
    }
    if (const auto* busy = std::get_if<service::service_error::Busy>(&error)) {
        std::string message = busy->message;
        // For example, Busy{"server overloaded", 5} gives "server overloaded, try again later
        // (retry_after_secs=5)", and a retry of 0 adds nothing.
        if (message == "server overloaded") message += ", try again later";
        if (busy->retry_after_secs != 0)
            message += fmt::format(" (retry_after_secs={})", busy->retry_after_secs);
        return tool_error_result(std::move(id), message);
    }
    // Any other error keeps its details out of the answer.
    return tool_error_result(std::move(id), "internal storage error");
}

}  // namespace corvantis::mcp

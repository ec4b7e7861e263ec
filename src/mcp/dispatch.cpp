// Method dispatch and the two answers the dispatcher gives itself.
#include "mcp/dispatch.hpp"

#include "json/writer.hpp"
#include "logging/log.hpp"
#include "mcp/log_target.hpp"
#include "mcp/prompts.hpp"
#include "mcp/tools.hpp"
#include "platform/version.hpp"
#include "service/semantics.hpp"

namespace corvantis::mcp {

namespace {

// The params member `key` of a prompts/get request, when params is an object holding it.
const boost::json::value* param(const std::optional<boost::json::value>& params, std::string_view key) {
    if (!params || !params->is_object()) return nullptr;
    return params->as_object().if_contains(key);
}

// A missing or non-string "name" becomes an empty name, so get_prompt alone decides whether it is
// known; any error it returns becomes an Invalid Params answer carrying that error's message and
// the request's id.
JsonRpcResponse prompt_answer(const JsonRpcRequest& request) {
    const boost::json::value* name = param(request.params, "name");
    const std::string_view prompt_name =
        name != nullptr && name->is_string() ? std::string_view(name->as_string()) : std::string_view();
    auto prompt = get_prompt(prompt_name, param(request.params, "arguments"));
    if (!prompt) return jsonrpc_error(request.id, kInvalidParams, std::move(prompt.error()));
    return jsonrpc_success(request.id, *prompt);
}

}  // namespace

std::string_view server_version() {
    const std::string_view text = version_text();
    // find gives npos when there is no '-', and substr(0, npos) keeps the whole text, so
    // "1.12.6-x" gives "1.12.6" and "1.12.6" stays as it is.
    return text.substr(0, text.find('-'));
}

JsonRpcResponse ping_result(std::optional<boost::json::value> id) {
    // The result is handed over as ready JSON text, an empty object.
    return jsonrpc_success_text(std::move(id), "{}");
}

JsonRpcResponse initialize_result(std::optional<boost::json::value> id) {
    // The answer never changes; the document alone is about 20 KB to escape, so it is written once.
    static const std::string result = json::to_string(boost::json::object{
        {"capabilities",
         boost::json::object{{"prompts", boost::json::object{}}, {"tools", boost::json::object{}}}},
        {"instructions", service::semantics_document()},
        {"protocolVersion", kProtocolVersion},
        {"serverInfo", boost::json::object{{"name", "corvantis"}, {"version", server_version()}}}});
    // The static text is built on the first call, and every later call answers with that same text
    // under its own id.
    return jsonrpc_success_text(std::move(id), result);
}

boost::asio::awaitable<std::optional<JsonRpcResponse>> dispatch_jsonrpc(service::SharedAppState state,
                                                                        JsonRpcRequest request,
                                                                        bool allow_collect) {
    // Logged for every method, before any branch, so ping, prompts and unknown methods show up
    // here as well.
    CV_DEBUG(kTarget, "MCP tool call", {"method", request.method});
    const std::string& method = request.method;
    if (method == "ping") co_return ping_result(std::move(request.id));
    if (method == "initialize") co_return initialize_result(std::move(request.id));
    if (method == "tools/list") {
        co_return list_tools(std::move(request.id), state->series_max_points, state->series_max_tags);
    }
    if (method == "tools/call") {
        // A tools/call with no id is refused with a null id before call_tool is reached, so no
        // tool runs for it.
        if (!request.id) {
            co_return jsonrpc_error(std::nullopt, kInvalidRequest,
                                    "Invalid Request: tools/call requires an id");
        }
        // state, id and params are moved in because nothing after this uses them.
        JsonRpcResponse answer = co_await call_tool(std::move(state), std::move(request.id),
                                                    std::move(request.params), allow_collect);
        co_return answer;
    }
    if (method == "prompts/list") co_return jsonrpc_success(std::move(request.id), list_prompts());
    if (method == "prompts/get") co_return prompt_answer(request);
    // The only branch with no answer at all.
    if (method == "notifications/initialized") co_return std::nullopt;
    // The method name is echoed as received: "foo" gives "Method not found: foo".
    co_return jsonrpc_error(std::move(request.id), kMethodNotFound, "Method not found: " + method);
}

}  // namespace corvantis::mcp

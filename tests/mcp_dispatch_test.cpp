// Method dispatch, the tools/call and tools/list seam over a catalogue, and the tool answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/tools.hpp"
#include "service/semantics.hpp"
#include "service_test_support.hpp"

namespace corvantis::mcp {
namespace {

namespace asio = boost::asio;

// Runs `work` with an application state whose dispatchers are closed (nothing here reaches storage).
template <class Work>
auto run_with_state(Work work) {
    // A fresh io_context for each run, so every dispatch has its own event loop and nothing queued
    // by one case can carry over into the next.
    asio::io_context io;
    // Both dispatchers given to make_state are closed. Any path that did try to reach storage
    // would meet a closed dispatcher instead of a live store, so these cases exercise dispatch and
    // nothing behind it.
    auto state = service::testing::make_state(
        service::testing::closed_dispatcher<models::ClientStats>(io.get_executor()),
        service::testing::closed_dispatcher<models::ServerStats>(io.get_executor()));
    // use_future turns the coroutine's result into a std::future. io.run() returns only once the
    // spawned work and everything it queued have finished, so get() does not wait, and it rethrows
    // any exception the coroutine ended with.
    auto done = asio::co_spawn(io, work(std::move(state)), asio::use_future);
    io.run();
    return done.get();
}

// The written answer to `body`, or "none".
std::string answer_to(std::string_view body) {
    // A body the reader refuses never reaches dispatch. The returned text carries the reader's own
    // message, so a failing case shows why it was refused.
    auto request = parse_jsonrpc_request(body);
    if (!request) return "unreadable: " + request.error();
    // dispatch_jsonrpc yields an optional answer. An empty one stands for a request that gets no
    // reply, and it is written as "none" below.
    auto answer = run_with_state([&](service::SharedAppState state) {
        return dispatch_jsonrpc(std::move(state), std::move(*request), false);
    });
    return answer ? serialize_jsonrpc_response(*answer) : "none";
}

// The method name must match exactly, so "Ping" gets -32601. A ping or an unknown method without
// an id is still answered, with id null. notifications/initialized gets no answer here whether or
// not it carries an id. An explicit null id on tools/call counts as no id. prompts/get with a
// missing or non-string name names no prompt in its error.
TEST(McpDispatch, AnswersEachMethodByExactName) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":[1]})",
         R"({"jsonrpc":"2.0","result":{},"id":7})"},
        {R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","result":{},"id":null})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"Ping"})",
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: Ping"},"id":1})"},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: notifications/cancelled"},"id":null})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})", "none"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "none"},
        {R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"x"}})",
         R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: tools/call requires an id"},"id":null})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"prompts/get"})",
         R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Unknown prompt: "},"id":3})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":{"name":5}})",
         R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Unknown prompt: "},"id":3})"},
    };
    // Streaming the body after a failed EXPECT prints the request that produced the wrong answer.
    for (const auto& [body, answer] : cases) EXPECT_EQ(answer_to(body), answer) << body;
    // The catalogue itself is checked byte for byte with the tools.
    const std::string tools = answer_to(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})");
    // Only the two ends of the catalogue are checked, although the request asks for a cursor. The
    // list still begins at the first tool's description and ends with get_semantics as the last
    // tool's name. Keys come out in sorted order, so description precedes name in each entry.
    EXPECT_TRUE(tools.starts_with(R"({"jsonrpc":"2.0","result":{"tools":[{"description":"Ingest )")) << tools;
    EXPECT_TRUE(tools.ends_with(R"("name":"get_semantics"}]},"id":2})")) << tools;
    // prompts/list opens with a prompt whose arguments array is empty.
    EXPECT_TRUE(answer_to(R"({"jsonrpc":"2.0","id":4,"method":"prompts/list"})")
                    .starts_with(R"({"jsonrpc":"2.0","result":{"prompts":[{"arguments":[],)"));
    // The two arguments are substituted into the troubleshoot_tag text. The \n inside the raw
    // string matches the escaped line feed in the written JSON, not a real line break.
    EXPECT_NE(
        answer_to(R"({"jsonrpc":"2.0","id":5,"method":"prompts/get","params":{"name":"troubleshoot_tag",)"
                  R"("arguments":{"tag":"t1","type":"server"}}})")
            .find(R"(1. get_health(type=server, tag=t1) for the verdicts.\n)"),
        std::string::npos);
}

TEST(McpDispatch, InitializeAnswersTheSameWhateverTheClientAsks) {
    // The client asks for an older protocol version and gets the server's fixed one back; the
    // requested version does not change the answer.
    const std::string answer = answer_to(
        R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})");
    // The answer is read back as JSON so that its members can be checked one by one, rather than
    // byte for byte.
    auto value = json::read_value(answer);
    ASSERT_TRUE(value) << answer;
    const auto& result = value->at("result");
    EXPECT_EQ(json::to_string(result.at("capabilities")), R"({"prompts":{},"tools":{}})");
    EXPECT_EQ(result.at("protocolVersion").as_string(), "2025-06-18");
    EXPECT_EQ(json::to_string(result.at("serverInfo")), R"({"name":"corvantis","version":"1.12.6"})");
    // The instructions member carries the whole semantics document unchanged.
    EXPECT_EQ(std::string_view(result.at("instructions").as_string()), service::semantics_document());
    // Exactly four members in result: capabilities, protocolVersion, serverInfo and instructions,
    // and nothing else.
    EXPECT_EQ(result.as_object().size(), 4u);
    // A string id is echoed unchanged, as the last member of the envelope.
    EXPECT_TRUE(answer.ends_with(R"(,"id":"i"})"));
}

// A catalogue of two test tools: one echoes what it was given, one shows the limits in its schema.
boost::asio::awaitable<JsonRpcResponse> echo_tool(ToolCall call) {
    // The echo tool reports the allow_collect flag it was called with. It adds an arguments member
    // only when the call carried arguments, so the answer shows exactly what reached the tool.
    boost::json::object seen{{"allow_collect", call.allow_collect}};
    if (call.arguments) seen["arguments"] = *call.arguments;
    co_return tool_success_result(std::move(call.id), seen);
}

// Always answers with a tool error, so the caller sees isError true and the "Error: " prefix on
// its text.
boost::asio::awaitable<JsonRpcResponse> failing_tool(ToolCall call) {
    co_return tool_error_result(std::move(call.id), "missing required argument: tag");
}

// Used as the last field of the series spec. The list case turns the description "Limits {}." into
// "Limits composed.", so this function's result fills the braces in that description.
std::string composed() {
    return "composed";
}

// echo has an output schema. series has an empty one, and the list leaves outputSchema out for it.
// Its input schema holds "@series_max_points", which the list replaces with the first ToolLimits
// value.
const ToolSpec kTestTools[] = {
    {"echo", "Echoes its arguments.", R"({"type":"object"})", {}, R"({"type":"object"})", &echo_tool},
    {"series", "Limits {}.",
     R"({"properties":{"samples":{"maximum":"@series_max_points","type":"integer"}},"type":"object"})", {},
     "", &failing_tool, &composed},
};

// An empty params_json means no params at all. The id is parsed from JSON text, so "9" is a number
// and R"("s")" a string. Both reads are dereferenced unchecked, so every input here must be valid
// JSON.
std::string call(std::string_view params_json, std::string_view id = "9") {
    std::optional<boost::json::value> params;
    if (!params_json.empty()) params = *json::read_value(params_json);
    auto answer = run_with_state([&](service::SharedAppState state) {
        // call_tool_in is passed true as its last argument, and the echo tool reports it back as
        // allow_collect true in the expected answers.
        return call_tool_in(kTestTools, std::move(state), *json::read_value(id), std::move(params), true);
    });
    return serialize_jsonrpc_response(answer);
}

// The tool's JSON is returned twice: written as text inside content, and as the object itself in
// structuredContent. Unknown members of params such as extra are dropped, and a non-object
// arguments value is passed on as sent.
TEST(McpTools, CallFindsToolsByExactNameAndPassesArgumentsAsSent) {
    EXPECT_EQ(
        call(R"({"name":"echo","arguments":"text","extra":1})"),
        R"({"jsonrpc":"2.0","result":{"content":[{"text":"{\"allow_collect\":true,\"arguments\":\"text\"}",)"
        R"("type":"text"}],"isError":false,"structuredContent":{"allow_collect":true,"arguments":"text"}},"id":9})");
    // With no arguments member, only allow_collect appears in both forms.
    EXPECT_EQ(call(R"({"name":"echo"})"),
              R"({"jsonrpc":"2.0","result":{"content":[{"text":"{\"allow_collect\":true}","type":"text"}],)"
              R"("isError":false,"structuredContent":{"allow_collect":true}},"id":9})");
    // A tool error has no structuredContent, and a string id comes back as a string.
    EXPECT_EQ(
        call(R"({"name":"series"})", R"("s")"),
        R"({"jsonrpc":"2.0","result":{"content":[{"text":"Error: missing required argument: tag","type":"text"}],)"
        R"("isError":true},"id":"s"})");
    // The error names the tool only when name is a string. Missing params, missing name, a
    // non-string name and an array as params all give an empty name. Case and trailing spaces are
    // significant, so "Echo" and "echo " are unknown tools.
    const std::pair<std::string, std::string> unknown[] = {
        {"", ""},
        {R"({"arguments":{}})", ""},
        {R"({"name":5})", ""},
        {R"({"name":"Echo"})", "Echo"},
        {R"({"name":"echo "})", "echo "},
        {R"([1])", ""},
    };
    for (const auto& [params, name] : unknown) {
        EXPECT_EQ(call(params), R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Unknown tool: )" +
                                    name + R"("},"id":9})")
            << params;
    }
}

TEST(McpTools, ListShowsEveryDefinitionWithItsLimits) {
    // ToolLimits{360, 4096}: the first value becomes the maximum for samples in the series schema,
    // as the expected text shows.
    const std::string list =
        serialize_jsonrpc_response(list_tools_from(kTestTools, 1, ToolLimits{360, 4096}));
    // Every definition is listed in table order. The series description's {} is filled in, and its
    // empty output schema leaves no outputSchema member.
    EXPECT_EQ(
        list,
        R"({"jsonrpc":"2.0","result":{"tools":[{"description":"Echoes its arguments.","inputSchema":{"type":"object"},)"
        R"("name":"echo","outputSchema":{"type":"object"}},{"description":"Limits composed.","inputSchema":)"
        R"({"properties":{"samples":{"maximum":360,"type":"integer"}},"type":"object"},"name":"series"}]},"id":1})");
}

TEST(McpTools, ServiceErrorsBecomeToolErrors) {
    using namespace service::service_error;
    // BadRequest text passes through unchanged, while StorageError becomes a generic message. For
    // Busy, a nonzero number of seconds appends " (retry_after_secs=N)" and zero appends nothing.
    // ", try again later" appears after "server overloaded" but not after the storage-full
    // message.
    const std::pair<service::ServiceError, std::string> cases[] = {
        {BadRequest{"limit must be a positive integer"}, "limit must be a positive integer"},
        {StorageError{}, "internal storage error"},
        {Busy{"server overloaded", 5}, "server overloaded, try again later (retry_after_secs=5)"},
        {Busy{"server overloaded", 0}, "server overloaded, try again later"},
        {Busy{"storage full for tag 'a': maximum concurrent tags reached", 5},
         "storage full for tag 'a': maximum concurrent tags reached (retry_after_secs=5)"},
    };
    for (const auto& [error, text] : cases) {
        // A nullopt id is written as id null.
        const std::string answer =
            serialize_jsonrpc_response(tool_error_from_service_error(std::nullopt, error));
        EXPECT_EQ(answer, R"({"jsonrpc":"2.0","result":{"content":[{"text":"Error: )" + text +
                              R"(","type":"text"}],"isError":true},"id":null})");
    }
}

}  // namespace
}  // namespace corvantis::mcp

// JSON-RPC requests as read from a body, with the reader's exact messages and positions, and the
// envelope as written.
#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/jsonrpc.hpp"

namespace corvantis::mcp {
namespace {

// "absent" stands for a request without an id. The second case shows that an explicit null id also
// reads as absent.
std::string id_text(const JsonRpcRequest& request) {
    return request.id ? json::to_string(*request.id) : "absent";
}

// The jsonrpc text is required but not compared, so "1.0" is accepted. Null params read as no
// params, unknown members are ignored, and an object id is written with its keys sorted. The array
// form is positional: jsonrpc, method, params, id.
TEST(McpJsonRpc, ReadsObjectAndArrayForms) {
    struct Case {
        std::string body;
        std::string method;
        std::string id;
        bool params;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"1.0","method":"ping","id":7})", "ping", "7", false},
        {R"( {"id":null,"method":"ping","params":null,"jsonrpc":"2.0"} )", "ping", "absent", false},
        {R"({"jsonrpc":"2.0","method":"ping","extra":[1,{"x":null}],"id":"a"})", "ping", R"("a")", false},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x"},"id":{"b":1,"a":2}})", "tools/call",
         R"({"a":2,"b":1})", true},
        {R"(["2.0","ping",null,5])", "ping", "5", false},
        {R"(["2.0","initialize",{"protocolVersion":"2025-03-26"},[1,2]])", "initialize", "[1,2]", true},
    };
    // The reader's message is printed alongside the body when a case fails to parse.
    for (const auto& c : cases) {
        auto request = parse_jsonrpc_request(c.body);
        ASSERT_TRUE(request) << c.body << ": " << request.error();
        EXPECT_EQ(request->method, c.method) << c.body;
        EXPECT_EQ(id_text(*request), c.id) << c.body;
        EXPECT_EQ(request->params.has_value(), c.params) << c.body;
    }
}

// The prefix before params is 42 bytes. With 126 brackets inside the outer object, nesting reaches
// 127 levels and is accepted. With 127 brackets it reaches 128, and the refusal points at the last
// bracket, column 42 + 127 = 169.
TEST(McpJsonRpc, RefusesWithTheReadersMessageAndPosition) {
    std::string deep_ok =
        R"({"jsonrpc":"2.0","method":"ping","params":)" + std::string(126, '[') + std::string(126, ']') + "}";
    std::string too_deep =
        R"({"jsonrpc":"2.0","method":"ping","params":)" + std::string(127, '[') + std::string(127, ']') + "}";
    ASSERT_TRUE(parse_jsonrpc_request(deep_ok)) << "127 levels in all are allowed";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"method":"ping","id":1})", "missing field `jsonrpc` at line 1 column 24"},
        {R"({"jsonrpc":"2.0"})", "missing field `method` at line 1 column 17"},
        {R"({"jsonrpc":2,"method":"ping"})",
         "invalid type: integer `2`, expected a string at line 1 column 12"},
        {R"({"jsonrpc":"2.0","method":"a","method":"b"})", "duplicate field `method` at line 1 column 38"},
        {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"a"})", "duplicate field `id` at line 1 column 28"},
        {R"([{"jsonrpc":"2.0","method":"ping","id":1}])",
         "invalid type: map, expected a string at line 1 column 1"},
        {R"(["2.0","ping"])",
         "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 14"},
        {R"(["2.0","ping",null,5,6])", "trailing characters at line 1 column 22"},
        {R"({"jsonrpc":"2.0","method":"ping"} {})", "trailing characters at line 1 column 35"},
        {R"("ping")", R"(invalid type: string "ping", expected struct JsonRpcRequest at line 1 column 6)"},
        {"5", "invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"jsonrpc\":\"2.0\",\n", "EOF while parsing a value at line 2 column 0"},
        {too_deep, "recursion limit exceeded at line 1 column 169"},
    };
    // Every case must be refused, and with exactly the expected message and position.
    for (const auto& [body, message] : cases) {
        auto request = parse_jsonrpc_request(body);
        ASSERT_FALSE(request) << body;
        EXPECT_EQ(request.error(), message) << body;
    }
}

// The envelope is always written as jsonrpc, then result or error, then id last. Parse errors use
// -32700 and prefix the reader's message with "Parse error: ". A nullopt id is written as null.
TEST(McpJsonRpc, WritesTheEnvelopeInItsFixedOrder) {
    // Turns JSON text into an optional id value; the text must be valid JSON, since the read is
    // dereferenced unchecked.
    auto id_of = [](std::string_view text) {
        return std::optional<boost::json::value>(*json::read_value(text));
    };
    EXPECT_EQ(serialize_jsonrpc_response(jsonrpc_success(id_of("7"), boost::json::object{})),
              R"({"jsonrpc":"2.0","result":{},"id":7})");
    EXPECT_EQ(
        serialize_jsonrpc_response(
            jsonrpc_error(std::nullopt, kInvalidRequest, "Invalid Request: tools/call requires an id")),
        R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: tools/call requires an id"},"id":null})");
    EXPECT_EQ(
        serialize_jsonrpc_response(parse_error("expected value at line 1 column 1")),
        R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: expected value at line 1 column 1"},"id":null})");
    // Ids come back as the canonical writer writes them.
    const std::pair<std::string, std::string> ids[] = {
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {"true", "true"},
        {"[1,2]", "[1,2]"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"1.0", "1.0"},
        {"1E3", "1000.0"},
        {"10000000000000000000000", "1e22"},
        {R"("é\n")", "\"\xc3\xa9\\n\""},
    };
    // Ids are rewritten by the canonical writer. Object keys are sorted, and the full unsigned and
    // signed 64-bit ranges are kept exactly. Doubles keep a fractional part, so 1E3 becomes
    // 1000.0. An integer too large for 64 bits becomes a double, written 1e22. Non-ASCII text is
    // written raw, and a line feed is escaped.
    for (const auto& [in, out] : ids) {
        EXPECT_EQ(serialize_jsonrpc_response(jsonrpc_success(id_of(in), boost::json::object{})),
                  R"({"jsonrpc":"2.0","result":{},"id":)" + out + "}")
            << in;
    }
}

}  // namespace
}  // namespace corvantis::mcp

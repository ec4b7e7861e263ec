// The MCP server over the real program: every answer of the Streamable HTTP and SSE transports
// with its exact status, headers and body, both gates at their limits, the access check, the
// session capacity, and shutdown with streams open.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <vector>

#include "basic_credentials.hpp"
#include "json/writer.hpp"
#include "mcp_test_support.hpp"
#include "platform/file_limit.hpp"
#include "service/semantics.hpp"

namespace corvantis {
namespace {

using testing::kBothTypes;
using testing::mcp_post;
using testing::McpProgram;
using testing::StreamClient;
using namespace std::chrono_literals;

// A ping padded inside a member it does not read, to exactly `size` bytes.
std::string padded_request(const std::string& method, std::size_t size) {
    // The body is left open inside the pad string. For ping the prefix is 78 bytes, so a size of
    // 1024 appends 944 x's and then the closing quote and brace. params always names get_series,
    // so only the method decides whether the body gate lets a large body through.
    std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":{"name":"get_series"},"pad":")";
    body.append(size - body.size() - 2, 'x');
    body += "\"}";
    return body;
}

// An empty content_type means the header is absent, and body is compared byte for byte.
struct Exchange {
    std::string name;
    std::string request;
    unsigned status;
    std::string content_type;
    std::string body;
};

// Besides the listed fields, every answer must lack X-Request-ID and Mcp-Session-Id, even when the
// request sent an Mcp-Session-Id.
void expect_exchanges(McpProgram& mcp, const std::vector<Exchange>& exchanges) {
    for (const auto& e : exchanges) {
        auto response = mcp.request(e.request);
        EXPECT_EQ(response.result_int(), e.status) << e.name;
        EXPECT_EQ(std::string(response["Content-Type"]), e.content_type) << e.name;
        EXPECT_EQ(response.body(), e.body) << e.name;
        EXPECT_TRUE(response["X-Request-ID"].empty()) << e.name;
        EXPECT_TRUE(response["Mcp-Session-Id"].empty()) << e.name;
    }
}

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

// Notifications are answered 202 with no body, while a notification method sent with an id is
// answered with -32600. tools/call without an id and every parse error get 400. Accept must list
// both JSON and event stream, or the answer is 406. A protocol version header, when present, must
// be one single supported value. DELETE gets 405 with text, PUT 405 with no body, and unknown
// paths 404.
TEST(McpServer, StreamableHttpAnswers) {
    McpProgram mcp;
    ASSERT_TRUE(mcp.started) << mcp.program->out();
    // Prefix for the protocol version header; the cases append a value to it.
    const std::string v = "MCP-Protocol-Version: ";
    const std::vector<Exchange> exchanges = {
        {"ping", mcp_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), 200, kJson,
         R"({"jsonrpc":"2.0","result":{},"id":1})"},
        {"ping with any jsonrpc text and a text/plain body",
         mcp_post(R"({"jsonrpc":"1.0","method":"ping","id":"p"})",
                  std::string(kBothTypes) + "Content-Type: text/plain\r\nMcp-Session-Id: abc\r\n"),
         200, kJson, R"({"jsonrpc":"2.0","result":{},"id":"p"})"},
        {"initialized notification", mcp_post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
         202, "", ""},
        {"initialized with an id",
         mcp_post(R"({"jsonrpc":"2.0","id":7,"method":"notifications/initialized"})"), 200, kJson,
         R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: notification method with id"},"id":7})"},
        {"ping as a notification", mcp_post(R"({"jsonrpc":"2.0","method":"ping"})"), 202, "", ""},
        {"unknown notification", mcp_post(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})"), 202, "",
         ""},
        {"tools/call without an id",
         mcp_post(
             R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_tags","arguments":{"type":"client"}}})"),
         400, kJson,
         R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: tools/call requires an id"},"id":null})"},
        {"unknown tool",
         mcp_post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"no_such_tool"}})"), 200,
         kJson, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Unknown tool: no_such_tool"},"id":2})"},
        {"method in another case", mcp_post(R"({"jsonrpc":"2.0","id":3,"method":"Ping"})"), 200, kJson,
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: Ping"},"id":3})"},
        {"unknown prompt",
         mcp_post(R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"Fleet_Triage"}})"), 200,
         kJson,
         R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Unknown prompt: Fleet_Triage"},"id":4})"},
        {"not JSON", mcp_post("not json"), 400, kJson,
         R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: expected ident at line 1 column 2"},"id":null})"},
        {"missing jsonrpc", mcp_post(R"({"method":"ping","id":1})"), 400, kJson,
         R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: missing field `jsonrpc` at line 1 column 24"},"id":null})"},
        {"batch", mcp_post(R"([{"jsonrpc":"2.0","method":"ping","id":1}])"), 400, kJson,
         R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid type: map, expected a string at line 1 column 1"},"id":null})"},
        {"not UTF-8", mcp_post("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}"), 400, kJson,
         R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid UTF-8"},"id":null})"},
        {"no Accept", mcp_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", ""), 406, kText,
         "Not Acceptable"},
        {"Accept of JSON only",
         mcp_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "Accept: application/json\r\n"), 406, kText,
         "Not Acceptable"},
        {"Accept of any type", mcp_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "Accept: */*\r\n"),
         406, kText, "Not Acceptable"},
        {"version 2025-03-26",
         mcp_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", kBothTypes + v + "2025-03-26\r\n"), 200,
         kJson, R"({"jsonrpc":"2.0","result":{},"id":1})"},
        {"version 2025-11-25",
         mcp_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", kBothTypes + v + "2025-11-25\r\n"), 200,
         kJson, R"({"jsonrpc":"2.0","result":{},"id":1})"},
        {"unknown version",
         mcp_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", kBothTypes + v + "2025-01-01\r\n"), 400,
         kText, "Unsupported MCP protocol version"},
        {"empty version", mcp_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", kBothTypes + v + "\r\n"),
         400, kText, "Unsupported MCP protocol version"},
        {"two versions",
         mcp_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                  kBothTypes + v + "2025-03-26, 2025-06-18\r\n"),
         400, kText, "Unsupported MCP protocol version"},
        {"1,024-byte body", mcp_post(padded_request("ping", 1024)), 200, kJson,
         R"({"jsonrpc":"2.0","result":{},"id":1})"},
        {"1,025-byte ping", mcp_post(padded_request("ping", 1025)), 413, "", ""},
        // (Refused on its Content-Length, before the body is sent: a body the server never reads
        // could reset the connection before the answer is read.)
        {"70,000-byte body",
         std::string("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n") + kBothTypes +
             "Content-Length: 70000\r\n\r\n",
         413, kText, "Failed to buffer the request body: length limit exceeded"},
        {"Origin of another site",
         mcp_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                  std::string(kBothTypes) + "Origin: https://attacker.example\r\n"),
         403, kText, "Forbidden: Origin not allowed"},
        {"Origin of a local page",
         mcp_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                  std::string(kBothTypes) + "Origin: http://localhost:5173\r\n"),
         200, kJson, R"({"jsonrpc":"2.0","result":{},"id":1})"},
        {"DELETE", "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, kText, "Method Not Allowed"},
        {"PUT", "PUT /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405, "", ""},
        {"unknown path", "GET /mcp/other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, "", ""},
        {"empty session segment", mcp_post("{}", kBothTypes, "/mcp/message/"), 404, "", ""},
    };
    // Runs every exchange in turn over the one program.
    expect_exchanges(mcp, exchanges);

    // A large body passes the gate only as a tools/call of get_series; what the tool answers is the
    // tool's business, but it is a JSON-RPC answer with status 200.
    auto series = mcp.request(mcp_post(padded_request("tools/call", 5000)));
    EXPECT_EQ(series.result_int(), 200);
    EXPECT_TRUE(series.body().starts_with(R"({"jsonrpc":"2.0",)")) << series.body();

    // The prompts over the wire: the list in its order, a prompt with its arguments substituted.
    auto prompts = mcp.request(mcp_post(R"({"jsonrpc":"2.0","id":5,"method":"prompts/list"})"));
    EXPECT_EQ(prompts.result_int(), 200);
    EXPECT_TRUE(prompts.body().starts_with(R"({"jsonrpc":"2.0","result":{"prompts":[{"arguments":[],)"))
        << prompts.body();
    EXPECT_TRUE(prompts.body().ends_with(R"(]},"id":5})")) << prompts.body();
    // Each search starts where the last one matched, so the four names must appear in this order.
    std::size_t at = 0;
    for (const char* name : {"fleet_triage", "troubleshoot_tag", "find_outages", "shared_fate"}) {
        at = prompts.body().find(std::string(R"("name":")") + name + '"', at);
        EXPECT_NE(at, std::string::npos) << name;
    }
    auto prompt = mcp.request(mcp_post(
        R"({"jsonrpc":"2.0","id":6,"method":"prompts/get","params":{"name":"troubleshoot_tag","arguments":{"tag":"edge-7","type":"client"}}})"));
    EXPECT_EQ(prompt.result_int(), 200);
    EXPECT_TRUE(prompt.body().starts_with(R"({"jsonrpc":"2.0","result":{)")) << prompt.body();
    EXPECT_NE(prompt.body().find("1. get_health(type=client, tag=edge-7) for the verdicts."),
              std::string::npos)
        << prompt.body();
    // No placeholder is left unfilled in the prompt as sent over the wire.
    EXPECT_EQ(prompt.body().find("{{"), std::string::npos);
    EXPECT_TRUE(prompt.body().ends_with(R"(,"id":6})")) << prompt.body();

    auto initialize = mcp.request(mcp_post(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},)"
        R"("clientInfo":{"name":"t","version":"1"}}})"));
    EXPECT_EQ(initialize.result_int(), 200);
    // The instructions are the document the HTTP API serves, byte for byte.
    test::Client http(mcp.http_port);
    const std::string document = http.request(test::get("/api/v1/semantics")).body();
    EXPECT_EQ(document, service::semantics_document());
    // The document is written into the expected text through append_string, so its escaping
    // matches the server's writer exactly.
    std::string expected =
        R"({"jsonrpc":"2.0","result":{"capabilities":{"prompts":{},"tools":{}},"instructions":)";
    json::append_string(expected, document);
    expected +=
        R"(,"protocolVersion":"2025-06-18","serverInfo":{"name":"corvantis","version":"1.12.6"}},"id":0})";
    EXPECT_EQ(initialize.body(), expected);

    // The log is only complete once the program exits after SIGINT. It must hold debug lines for
    // the missing Accept, the unsupported version and the unknown notification, and the start line
    // with the port.
    auto result = mcp.program->stop(SIGINT);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(
        result.out.find("DEBUG corvantis::mcp_server: MCP Streamable HTTP: Accept header missing required "
                        "types accept=\"\""),
        std::string::npos);
    EXPECT_NE(result.out.find("MCP Streamable HTTP: unsupported protocol version proto_ver=\"2025-01-01\""),
              std::string::npos);
    EXPECT_NE(result.out.find("MCP Streamable HTTP: notification method=\"notifications/cancelled\""),
              std::string::npos);
    EXPECT_NE(result.out.find("INFO corvantis::mcp_server: Starting MCP server addr=\"127.0.0.1:" +
                              std::to_string(mcp.mcp_port) + "\""),
              std::string::npos);
}

TEST(McpServer, AccessCheckAndItsPlaceAfterTheBodyGate) {
    // Sets both secrets. Only the mcp account may use this server; the other secret must not grant
    // access.
    McpProgram mcp("", R"("auth":{"mcp_secret":"m-pw","vornask_secret":"r-pw"})");
    ASSERT_TRUE(mcp.started) << mcp.program->out();
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string as_mcp = "Authorization: " + testing::basic("mcp:m-pw") + "\r\n";
    const std::string as_reader = "Authorization: " + testing::basic("vornask:r-pw") + "\r\n";
    // The body gate runs before the access check, so an oversized body gets 413 even without
    // credentials. The access check runs before Accept, so 406 appears only with credentials. 401
    // carries no Content-Type. With credentials, an unknown session on the message route gets 404.
    const std::vector<Exchange> exchanges = {
        {"no credentials", mcp_post(ping), 401, "", "Unauthorized"},
        {"reader account", mcp_post(ping, kBothTypes + as_reader), 401, "", "Unauthorized"},
        {"empty header", mcp_post(ping, std::string(kBothTypes) + "Authorization: \r\n"), 401, "",
         "Unauthorized"},
        {"mcp account", mcp_post(ping, kBothTypes + as_mcp), 200, kJson,
         R"({"jsonrpc":"2.0","result":{},"id":1})"},
        {"no Accept after the access check", mcp_post(ping, as_mcp), 406, kText, "Not Acceptable"},
        {"large body before the access check", mcp_post(padded_request("ping", 2000)), 413, "", ""},
        {"GET without credentials", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 401, "", "Unauthorized"},
        {"DELETE without credentials", "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 401, "",
         "Unauthorized"},
        {"DELETE with credentials", "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + as_mcp + "\r\n", 405,
         kText, "Method Not Allowed"},
        {"SSE without credentials", "GET /mcp/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 401, "",
         "Unauthorized"},
        {"message without credentials", mcp_post(ping, "", "/mcp/message/00000000000000000000000000000000"),
         401, "", "Unauthorized"},
        {"message with credentials to no session",
         mcp_post(ping, as_mcp, "/mcp/message/00000000000000000000000000000000"), 404, kText,
         "Session not found"},
    };
    expect_exchanges(mcp, exchanges);
    // The challenge header is not part of Exchange, so it is checked on a separate refused
    // request.
    auto refused = mcp.request(mcp_post(ping));
    EXPECT_EQ(std::string(refused["WWW-Authenticate"]), R"(Basic realm="corvantis")");
    auto result = mcp.program->stop(SIGINT);
    // The failure is logged, but the configured password must appear nowhere in the output.
    EXPECT_NE(result.out.find("DEBUG corvantis::mcp_server: MCP auth failed\n"), std::string::npos);
    EXPECT_EQ(result.out.find("m-pw"), std::string::npos);
}

std::string upper_case(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Accepts only an endpoint event of exactly this shape, with 32 lowercase hex digits after
// /mcp/message/. Anything else gives an empty string.
std::string endpoint_of(const std::string& event) {
    static const std::regex shape("event: endpoint\ndata: (/mcp/message/[0-9a-f]{32})\n\n");
    std::smatch match;
    return std::regex_match(event, match, shape) ? match[1].str() : std::string();
}

TEST(McpServer, SseSessionDeliversAnswersOnItsStream) {
    McpProgram mcp;
    ASSERT_TRUE(mcp.started) << mcp.program->out();
    StreamClient stream(mcp.mcp_port);
    stream.send("GET /mcp/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(stream.read_head(), 200);
    EXPECT_EQ(stream.header("content-type"), "text/event-stream");
    EXPECT_EQ(stream.header("cache-control"), "no-cache");
    const std::string path = endpoint_of(stream.next_event().value_or(""));
    ASSERT_FALSE(path.empty());
    // Drops the 13-byte "/mcp/message/" prefix and keeps the 32-digit session id.
    const std::string id = path.substr(13);

    // Posts to the session path are answered 200 with an empty body, whatever they contain; the
    // JSON-RPC answer goes to the stream. No Accept header is sent here. Oversize bodies still get
    // 413, and session ids are case-sensitive.
    const std::vector<Exchange> posts = {
        {"ping", mcp_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "", path), 200, "", ""},
        {"initialized", mcp_post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "", path), 200,
         "", ""},
        {"tools/call without id",
         mcp_post(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x"}})", "", path), 200, "", ""},
        {"not JSON", mcp_post("{", "", path), 200, "", ""},
        {"not UTF-8", mcp_post("\xc3", "", path), 200, "", ""},
        {"prompt",
         mcp_post(R"({"jsonrpc":"2.0","id":"g","method":"prompts/get","params":{"name":"x"}})", "", path),
         200, "", ""},
        {"large body", mcp_post(padded_request("ping", 1025), "", path), 413, "", ""},
        {"upper-case id", mcp_post("{}", "", "/mcp/message/" + upper_case(id)), 404, kText,
         "Session not found"},
        {"unknown id", mcp_post("{}", "", "/mcp/message/ffffffffffffffffffffffffffffffff"), 404, kText,
         "Session not found"},
        // Ids are percent-decoded: the log line shows control characters escaped, never raw.
        {"forged id", mcp_post("{}", "", "/mcp/message/ab%0A2026-01-01%1b"), 404, kText, "Session not found"},
    };
    expect_exchanges(mcp, posts);
    // The events come in the order of the posts that produce answers: ping, tools/call without an
    // id, the two parse errors, and the prompt error.
    const char* expected[] = {
        "data: {\"jsonrpc\":\"2.0\",\"result\":{},\"id\":1}\n\n",
        "data: {\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid Request: tools/call "
        "requires an "
        "id\"},\"id\":null}\n\n",
        "data: {\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error: EOF while parsing "
        "an object "
        "at line 1 column 1\"},\"id\":null}\n\n",
        "data: {\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error: invalid "
        "UTF-8\"},\"id\":null}"
        "\n\n",
        "data: {\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32602,\"message\":\"Unknown prompt: "
        "x\"},\"id\":\"g\"}\n\n",
    };
    // A missing event is shown as "(none)" rather than failing on an empty optional.
    for (const char* event : expected) EXPECT_EQ(stream.next_event().value_or("(none)"), event);
    // Waits 200 ms and expects nothing more; the notification, the 413 and the 404s put no event
    // on the stream.
    EXPECT_FALSE(stream.next_event(200ms));  // nothing for the notification, the 413 or the 404s

    // The agent closes its stream: the session is cleaned up once and is gone from then on.
    stream.close();
    // Waiting for the clean-up line first keeps the following 404 check from racing the
    // disconnect.
    ASSERT_TRUE(mcp.program->wait_for("MCP SSE session cleaned up on disconnect session=\"" + id + "\""));
    EXPECT_EQ(mcp.request(mcp_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "", path)).result_int(),
              404);
    auto result = mcp.program->stop(SIGINT);
    EXPECT_EQ(result.exit_code, 0);
    const std::string established = "MCP SSE session established session=\"" + id + "\"";
    EXPECT_NE(result.out.find(established), std::string::npos);
    const std::string cleaned = "MCP SSE session cleaned up on disconnect";
    // find equals rfind only when the line occurs at most once, and the wait above showed that it
    // occurs. Together these mean the clean-up ran exactly once.
    EXPECT_EQ(result.out.find(cleaned), result.out.rfind(cleaned));
    EXPECT_NE(result.out.find("MCP session not found session=\"" + upper_case(id) + "\""), std::string::npos);
    // The percent-decoded line feed and escape character in the forged id appear escaped in the
    // log line.
    EXPECT_NE(result.out.find(R"(MCP session not found session="ab\n2026-01-01\u{1b}")"), std::string::npos);
}

// Opens sessions until `count` are open; each client is left with its endpoint event read.
std::vector<std::unique_ptr<StreamClient>> open_sessions(unsigned short port, std::size_t count) {
    // Stops at the first client that gets no 200 or no endpoint event, so the returned count is
    // the number of sessions admitted.
    std::vector<std::unique_ptr<StreamClient>> sessions;
    for (std::size_t i = 0; i < count; ++i) {
        auto client = std::make_unique<StreamClient>(port);
        client->send("GET /mcp/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        if (client->read_head() != 200 || !client->next_event()) break;
        sessions.push_back(std::move(client));
    }
    return sessions;
}

// Admits 1024 sessions and answers the next with 503. Without a backpressure setting, Retry-After
// is 5. With retry_after_secs 0, the header is absent.
TEST(McpServer, SessionMapHoldsAtMost1024Sessions) {
    // Each pass holds over a thousand client sockets, so the process's open-file limit is raised
    // first.
    platform::raise_open_file_limit();  // this test holds over a thousand sockets itself
    for (const bool retry_after : {true, false}) {
        McpProgram mcp("", retry_after ? "" : R"("backpressure":{"retry_after_secs":0})", "info");
        ASSERT_TRUE(mcp.started) << mcp.program->out();
        auto sessions = open_sessions(mcp.mcp_port, 1024);
        // All 1024 sessions must be admitted before the capacity check means anything.
        ASSERT_EQ(sessions.size(), 1024u);
        auto refused = mcp.request("GET /mcp/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(refused.result_int(), 503);
        EXPECT_EQ(refused.body(), "Service Unavailable");
        EXPECT_EQ(std::string(refused["Content-Type"]), kText);
        EXPECT_EQ(std::string(refused["Retry-After"]), retry_after ? "5" : "");
        // Closing one session makes room for the next, once its clean-up has run.
        sessions.front()->close();
        bool admitted = false;
        // Clean-up after a close does not happen at once, so this polls up to 100 times at 20 ms,
        // about two seconds in all, for a slot to free.
        for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
            admitted = open_sessions(mcp.mcp_port, 1).size() == 1;
            if (!admitted) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(admitted);
    }
}

// One plain GET /mcp stream, one SSE session with its endpoint read, and one client that never
// reads its answer. Shutdown must still exit 0, end both read streams within a second, and log a
// normal stop with no abort.
TEST(McpServer, ShutdownEndsOpenStreamsPromptly) {
    McpProgram mcp;
    ASSERT_TRUE(mcp.started) << mcp.program->out();
    StreamClient keep_alive(mcp.mcp_port);
    // GET /mcp is answered as an event stream with buffering turned off.
    keep_alive.send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(keep_alive.read_head(), 200);
    EXPECT_EQ(keep_alive.header("content-type"), "text/event-stream");
    EXPECT_EQ(keep_alive.header("cache-control"), "no-cache");
    EXPECT_EQ(keep_alive.header("x-accel-buffering"), "no");
    StreamClient session(mcp.mcp_port);
    session.send("GET /mcp/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(session.read_head(), 200);
    ASSERT_TRUE(session.next_event());
    // An agent that keeps its stream open but never reads.
    StreamClient silent(mcp.mcp_port);
    // The head of this answer is never read.
    silent.send("GET /mcp/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

    auto result = mcp.program->stop(SIGINT);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_TRUE(keep_alive.ends_within(1s));
    EXPECT_TRUE(session.ends_within(1s));
    EXPECT_NE(result.out.find("INFO corvantis: MCP server stopped"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("MCP server aborted"), std::string::npos);
}

// A page whose name the attacker points at this machine (DNS rebinding) sends its own name as
// Host, and as Origin when it sends one. A listener bound to a loopback address answers only Hosts
// that name the loopback interface; one bound elsewhere was exposed on purpose and keeps the Origin
// rule alone. Either way a refusal comes before the body gate and the access check.
TEST(McpServer, LoopbackListenerAnswersOnlyLoopbackHosts) {
    // on_loopback is the expected outcome on a loopback listener; elsewhere is the outcome on a
    // listener bound to all interfaces.
    struct Case {
        const char* host;  // nullptr: no Host header
        const char* origin;
        bool on_loopback;
        bool elsewhere;
    };
    const Case cases[] = {
        {"localhost", nullptr, true, true},
        {"localhost:3101", nullptr, true, true},
        {"a.localhost", nullptr, true, true},
        {"Agent.LocalHost:8080", nullptr, true, true},
        {"LOCALHOST", nullptr, true, true},
        {"127.0.0.1", nullptr, true, true},
        {"127.1.2.3:80", nullptr, true, true},
        {"[::1]", nullptr, true, true},
        {"[::1]:3101", nullptr, true, true},
        {"localhost:3101", "http://localhost:5173", true, true},
        {"127.0.0.1:3101", "http://127.0.0.1:3101", true, true},
        {"evil.example.com", "http://evil.example.com", false, true},
        {"evil.example.com:3101", "http://evil.example.com:3101", false, true},
        {"evil.example.com", nullptr, false, true},
        {"evil.example.com", "http://localhost:5173", false, true},
        {"localhost.evil.example.com", nullptr, false, true},
        {"127.0.0.1.evil.example.com", nullptr, false, true},
        {"localhost:3101.evil.example.com", nullptr, false, true},
        {"10.0.0.7:3101", nullptr, false, true},
        {"[::2]:3101", nullptr, false, true},
        {"", nullptr, false, true},
        {nullptr, nullptr, false, true},
        {"localhost", "http://evil.example.com", false, false},
        {"mcp.example.net:3101", "https://evil.example.com", false, false},
    };
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string credentials = "Authorization: " + testing::basic("mcp:m-pw") + "\r\n";
    // Host and Origin are each added only when the case has one. Credentials and both Accept types
    // are always sent, so only the Host and Origin rule decides the outcome.
    auto post = [&](const Case& c) {
        std::string raw = "POST /mcp HTTP/1.1\r\n";
        if (c.host) raw += std::string("Host: ") + c.host + "\r\n";
        if (c.origin) raw += std::string("Origin: ") + c.origin + "\r\n";
        return raw + kBothTypes + credentials + "Content-Length: " + std::to_string(ping.size()) +
               "\r\n\r\n" + ping;
    };
    struct Listener {
        const char* address;
        const char* connect_to;
        bool loopback;
    };
    // Three listeners: IPv4 loopback, IPv6 loopback reached through ::1, and the all-interfaces
    // IPv4 address reached through IPv4 loopback.
    for (const Listener listener : {Listener{"127.0.0.1", "127.0.0.1", true}, Listener{"[::1]", "::1", true},
                                    Listener{"0.0.0.0", "127.0.0.1", false}}) {
        McpProgram mcp(std::string(R"("listen_address":")") + listener.address + '"',
                       R"("auth":{"mcp_secret":"m-pw"})");
        ASSERT_TRUE(mcp.started) << mcp.program->out();
        for (const auto& c : cases) {
            // The listener kind picks which expected outcome applies.
            const bool allowed = listener.loopback ? c.on_loopback : c.elsewhere;
            test::Client client(mcp.mcp_port, listener.connect_to);
            auto response = client.request(post(c));
            const std::string name = std::string(listener.address) + " Host " + (c.host ? c.host : "(none)") +
                                     " Origin " + (c.origin ? c.origin : "(none)");
            // An allowed request is a plain ping answer; a refused one is the 403 text.
            EXPECT_EQ(response.result_int(), allowed ? 200 : 403) << name;
            EXPECT_EQ(response.body(),
                      allowed ? R"({"jsonrpc":"2.0","result":{},"id":1})" : "Forbidden: Origin not allowed")
                << name;
            EXPECT_EQ(std::string(response["Content-Type"]), allowed ? kJson : kText) << name;
        }
        // Only loopback listeners apply the Host rule, so only they get the sweep over every
        // route.
        if (!listener.loopback) continue;
        // The rebinding page on every route, without credentials and with a body the gate refuses:
        // the Host refusal comes first.
        const std::string foreign = "Host: evil.example.com\r\n";
        const std::string large = padded_request("ping", 2000);
        // Each request names a foreign Host and carries no credentials, and the two POSTs carry a
        // 2000-byte body. A 403 without a challenge shows the Host refusal comes before both the
        // body gate and the access check.
        const std::string requests[] = {
            "POST /mcp HTTP/1.1\r\n" + foreign + kBothTypes + "Content-Length: 2000\r\n\r\n" + large,
            "POST /mcp/message/00000000000000000000000000000000 HTTP/1.1\r\n" + foreign +
                "Content-Length: 2000\r\n\r\n" + large,
            "GET /mcp HTTP/1.1\r\n" + foreign + "\r\n",
            "DELETE /mcp HTTP/1.1\r\n" + foreign + "\r\n",
            "GET /mcp/sse HTTP/1.1\r\n" + foreign + "\r\n",
        };
        for (const auto& raw : requests) {
            test::Client client(mcp.mcp_port, listener.connect_to);
            auto response = client.request(raw);
            EXPECT_EQ(response.result_int(), 403) << listener.address << " " << raw.substr(0, raw.find('\r'));
            EXPECT_EQ(response.body(), "Forbidden: Origin not allowed");
            EXPECT_TRUE(response["WWW-Authenticate"].empty());
        }
    }
}

// A listener on [::] logs that it serves both IPv4 and IPv6, and answers a ping over ::1 as well
// as over the default client connection.
TEST(McpServer, DualStackAddressIsServedOnBothFamilies) {
    McpProgram mcp(R"("listen_address":"[::]")");
    ASSERT_TRUE(mcp.started) << mcp.program->out();
    EXPECT_TRUE(mcp.program->wait_for("Starting MCP server addr=\"[::]:" + std::to_string(mcp.mcp_port) +
                                      " (IPv4 and IPv6)\""));
    test::Client v6(mcp.mcp_port, "::1");
    auto answer = v6.request(mcp_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    EXPECT_EQ(answer.body(), R"({"jsonrpc":"2.0","result":{},"id":1})");
    EXPECT_EQ(mcp.request(mcp_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")).result_int(), 200);
}

}  // namespace
}  // namespace corvantis

// The checks the MCP handlers run first: Accept, body gate, Host and Origin, and the mcp account.
#include <gtest/gtest.h>

#include <string>

#include "basic_credentials.hpp"
#include "mcp/gates.hpp"

namespace corvantis::mcp {
namespace {

// Media types match without regard to case. Parameters such as q or charset are ignored, even q=0,
// and empty entries and surrounding spaces are skipped. Wildcards never count as listing a type,
// and a name must match whole, so application/jsonx does not list application/json.
TEST(McpGates, AcceptListsMediaTypesWithoutWildcards) {
    struct Case {
        const char* accept;
        bool json;
        bool sse;
    };
    const Case cases[] = {
        {"application/json, text/event-stream", true, true},
        {"text/event-stream,application/json", true, true},
        {"APPLICATION/JSON, Text/Event-Stream", true, true},
        {"application/json;q=0.9 , text/event-stream; charset=utf-8", true, true},
        {" , application/json,,text/event-stream ", true, true},
        {"application/json;q=0, text/event-stream", true, true},  // a quality of 0 withdraws nothing
        {"*/*", false, false},
        {"application/*, text/*", false, false},
        {"application/json", true, false},
        {"application/jsonx, text/event-streams", false, false},
        {"", false, false},
    };
    // Each Accept value is checked for both media types separately.
    for (const auto& c : cases) {
        EXPECT_EQ(accept_lists_media_type(c.accept, "application/json"), c.json) << c.accept;
        EXPECT_EQ(accept_lists_media_type(c.accept, "text/event-stream"), c.sse) << c.accept;
    }
}

// Builds a body of exactly `size` bytes. Worked for the 40-byte ping at 1024: room is 1024 - 40 -
// 9 = 975, and 39 + 8 + 975 + 2 = 1024. room is unsigned, so size must be at least the body's
// length plus nine.
std::string padded(std::string body, std::size_t size) {
    // Pads inside a trailing member so the JSON stays valid.
    const std::size_t room = size - body.size() - std::string(R"(,"pad":"")").size();
    // Dropping the closing brace puts the pad member inside the top-level object rather than after
    // it.
    body.pop_back();
    return body + R"(,"pad":")" + std::string(room, 'x') + "\"}";
}

// The last two bytes are the closing quote and brace, so the byte three from the end lies inside
// the pad string. The structure stays intact while the text stops being valid UTF-8, since 0xFF
// never occurs in UTF-8.
std::string not_utf8(std::string body) {
    body[body.size() - 3] = '\xff';  // inside the padding string
    return body;
}

// Up to 1024 bytes a body passes without being parsed. Above that it passes only as one JSON
// object whose method is exactly tools/call and whose params.name is the string get_series.
// Trailing whitespace is allowed.
TEST(McpGates, BodyGateLetsLargeBodiesThroughOnlyForGetSeries) {
    const std::string series =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_series"}})";
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    // 1024 bytes of a non-JSON character still pass, which shows that no parse happens at or under
    // the limit.
    EXPECT_TRUE(body_size_allowed(std::string(1024, '#')));  // not even JSON: not looked at
    EXPECT_TRUE(body_size_allowed(padded(ping, 1024)));
    // One byte over the limit is enough to refuse a ping.
    EXPECT_FALSE(body_size_allowed(padded(ping, 1025)));
    EXPECT_TRUE(body_size_allowed(padded(series, 5000)));
    EXPECT_TRUE(body_size_allowed(padded(series, 5000) + " \n"));
    // Each refused body exceeds 1024 bytes. The list covers another tool, a method in another
    // case, a name that is not a string, params that are not an object, missing params, a batch, a
    // second value after the object, invalid UTF-8, and nesting past the reader's depth limit.
    const std::string refused[] = {
        padded(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_overview"}})", 2000),
        padded(R"({"jsonrpc":"2.0","id":1,"method":"Tools/call","params":{"name":"get_series"}})", 2000),
        padded(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":["get_series"]}})", 2000),
        padded(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":"get_series"})", 2000),
        padded(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", 2000),
        std::string("[").append(padded(series, 2000)).append("]"),  // a batch
        padded(series, 2000) + "{}",                                // a second value
        not_utf8(padded(series, 2000)),
        R"({"method":"tools/call","params":{"name":"get_series"},"x":)" + std::string(1000, '[') +
            std::string(1000, ']') + "}",  // too deep
    };
    // Only the first 90 bytes are printed, because each of these bodies is large.
    for (const auto& body : refused) EXPECT_FALSE(body_size_allowed(body)) << body.substr(0, 90);
    // The last of repeated members counts.
    EXPECT_TRUE(body_size_allowed(
        padded(R"({"method":"ping","method":"tools/call","params":{"name":"get_series"}})", 2000)));
}

// Builds a POST to /mcp that carries only the listed headers.
http::Request request_with(std::initializer_list<std::pair<const char*, const char*>> headers) {
    http::Headers fields;
    for (const auto& [name, value] : headers) fields.add(name, value);
    return http::Request("POST", "/mcp", std::move(fields), nullptr);
}

// With the loopback flag false, an Origin passes if its host is a loopback name or address, or if
// it equals the request's Host, ignoring case and port. Suffixes that only begin with an allowed
// name, userinfo, the "null" origin, file origins, and a missing Host are all refused.
TEST(McpGates, OriginMustBeLoopbackOrTheRequestsOwnHost) {
    struct Case {
        const char* origin;
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"http://localhost:5173", "evil.example", true},
        {"http://LOCALHOST", "x", true},
        {"http://127.0.0.1:8080", "x", true},
        {"http://127.9.9.9", "x", true},
        {"https://[::1]:3101", "x", true},
        {"https://mcp.example.net", "MCP.example.net:3101", true},
        {"https://[2001:db8::1]:443", "[2001:db8::1]:3101", true},
        {"https://attacker.example", "mcp.example.net:3101", false},
        {"https://mcp.example.net.attacker.example", "mcp.example.net", false},
        {"http://localhost.attacker.example", "x", false},
        {"null", "127.0.0.1:3101", false},
        {"file://", "127.0.0.1:3101", false},
        {"http://user@127.0.0.1", "127.0.0.1", false},
        {"https://mcp.example.net", nullptr, false},
    };
    for (const auto& c : cases) {
        // A null host in the table means the request is sent without a Host header.
        auto request = c.host ? request_with({{"Origin", c.origin}, {"Host", c.host}})
                              : request_with({{"Origin", c.origin}});
        auto refusal = check_host_and_origin(request, false);
        // An empty refusal means the request is allowed.
        EXPECT_EQ(!refusal, c.allowed) << c.origin << " from " << (c.host ? c.host : "(no host)");
        if (refusal) {
            // Every refusal is the same 403 plain-text answer, whatever the cause.
            EXPECT_EQ(refusal->status, 403u);
            EXPECT_EQ(refusal->body, "Forbidden: Origin not allowed");
            EXPECT_EQ(refusal->headers.find("content-type"), "text/plain; charset=utf-8");
        }
    }
    // With no Origin and the flag false, any Host passes.
    EXPECT_FALSE(check_host_and_origin(request_with({{"Host", "anything"}}), false));  // no Origin
}

// Host values a browser would never send to a loopback listener for a page of its own; the names
// and addresses themselves are covered over real listeners.
TEST(McpGates, LoopbackHostNeedsAWellFormedLoopbackAuthority) {
    // With the loopback flag true, the Host itself must be a well-formed loopback authority.
    // Surrounding spaces are trimmed. A colon must be followed by a decimal port, and only one
    // port is allowed. IPv6 must be bracketed and closed. Trailing dots, shortened IPv4 forms,
    // bracketed IPv4 and mapped addresses are refused.
    const std::pair<const char*, bool> cases[] = {
        {" localhost:3101 ", true},
        {"127.0.0.1:3101", true},
        {"[0:0:0:0:0:0:0:1]:3101", true},
        {"localhost:", false},
        {"localhost:http", false},
        {"localhost:3101:3102", false},
        {"localhost.", false},
        {".localhost", false},
        {"127.1", false},
        {"[127.0.0.1]", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]3101", false},
        {"[::ffff:127.0.0.1]", false},
    };
    for (const auto& [host, allowed] : cases) {
        // No Origin header is sent, so only the Host rule decides these cases.
        auto refusal = check_host_and_origin(request_with({{"Host", host}}), true);
        EXPECT_EQ(!refusal, allowed) << host;
        if (refusal) {
            EXPECT_EQ(refusal->status, 403u);
            EXPECT_EQ(refusal->body, "Forbidden: Origin not allowed");
        }
        // The same Host without the flag and without an Origin always passes, since then neither
        // rule looks at it.
        EXPECT_FALSE(check_host_and_origin(request_with({{"Host", host}}), false)) << host;
    }
}

using testing::basic;

// Without a configured secret there is no check at all, even when no headers are sent. With one
// set, the Basic scheme matches in any case, the user must be mcp, and the password must match.
// Another scheme, another user, an empty header or a trailing control byte is refused.
TEST(McpGates, AccessNeedsTheMcpAccountOnlyWhenItsSecretIsSet) {
    EXPECT_FALSE(check_mcp_auth(std::nullopt, {}));
    // Only a configured secret switches the check on.
    const std::optional<std::string> guarded = "s3cret";
    const std::pair<std::string, bool> cases[] = {
        {basic("mcp:s3cret"), true},
        {"basic " + basic("mcp:s3cret").substr(6), true},
        {"BASIC " + basic("mcp:s3cret").substr(6), true},
        {basic("vornask:s3cret"), false},
        {basic("mcp:wrong"), false},
        {"", false},
        {"Bearer " + basic("mcp:s3cret").substr(6), false},
        {basic("mcp:s3cret") + "\x01", false},
    };
    // One Authorization header per case. Each refusal is a 401 with a Basic challenge and no
    // Content-Type header.
    for (const auto& [header, allowed] : cases) {
        http::Headers headers;
        headers.add("Authorization", header);
        auto refusal = check_mcp_auth(guarded, headers);
        EXPECT_EQ(!refusal, allowed) << header;
        if (refusal) {
            EXPECT_EQ(refusal->status, 401u);
            EXPECT_EQ(refusal->body, "Unauthorized");
            EXPECT_EQ(refusal->headers.find("www-authenticate"), R"(Basic realm="corvantis")");
            EXPECT_FALSE(refusal->headers.find("content-type"));
        }
    }
    // With a secret set and no Authorization header, the request is refused.
    EXPECT_TRUE(check_mcp_auth(guarded, {}));
}

}  // namespace
}  // namespace corvantis::mcp

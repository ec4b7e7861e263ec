// Listener settings: TLS words and objects, certificate names, allow entries, socket addresses
// and the unencrypted Basic-authentication warnings.
#include <gtest/gtest.h>

#include <string>

#include "config/validated.hpp"

namespace corvantis::config {
namespace {

// Tail of the refusal message for an unknown tls word. Callers prepend "invalid tls value '" and
// the word, so the leading quote here closes the quoted word.
const std::string kInvalidTls = "'; expected \"off\", \"self-signed\", or a {\"cert\", \"key\"} object";

// Folds the result into one string, "ok" on success or the error text otherwise. Success and each
// refusal can then be compared with a single EXPECT_EQ.
std::string resolve_error(std::optional<TlsConfig> tls, std::optional<TextList> names,
                          std::optional<TextList> allow) {
    auto settings = resolve_tls_setting(tls, names, allow);
    return settings ? std::string("ok") : settings.error();
}

// An absent setting resolves to off. Only the exact words "off" and "self-signed" are accepted:
// changed case, a missing hyphen, the empty string, a trailing space and "on" are all refused. A
// files object needs both cert and key.
TEST(ConfigListener, TlsValues) {
    EXPECT_TRUE(std::holds_alternative<TlsOff>(resolve_tls_setting(std::nullopt, {}, {})->tls));
    EXPECT_TRUE(std::holds_alternative<TlsOff>(resolve_tls_setting(TlsConfig{"off"}, {}, {})->tls));
    EXPECT_TRUE(
        std::holds_alternative<TlsSelfSigned>(resolve_tls_setting(TlsConfig{"self-signed"}, {}, {})->tls));
    EXPECT_EQ(resolve_tls_setting(TlsConfig{TlsFiles{"c", "k"}}, {}, {})->tls,
              (TlsMode{TlsCertFiles{"c", "k"}}));
    for (const char* word : {"Off", "OFF", "selfsigned", "Self-Signed", "", "off ", "on"}) {
        EXPECT_EQ(resolve_error(TlsConfig{word}, {}, {}),
                  "invalid tls value '" + std::string(word) + kInvalidTls);
    }
    for (const TlsFiles& files : {TlsFiles{"c", std::nullopt}, TlsFiles{std::nullopt, "k"}, TlsFiles{}}) {
        EXPECT_EQ(resolve_error(TlsConfig{files}, {}, {}), "tls file mode requires both cert and key");
    }
}

// Any non-empty tls_names list is refused unless tls is "self-signed", including when tls is
// absent. An empty list passes even with "off".
TEST(ConfigListener, TlsNames) {
    const TlsConfig self_signed{"self-signed"};
    EXPECT_EQ(resolve_error(TlsConfig{"off"}, TextList{"a.example"}, {}),
              "tls_names requires tls \"self-signed\"");
    EXPECT_EQ(resolve_error(std::nullopt, TextList{"a.example"}, {}),
              "tls_names requires tls \"self-signed\"");
    EXPECT_EQ(resolve_error(TlsConfig{TlsFiles{"c", "k"}}, TextList{"a.example"}, {}),
              "tls_names requires tls \"self-signed\"");
    EXPECT_EQ(resolve_error(TlsConfig{"off"}, TextList{}, {}), "ok");
    EXPECT_EQ(
        resolve_error(self_signed, TextList{"192.0.2.1", "2001:db8::1", "localhost", "a-b.example"}, {}),
        "ok");
    // Each bad entry sits second, after a valid name and before "x_y", which is also invalid. So
    // the message must name the first invalid entry in list order.
    for (const char* bad : {"[::1]", "a_b.example", "example.", "", "-a.example"}) {
        EXPECT_EQ(resolve_error(self_signed, TextList{"ok.example", bad, "x_y"}, {}),
                  "invalid tls_names entry '" + std::string(bad) + "'");
    }
    // Order of steps: the TLS value before names, names before allow entries.
    EXPECT_EQ(resolve_error(TlsConfig{"bad"}, TextList{"a_b"}, TextList{"nope"}),
              "invalid tls value 'bad" + kInvalidTls);
    // With a valid tls value, the names error wins over the equally bad allow entry.
    EXPECT_EQ(resolve_error(self_signed, TextList{"a_b"}, TextList{"nope"}), "invalid tls_names entry 'a_b'");
}

TEST(ConfigListener, AllowEntries) {
    auto settings = resolve_tls_setting(std::nullopt, std::nullopt, TextList{"10.1.2.3/8", "2001:db8::1"});
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->allow.size(), 2u);
    EXPECT_EQ(resolve_error(std::nullopt, std::nullopt, TextList{"10.0.0.0/8", " 10.0.0.1", "host"}),
              "invalid allow entry ' 10.0.0.1'");
}

// Accepted forms are an IPv4 address with a port, or a bracketed IPv6 address with a port, up to
// 65535. Bare IPv6, host names, missing or oversized ports, bracketed IPv4 and stray spaces all
// get the same message.
TEST(ConfigListener, SocketAddresses) {
    EXPECT_EQ(parse_socket_address("127.0.0.1:3000")->to_string(), "127.0.0.1:3000");
    EXPECT_EQ(parse_socket_address("[::]:80")->to_string(), "[::]:80");
    EXPECT_EQ(parse_socket_address("[2001:db8::1]:65535")->to_string(), "[2001:db8::1]:65535");
    for (const char* bad : {"::1:80", "localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "[::1]80",
                            "[::1]:", "[127.0.0.1]:80", "127.0.0.1 :80", "1.2.3:80"}) {
        auto parsed = parse_socket_address(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    }
}

// Runs the reading, defaulting and validation steps in that order. Failures are recorded with
// EXPECT because gtest's fatal ASSERT macros need a function returning void.
ValidatedConfig config_with(const std::string& json) {
    auto config = read_config(json);
    EXPECT_TRUE(config) << config.error();
    auto validated = validate_config(with_defaults(std::move(*config)));
    EXPECT_TRUE(validated) << validated.error();
    return std::move(*validated);
}

TEST(ConfigListener, UnencryptedAuthWarnings) {
    const std::string http = "Basic auth on http is unencrypted";
    const std::string mcp = "Basic auth on mcp is unencrypted";
    struct Case {
        std::string json;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"{}", {}},
        {R"({"auth":{"ostravane_secret":"s"},"network":{"listen_address":"0.0.0.0"}})", {http}},
        {R"({"auth":{"vornask_secret":""},"network":{"listen_address":"0.0.0.0"}})", {http}},
        {R"({"auth":{"ostravane_secret":"s"},"network":{"listen_address":"127.1.2.3"}})", {}},
        {R"({"auth":{"ostravane_secret":"s"},"network":{"listen_address":"[::1]"}})", {}},
        {R"({"auth":{"ostravane_secret":"s"},"network":{"listen_address":"[::]"}})", {http}},
        {R"({"auth":{"ostravane_secret":"s"},"network":{"listen_address":"[::ffff:127.0.0.1]"}})", {http}},
        {R"({"auth":{"ostravane_secret":"s"},"network":{"listen_address":"0.0.0.0","tls":"self-signed"}})",
         {}},
        {R"({"auth":{"mcp_secret":"m"},"mcp":{"enabled":true,"listen_address":"0.0.0.0"}})", {mcp}},
        {R"({"auth":{"mcp_secret":"m"},"mcp":{"enabled":false,"listen_address":"0.0.0.0"}})", {}},
        {R"({"auth":{"mcp_secret":"m"},"network":{"listen_address":"0.0.0.0"}})", {}},
        {R"({"auth":{"mcp_secret":"m","vornask_secret":"r"},"network":{"listen_address":"0.0.0.0"},
             "mcp":{"enabled":true,"listen_address":"[::]"}})",
         {http, mcp}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unencrypted_auth_warnings(config_with(c.json)), c.warnings) << c.json;
}

}  // namespace
}  // namespace corvantis::config

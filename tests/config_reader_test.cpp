// Configuration reading: the record rules (unknown and duplicate keys, positional records, the
// tls forms, value widths) and the exact message with its line and column.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"

namespace corvantis::config {
namespace {

// A config text paired with the exact refusal message it must produce, including its line and
// column.
struct ErrorCase {
    std::string text;
    std::string message;
};

// The array length is a template parameter, so each test passes its case table by reference. The
// first text that is wrongly accepted stops the test.
template <std::size_t N>
void expect_refusals(const ErrorCase (&cases)[N]) {
    for (const ErrorCase& c : cases) {
        auto config = read_config(c.text);
        ASSERT_FALSE(config) << c.text;
        EXPECT_EQ(config.error(), c.message) << c.text;
    }
}

// Positions point at the last character of the offending token. For {"x":1}, column 4 is the key's
// closing quote; for port 65536, column 24 is the last digit. An array stands for a record, its
// elements taking the fields in order. One longer than the field count is refused at its first
// extra element: auth has three fields, so the fourth null starts at column 25.
TEST(ConfigReader, RefusalsCarryMessageAndPosition) {
    const ErrorCase cases[] = {
        {"[]", "invalid length 0, expected struct Config with 7 elements at line 1 column 1"},
        {"5", "invalid type: integer `5`, expected struct Config at line 1 column 1"},
        {"null", "invalid type: null, expected struct Config at line 1 column 4"},
        {R"({"x":1})",
         "unknown field `x`, expected one of `network`, `auth`, `storage`, `mcp`, `backpressure`, "
         "`endpoints`, "
         "`tls_dir` at line 1 column 4"},
        {R"({"network":{"Port":1}})",
         "unknown field `Port`, expected one of `listen_address`, `port`, `request_timeout_secs`, `tls`, "
         "`tls_names`, `allow` at line 1 column 18"},
        {R"({"storage":{"x":1}})", "unknown field `x`, expected `client` or `server` at line 1 column 15"},
        {R"({"storage":{"client":{"size":1}}})",
         "unknown field `size`, expected one of `count`, `buffer_length`, `index_block_records`, "
         "`bucket_records`, `columnar_block_records`, `idle_timeout` at line 1 column 28"},
        {R"({"auth":{"secret":"x"}})",
         "unknown field `secret`, expected one of `ostravane_secret`, `vornask_secret`, `mcp_secret` at line "
         "1 "
         "column 17"},
        {R"({"n\u0065twork":{},"x\u0041":1})",
         "unknown field `xA`, expected one of `network`, `auth`, `storage`, `mcp`, `backpressure`, "
         "`endpoints`, "
         "`tls_dir` at line 1 column 28"},
        {R"({"tls_dir":null,"tls_dir":"a"})", "duplicate field `tls_dir` at line 1 column 25"},
        {R"({"mcp":{"port":1,"port":2}})", "duplicate field `port` at line 1 column 23"},
        {R"({"network":{"port":65536}})", "invalid value: integer `65536`, expected u16 at line 1 column 24"},
        {R"({"network":{"port":-1}})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
        {R"({"network":{"port":"3000"}})", "invalid type: string \"3000\", expected u16 at line 1 column 25"},
        {R"({"network":{"port":3000.0}})",
         "invalid type: floating point `3000.0`, expected u16 at line 1 column 25"},
        {R"({"network":{"port":-0}})",
         "invalid type: floating point `-0.0`, expected u16 at line 1 column 21"},
        {R"({"backpressure":{"retry_after_secs":18446744073709551616}})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 56"},
        {R"({"network":{"port":true}})", "invalid type: boolean `true`, expected u16 at line 1 column 23"},
        {R"({"network":{"port":[1]}})", "invalid type: sequence, expected u16 at line 1 column 19"},
        {R"({"backpressure":{"retry_after_secs":-5}})",
         "invalid value: integer `-5`, expected u64 at line 1 column 38"},
        {R"({"mcp":{"enabled":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 19"},
        {R"({"endpoints":{"dump":{}}})", "invalid type: map, expected a boolean at line 1 column 21"},
        {R"({"network":{"allow":"10.0.0.0/8"}})",
         "invalid type: string \"10.0.0.0/8\", expected a sequence at line 1 column 32"},
        {R"({"network":{"allow":[null]}})", "invalid type: null, expected a string at line 1 column 25"},
        {R"({"network":{"listen_address":1}})",
         "invalid type: integer `1`, expected a string at line 1 column 30"},
        {R"({"network":5})", "invalid type: integer `5`, expected struct NetworkConfig at line 1 column 12"},
        {R"({"storage":{"server":"x"}})",
         "invalid type: string \"x\", expected struct ServerStorageConfig at line 1 column 24"},
        {R"({"network":["a",1]})",
         "invalid length 2, expected struct NetworkConfig with 6 elements at line 1 column 17"},
        {R"({"storage":[{}]})",
         "invalid length 1, expected struct StorageConfig with 2 elements at line 1 column 14"},
        {R"({"auth":[null,null,null,null]})", "trailing characters at line 1 column 25"},
        {R"({"network":{"tls":true}})",
         "data did not match any variant of untagged enum TlsConfig at line 1 column 22"},
        {R"({"network":{"tls":["a.pem","b.pem"]}})",
         "data did not match any variant of untagged enum TlsConfig at line 1 column 35"},
        {R"({"mcp":{"tls":{"cert":"a","cert":"b"}}})",
         "data did not match any variant of untagged enum TlsConfig at line 1 column 37"},
        {R"({"mcp":{"tls":{"cert":null,"cert":"b"}}})",
         "data did not match any variant of untagged enum TlsConfig at line 1 column 38"},
        {R"({"mcp":{"tls":{"key":5}}})",
         "data did not match any variant of untagged enum TlsConfig at line 1 column 23"},
        {"{\n  \"network\": {\n    \"port\": \"x\"\n  }\n}",
         "invalid type: string \"x\", expected u16 at line 3 column 15"},
        {"{\n  \"network\": {\n    \"tls\": \"off\"\n  },\n  \"network\": null\n}",
         "duplicate field `network` at line 5 column 11"},
        // A key error stands right after the key, before any white space; a typed error found
        // before a syntax error wins.
        {R"({"x" :1})",
         "unknown field `x`, expected one of `network`, `auth`, `storage`, `mcp`, `backpressure`, "
         "`endpoints`, `tls_dir` at line 1 column 4"},
        {R"({"tls_dir":null, "tls_dir" :1})", "duplicate field `tls_dir` at line 1 column 26"},
        {R"({"network":{"port":1 , "port":2}})", "duplicate field `port` at line 1 column 29"},
        {R"({"x"})",
         "unknown field `x`, expected one of `network`, `auth`, `storage`, `mcp`, `backpressure`, "
         "`endpoints`, `tls_dir` at line 1 column 4"},
        {R"({"":1})",
         "unknown field ``, expected one of `network`, `auth`, `storage`, `mcp`, `backpressure`, "
         "`endpoints`, `tls_dir` at line 1 column 3"},
        {R"({"x":1)",
         "unknown field `x`, expected one of `network`, `auth`, `storage`, `mcp`, `backpressure`, "
         "`endpoints`, `tls_dir` at line 1 column 4"},
        {R"({"network":{"allow":[1,]}})", "invalid type: integer `1`, expected a string at line 1 column 22"},
        {R"({"storage":[ ]})",
         "invalid length 0, expected struct StorageConfig with 2 elements at line 1 column 13"},
        {R"({"storage":[[],{}]})",
         "invalid length 0, expected struct ClientStorageConfig with 6 elements at line 1 column 13"},
        {R"({"storage":[null]})",
         "invalid length 1, expected struct StorageConfig with 2 elements at line 1 column 16"},
        {R"({"network":[1]})", "invalid type: integer `1`, expected a string at line 1 column 13"},
        {R"({"auth":[null,null,null , 5]})", "trailing characters at line 1 column 27"},
        {R"({"mcp":[null,null,null,null,null,null,null,null,null]})",
         "trailing characters at line 1 column 49"},
        {"[null,null,null,null,null,null,null,null]", "trailing characters at line 1 column 37"},
        {R"({"network":{"tls":[]}})",
         "data did not match any variant of untagged enum TlsConfig at line 1 column 20"},
        {R"({"network":{"tls":{"key":[]}}})",
         "data did not match any variant of untagged enum TlsConfig at line 1 column 28"},
        {R"({"network":{"tls":{"cert":1}}})",
         "data did not match any variant of untagged enum TlsConfig at line 1 column 28"},
        {R"({ "network" : { "tls" : { "cert" : "a" , "cert" : "b" } } })",
         "data did not match any variant of untagged enum TlsConfig at line 1 column 55"},
        {R"({"mcp":{"tls":"x","tls":"y"}})", "duplicate field `tls` at line 1 column 23"},
        {R"({"network" : {"port" : 70000}})",
         "invalid value: integer `70000`, expected u16 at line 1 column 28"},
        {R"({"network":{"port":1e2}})",
         "invalid type: floating point `100.0`, expected u16 at line 1 column 22"},
        {R"({"network":{"request_timeout_secs":-9223372036854775809}})",
         "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 55"},
        {R"({"network":{"tls_names":["a", 5]}})",
         "invalid type: integer `5`, expected a string at line 1 column 31"},
        {R"({"network":{"tls_names":{}}})", "invalid type: map, expected a sequence at line 1 column 24"},
        {R"({"auth":{"mcp_secret":{"a":1}}})", "invalid type: map, expected a string at line 1 column 22"},
        {R"({"auth":{"ostravane_secret":"ok","vornask_secret":-1}})",
         "invalid type: integer, expected a string at line 1 column 52"},
    };
    // The table also shows that 2^64 and -0 are reported as floating point, that keys are compared
    // after unescaping (the message shows `xA`), and that a bad tls value of any shape gets the
    // single untagged-enum message.
    expect_refusals(cases);
}

// For the auth fields the message names only the kind of value (integer, boolean, sequence,
// floating point), never the value itself. Other fields quote the offending value.
TEST(ConfigReader, SecretsAreNeverEchoed) {
    const ErrorCase cases[] = {
        {R"({"auth":{"mcp_secret":12345}})", "invalid type: integer, expected a string at line 1 column 27"},
        {R"({"auth":{"ostravane_secret":true}})",
         "invalid type: boolean, expected a string at line 1 column 32"},
        {R"({"auth":{"vornask_secret":["hunter2"]}})",
         "invalid type: sequence, expected a string at line 1 column 26"},
        {R"({"auth":[1.5]})", "invalid type: floating point, expected a string at line 1 column 12"},
    };
    expect_refusals(cases);
}

// Each text fails before any field is checked, so the message only has to carry a position.
TEST(ConfigReader, SyntaxErrorsComeFromTheJsonReader) {
    for (const char* text : {"", "\xEF\xBB\xBF{}", "{} x", "{\"network\":{,}}", "{\"network\":{}",
                             "{\"a\" 1}", "{\"tls_dir\":\"a\",}"}) {
        auto config = read_config(text);
        ASSERT_FALSE(config) << text;
        EXPECT_NE(config.error().find(" at line "), std::string::npos) << config.error();
    }
    EXPECT_NE(read_config("{} x").error().find("trailing characters"), std::string::npos);
    // Empty input is reported at column 0.
    EXPECT_NE(read_config("").error().find("at line 1 column 0"), std::string::npos);
    // A leading byte-order mark is not skipped; it is refused at column 1.
    EXPECT_NE(read_config("\xEF\xBB\xBF{}").error().find("at line 1 column 1"), std::string::npos);
    // The 200 brackets sit under an unknown tls member "x". The reader skips that value, but still
    // parses it, so the nesting limit is hit there.
    std::string deep(200, '[');
    deep = "{\"network\":{\"tls\":{\"x\":" + deep;
    EXPECT_NE(read_config(deep).error().find("recursion limit exceeded"), std::string::npos)
        << read_config(deep).error();
}

// Syntax errors keep the JSON reader's words, at the first problem in reading order.
TEST(ConfigReader, SyntaxErrorsCarryTheReadersMessageAndPosition) {
    // Columns follow the same last-character rule. In port 0.0.0, the number 0.0 ends at column
    // 22, so the second dot at column 23 is where `,` or `}` was expected.
    const ErrorCase cases[] = {
        {R"({"network":{"port":1,}})", "trailing comma at line 1 column 22"},
        {R"({"network":{"port":}})", "expected value at line 1 column 20"},
        {R"({"network":{"port" 1}})", "expected `:` at line 1 column 20"},
        {R"({"network":{"allow":["a",]}})", "trailing comma at line 1 column 26"},
        {R"({"network":{"allow":["a" "b"]}})", "expected `,` or `]` at line 1 column 26"},
        {R"({"network":{"port":01}})", "invalid number at line 1 column 21"},
        {R"({"network":{"port":1.}})", "invalid number at line 1 column 22"},
        {R"({"mcp":{"enabled":tru}})", "expected ident at line 1 column 22"},
        {R"({"mcp":{"enabled":truex}})", "expected `,` or `}` at line 1 column 23"},
        {R"({"network":{"listen_address":"\x"}})", "invalid escape at line 1 column 32"},
        {R"({"network":{"listen_address":"\ud800"}})", "unexpected end of hex escape at line 1 column 37"},
        {R"({"network":{"listen_address":"abc)", "EOF while parsing a string at line 1 column 33"},
        {R"({"network":{"tls":{"cert":"a",}}})", "trailing comma at line 1 column 31"},
        {R"({"network":{"tls":[1,}})", "expected value at line 1 column 22"},
        {R"({"network":{"tls":-}})", "invalid number at line 1 column 20"},
        {R"({"network":{"tls":{"x" 1}}})", "expected `:` at line 1 column 24"},
        {R"({"mcp":{"tls":{"other":[1,2,]}}})", "trailing comma at line 1 column 29"},
        {R"({"network":[null,null,null,null,null,null ,]})", "trailing comma at line 1 column 44"},
        {R"({"network":{"request_timeout_secs":1e400}})", "number out of range at line 1 column 40"},
        {R"({"tls_dir":"a")", "EOF while parsing an object at line 1 column 14"},
        {R"({"network":{"tls":{"cert":"a"}})", "EOF while parsing an object at line 1 column 31"},
        {"{}   x", "trailing characters at line 1 column 6"},
        // A number that runs on into more number characters is malformed where it ends.
        {R"({"network":{"port":0.0.0}})", "expected `,` or `}` at line 1 column 23"},
        {R"({"network":{"tls_names":[1e5e]}})", "expected `,` or `]` at line 1 column 29"},
        {R"({"network":{"tls":0.0.0}})", "expected `,` or `}` at line 1 column 22"},
        {"[null,null,null,null,null,null,1.0.]", "expected `,` or `]` at line 1 column 35"},
        // Values that are skipped (other keys of a tls object) are still read as JSON.
        {R"({"network":{"tls":{"other":"\x"}}})", "invalid escape at line 1 column 30"},
        {R"({"network":{"tls":{"other":"\x"}},"x":1})", "invalid escape at line 1 column 30"},
    };
    expect_refusals(cases);
}

// Cases where the reader accepts text that later steps may still refuse.
TEST(ConfigReader, AcceptedForms) {
    EXPECT_EQ(*read_config("{}"), Config{});
    // Seven nulls fill the seven top-level fields positionally, which equals an empty config;
    // surrounding white space is allowed.
    EXPECT_EQ(*read_config(" [null,null,null,null,null,null,null]\n"), Config{});
    // A null section reads the same as an absent one.
    EXPECT_EQ(*read_config(R"({"network":null})"), Config{});
    // The seventh positional endpoints element lands in series_max_calls.
    EXPECT_EQ(read_config(R"({"endpoints":[true,1,2,3,4,5,6]})")->endpoints->series_max_calls, 6u);

    // mcp is read positionally from eight elements: enabled first, port third, tls sixth. Unknown
    // members of a tls object, such as "other", are ignored. The tls word "on" is accepted here,
    // and the word check happens at resolve time.
    const Config c = *read_config(
        R"({"network":{"port":65535,"tls":"on","allow":[]},
        "mcp":[true,null,0,null,null,{"cert":"c.pem","key":"k.pem","other":[1,{"a":2}]},null,null],
        "storage":{"client":{"count":0,"idle_timeout":18446744073709551615}},
        "auth":{"mcp_secret":""},"tls_dir":"  "})");
    EXPECT_EQ(c.network->port, 65535);
    EXPECT_EQ(c.network->tls, TlsConfig{std::string("on")});
    EXPECT_EQ(c.network->allow, TextList{});
    EXPECT_EQ(c.mcp->enabled, true);
    EXPECT_EQ(c.mcp->port, 0);
    EXPECT_EQ(c.mcp->tls, (TlsConfig{TlsFiles{"c.pem", "k.pem"}}));
    // A count of 0 and the u64 maximum idle_timeout are both within the types the reader enforces.
    EXPECT_EQ(c.storage->client->count, 0u);
    EXPECT_EQ(c.storage->client->idle_timeout, 18446744073709551615u);
    EXPECT_FALSE(c.storage->server);
    EXPECT_EQ(c.auth->mcp_secret, "");
    EXPECT_FALSE(c.auth->ostravane_secret);
    // Strings keep their white space; tls_dir is stored as given.
    EXPECT_EQ(c.tls_dir, "  ");

    // An empty tls object, or one with only a null cert, reads as file mode with no paths. The
    // listener tests show that resolve then refuses it for lacking cert and key.
    EXPECT_EQ(read_config(R"({"network":{"tls":{}}})")->network->tls, TlsConfig{TlsFiles{}});
    EXPECT_EQ(read_config(R"({"network":{"tls":{"cert":null}}})")->network->tls, TlsConfig{TlsFiles{}});
    // A null tls reads as an absent setting, not as a refusal.
    EXPECT_FALSE(read_config(R"({"network":{"tls":null}})")->network->tls);
    EXPECT_EQ(read_config(R"({"network":{"listen_address":"caf\u00e9"}})")->network->listen_address, "café");
}

// Defaults fill every section except auth and tls_dir, which stay absent.
TEST(ConfigReader, DefaultsFillEverySection) {
    const Config d = with_defaults(Config{});
    EXPECT_EQ(d.network->listen_address, "127.0.0.1");
    EXPECT_EQ(d.network->port, 3000);
    EXPECT_EQ(d.network->request_timeout_secs, 10u);
    EXPECT_EQ(d.network->tls, TlsConfig{std::string("off")});
    EXPECT_EQ(d.storage->client->count, 25u);
    EXPECT_EQ(d.storage->server->count, 5u);
    EXPECT_EQ(d.storage->server->buffer_length, 691200u);
    EXPECT_EQ(d.storage->server->columnar_block_records, 256u);
    EXPECT_EQ(d.storage->server->index_block_records, 1024u);
    EXPECT_EQ(d.storage->server->bucket_records, 1024u);
    EXPECT_EQ(d.storage->server->idle_timeout, 86400u);
    EXPECT_EQ(d.mcp->port, 3101);
    EXPECT_EQ(d.mcp->series_max_cells, 10000u);
    EXPECT_EQ(d.mcp->enabled, false);
    EXPECT_EQ(d.backpressure->handler_channel_size, 8192u);
    EXPECT_EQ(d.backpressure->actor_channel_size, 256u);
    EXPECT_EQ(d.backpressure->retry_after_secs, 5u);
    EXPECT_EQ(d.endpoints->dump, true);
    EXPECT_EQ(d.endpoints->max_query_limit, 1000000u);
    EXPECT_EQ(d.endpoints->series_max_points, 360u);
    EXPECT_EQ(d.endpoints->series_max_tags, 4096u);
    // Compared against default_series_inflight() rather than a literal.
    EXPECT_EQ(d.endpoints->series_inflight, default_series_inflight());
    EXPECT_EQ(d.endpoints->series_max_cells, 500000u);
    EXPECT_EQ(d.endpoints->series_max_calls, 4u);
    EXPECT_FALSE(d.auth);
    EXPECT_FALSE(d.tls_dir);

    // Defaults fill only what is missing. An explicit port 1 keeps the default listen_address
    // beside it, and server count 9 leaves client storage at its default 25.
    const Config partial =
        with_defaults(*read_config(R"({"network":{"port":1},"storage":{"server":{"count":9}},
        "endpoints":{"series_inflight":3}})"));
    EXPECT_EQ(partial.network->port, 1);
    EXPECT_EQ(partial.network->listen_address, "127.0.0.1");
    EXPECT_EQ(partial.storage->client->count, 25u);
    EXPECT_EQ(partial.storage->server->count, 9u);
    EXPECT_EQ(partial.endpoints->series_inflight, 3u);
}

}  // namespace
}  // namespace corvantis::config

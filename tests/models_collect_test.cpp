// The collect body parser: every message in its order, schema selection and the reader's rules.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "models/collect.hpp"

namespace {

using namespace corvantis::models;

// The sixteen members a client body must carry. The percentile members are kept apart because a
// client body is also accepted without them.
const std::string client_fields =
    R"("uptime_ms":1000,"sent":10,"received":9,"rtt_avg_ns":500,"rtt_min_ns":400,"rtt_max_ns":600,)"
    R"("lost":1,"reordered":0,"duplicated":0,"too_low":0,"too_high":0,"send_error":0,"recv_error":0,)"
    R"("icmp_port_unreachable":0,"icmp_host_unreachable":0,"icmp_network_unreachable":0)";
// These are the optional client gauges. ClientWithoutPercentilesHasZeros shows that they read as
// zero when absent.
const std::string percentiles = R"("rtt_p50_ns":510,"rtt_p90_ns":590,"rtt_p95_ns":595,"rtt_p99_ns":599)";
// The seven server members. Only uptime_ms, recv_error and send_error also appear among the client
// members, so the other four decide that a body is a server body.
const std::string server_fields =
    R"("uptime_ms":1000,"packets_received":10,"packets_sent":9,"invalid_key":0,"decode_error":0,)"
    R"("recv_error":0,"send_error":0)";
// The members every body needs before a schema is chosen. The first test expects this timestamp
// text as 1'704'067'200'000'000'000 nanoseconds since the Unix epoch.
const std::string envelope = R"("tag":"t1","timestamp":"2024-01-01T00:00:00Z","event":"stats")";

// The caller joins members with its own commas, so a trailing or doubled comma reaches the parser
// exactly as written.
std::string body(const std::string& members) {
    return "{" + members + "}";
}

// Folds a result into one string, "ok" on success and the parser's error text otherwise, so each
// table row needs a single EXPECT_EQ.
std::string message_of(const std::string& text) {
    const auto r = parse_collect_payload(text);
    return r ? "ok" : r.error();
}

// Member order does not matter: the server body puts its envelope last. Whitespace before and
// after the object, including CR and tab, is skipped.
TEST(Collect, ReadsClientAndServerBodies) {
    const auto client = parse_collect_payload(body(envelope + "," + client_fields + "," + percentiles));
    ASSERT_TRUE(client.has_value()) << client.error();
    // get_if yields null when the variant holds the other alternative, so this assertion checks
    // which schema was picked and not just that parsing succeeded.
    const auto* c = std::get_if<CollectPayload::Client>(&client->value);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->tag, "t1");
    EXPECT_EQ(c->stats.timestamp, 1'704'067'200'000'000'000);
    EXPECT_EQ(c->stats.sent, 10u);
    EXPECT_EQ(c->stats.rtt_p99_ns, 599u);

    const auto server = parse_collect_payload(" \r\n\t" + body(server_fields + "," + envelope) + "\n ");
    ASSERT_TRUE(server.has_value()) << server.error();
    const auto* s = std::get_if<CollectPayload::Server>(&server->value);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->tag, "t1");
    EXPECT_EQ(s->stats.packets_sent, 9u);
}

TEST(Collect, ClientWithoutPercentilesHasZeros) {
    const auto client = parse_collect_payload(body(envelope + "," + client_fields));
    ASSERT_TRUE(client.has_value()) << client.error();
    const auto& c = std::get<CollectPayload::Client>(client->value);
    EXPECT_EQ(c.stats.rtt_p50_ns + c.stats.rtt_p90_ns + c.stats.rtt_p95_ns + c.stats.rtt_p99_ns, 0u);
}

// With a duplicate key the last value wins. The first tag "bad tag!" would break the tag rule, so
// success shows that checks run only on the final value. The lowercase "final" maps to
// EventKind::Final.
TEST(Collect, RepeatedTagKeepsTheLastValue) {
    const auto r = parse_collect_payload(
        body(R"("tag":"bad tag!","tag":"second","timestamp":"2024-01-01T00:00:00Z","event":"final",)" +
             server_fields));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(std::get<CollectPayload::Server>(r->value).tag, "second");
    EXPECT_EQ(std::get<CollectPayload::Server>(r->value).stats.event, EventKind::Final);
}

// The cases run in the parser's order of checks: JSON syntax, tag, timestamp, event, then schema.
// Where two rules are broken, the expected message names the earlier one. A member of the wrong
// JSON type, such as tag 5 or null, timestamp as a number, or event as an array, reports as
// missing rather than as invalid.
TEST(Collect, MessagesInCheckOrder) {
    const std::string ts = R"("timestamp":"2024-01-01T00:00:00Z")";
    const std::string ev = R"("event":"stats")";
    // The schema message quotes the tag and event it already read, so the envelope is always
    // checked before either schema is tried.
    const std::string neither = "payload matched neither client nor server schema (tag='t1', event='stats')";
    // A body with a well-formed envelope that fails either schema falls to the neither message.
    // Examples are a timestamp that is valid RFC 3339 but out of range, a duplicate "sent" whose
    // last value is fractional, negative, written as 5.0 or -0, or above 2^64 - 1, a client member
    // in a server body, any unknown key, and both member sets at once.
    const struct {
        std::string body;
        std::string message;
    } cases[] = {
        {"", "payload is not valid JSON: EOF while parsing a value at line 1 column 0"},
        {"[]", "payload is not valid JSON: invalid type: sequence, expected a map at line 1 column 0"},
        {body(ts + "," + ev + "," + client_fields), "missing required field: tag"},
        {body(R"("tag":5,)" + ts + "," + ev + "," + client_fields), "missing required field: tag"},
        {body(R"("tag":null,)" + ts + "," + ev), "missing required field: tag"},
        {body(R"("tag":"",)" + ts), "tag must not be empty"},
        {body(R"("tag":"a.b")"), "tag contains invalid character: '.'"},  // tag before missing timestamp
        {body(R"("tag":")" + std::string(65, 'x') + R"(","timestamp":5)"),
         "tag must be at most 64 characters, got 65"},
        {body(R"("tag":"t1",)" + ev), "missing required field: timestamp"},
        {body(R"("tag":"t1","timestamp":1704067200,)" + ev), "missing required field: timestamp"},
        {body(R"("tag":"t1","timestamp":"2024-02-30T00:00:00Z","event":"bogus")"),
         "timestamp is not valid RFC 3339: '2024-02-30T00:00:00Z'"},  // timestamp before event
        {body(R"("tag":"t1","timestamp":"2024-01-01T00:00:00")"),
         "timestamp is not valid RFC 3339: '2024-01-01T00:00:00'"},
        {body(R"("tag":"t1",)" + ts), "missing required field: event"},
        {body(R"("tag":"t1",)" + ts + R"(,"event":["stats"])"), "missing required field: event"},
        {body(R"("tag":"t1",)" + ts + R"(,"event":"Final")"),
         "event must be 'stats' or 'final', got 'Final'"},
        {body(R"("tag":"t1",)" + ts + "," + ev), neither},  // envelope only
        {body(R"("tag":"t1","timestamp":"2300-01-01T00:00:00Z",)" + ev + "," + client_fields), neither},
        {body(envelope + "," + client_fields + R"(,"sent":1.5)"), neither},
        {body(envelope + "," + client_fields + R"(,"sent":-0)"), neither},
        {body(envelope + "," + client_fields + R"(,"sent":5.0)"), neither},
        {body(envelope + "," + client_fields + R"(,"sent":-1)"), neither},
        {body(envelope + "," + client_fields + R"(,"sent":18446744073709551616)"), neither},
        {body(envelope + "," + server_fields + R"(,"sent":1)"), neither},
        {body(envelope + "," + server_fields + R"(,"extra":{})"), neither},
        {body(envelope + "," + client_fields + "," + server_fields), neither},
        {body(R"("tag":"t1","timestamp":"2024-01-01T00:00:00Z","event":"final","lost":1)"),
         "payload matched neither client nor server schema (tag='t1', event='final')"},
    };
    // Streaming the body names the failing row, since every row shares the same message.
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(c.body), c.message) << c.body;
    }
}

// Only prefixes are compared because the column numbers depend on the reader. The "\n\n" row shows
// that lines count from 1 and advance on each newline.
TEST(Collect, BodiesThatAreNotOneObject) {
    const struct {
        std::string body;
        std::string prefix;
    } cases[] = {
        {"[1,2]", "payload is not valid JSON: invalid type: sequence, expected a map at line 1 column "},
        {"\"x\"", "payload is not valid JSON: invalid type: string \"x\", expected a map at line 1 column "},
        {"5", "payload is not valid JSON: invalid type: integer `5`, expected a map at line 1 column "},
        {"null", "payload is not valid JSON: invalid type: null, expected a map at line 1 column "},
        {body(envelope) + "{}", "payload is not valid JSON: trailing characters at line 1 column "},
        {body(envelope + ","), "payload is not valid JSON: trailing comma at line 1 column "},
        {"{\"tag\":\"t1\"", "payload is not valid JSON: EOF while parsing an object at line 1 column "},
        {"\n\n{\"tag\" 1}", "payload is not valid JSON: expected `:` at line 3 column "},
        {R"({"tag":)" + std::string(200, '[') + std::string(200, ']') + "}",
         "payload is not valid JSON: recursion limit exceeded at line 1 column "},
    };
    // The 200 nested arrays under tag exceed the reader's depth limit, which is reported as a JSON
    // error before any tag rule is applied.
    for (const auto& c : cases) {
        const std::string message = message_of(c.body);
        EXPECT_TRUE(message.starts_with(c.prefix)) << c.body << "\n -> " << message;
    }
}

// The quick reading of flat bodies must agree with the reading through the tree on every input:
// same record or same message, for every cut, single-byte change and single-byte insertion of
// valid client and server bodies. Outside input never reaches an internal fault either: an
// exception from either reading fails the test.
TEST(Collect, QuickReadingAgreesWithTheTreeOnEveryMutation) {
    // Two readings agree when both succeed with equal records, or both fail with byte-identical
    // messages. A success paired with a failure is a disagreement.
    const auto same = [](const std::string& text) {
        const auto quick = parse_collect_payload(text);
        const auto tree = detail::parse_collect_payload_by_tree(text);
        if (quick.has_value() != tree.has_value()) return false;
        return quick ? quick->value == tree->value : quick.error() == tree.error();
    };
    // One client body with percentiles, and one server body with the envelope last, a newline
    // inside, and whitespace around it.
    const std::string valid[] = {
        body(envelope + "," + client_fields + "," + percentiles),
        std::string(" ").append(body(server_fields + ",\n" + envelope)).append("\t"),
    };
    // The bytes cover JSON structure, number characters, an escape, NUL, a byte above 0x7f,
    // whitespace and DEL, so each mutation can split or corrupt the token at its position.
    const char bytes[] = {'"', '{', '}', '[', ',', ':', '-', '0', '9', '.', 'e', 'x', '\\',
                          '\0', '\x80', ' ', '\t', '\x7f'};
    for (const auto& text : valid) {
        ASSERT_TRUE(parse_collect_payload(text).has_value());
        // i reaches text.size() so that the untouched full text is tested as a cut and a byte can
        // be appended at the end.
        for (std::size_t i = 0; i <= text.size(); ++i) {
            EXPECT_TRUE(same(text.substr(0, i))) << text.substr(0, i);
            for (const char b : bytes) {
                std::string inserted = text;
                // The iterator offset is signed, hence the cast from std::size_t.
                inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(i), b);
                EXPECT_TRUE(same(inserted)) << inserted;
                // There is no byte at text.size() to change, so only the insertion runs there.
                if (i == text.size()) continue;
                std::string changed = text;
                changed[i] = b;
                EXPECT_TRUE(same(changed)) << changed;
            }
        }
    }
    // Values at the edges of the quick reading.
    for (const std::string_view sent : {"18446744073709551615", "18446744073709551616", "01", "0", "1e2", "1.0", "-0"}) {
        std::string text = body(envelope + "," + client_fields);
        // The +7 skips the seven characters of "sent": to land on the value. Replacing 2
        // characters swaps the 10 for the edge value, for example "sent":01.
        text.replace(text.find("\"sent\":10") + 7, 2, sent);
        EXPECT_TRUE(same(text)) << text;
    }
}

}  // namespace

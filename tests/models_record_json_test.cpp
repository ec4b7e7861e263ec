// Reading samples from JSON objects, the plain and record JSON forms, and the diagnostic text.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "json/writer.hpp"
#include "models/record_json.hpp"
#include "models_fixtures.hpp"

namespace {

using namespace corvantis::models;
using models_test::sample_client;
using models_test::sample_server;

using Members = std::map<std::string, std::string>;  // key -> JSON text of the value

// The first two field names are timestamp and event. The loop gives every later field its own
// index as its value, which reproduces sample_client's numbers, uptime_ms = 2 through
// icmp_network_unreachable = 21.
Members client_members() {
    // The timestamp text reads back as sample_client's timestamp, to the nanosecond.
    Members m{{"timestamp", R"("2024-01-01T00:00:00.123456789Z")"}, {"event", R"("stats")"}};
    const auto& names = RecordTraits<ClientStats>::field_names;
    for (std::size_t i = 2; i < names.size(); ++i) m[std::string(names[i])] = std::to_string(i);
    return m;
}

// Built the same way as client_members. Index 8 is send_error, so the record read back has
// send_error 8 instead of the fixture's maximum, which is why the first test overrides it. The
// timestamp text is one nanosecond before the epoch, i.e. -1.
Members server_members() {
    Members m{{"timestamp", R"("1969-12-31T23:59:59.999999999Z")"}, {"event", R"("final")"}};
    const auto& names = RecordTraits<ServerStats>::field_names;
    for (std::size_t i = 2; i < names.size(); ++i) m[std::string(names[i])] = std::to_string(i);
    return m;
}

// std::map iterates in sorted key order, so the text lists keys sorted. The size check leaves the
// first member without a leading comma. boost::json::parse and as_object throw on bad text or a
// non-object, which fails the test.
boost::json::object object_of(const Members& members) {
    std::string text = "{";
    for (const auto& [k, v] : members) {
        if (text.size() > 1) text.push_back(',');
        text.append("\"").append(k).append("\":").append(v);
    }
    text.push_back('}');
    return boost::json::parse(text).as_object();
}

// Both helpers take the map by value, so the shared base maps stay intact across table rows.
Members with(Members m, const std::string& key, const std::string& value) {
    m[key] = value;
    return m;
}

Members without(Members m, const std::string& key) {
    m.erase(key);
    return m;
}

TEST(RecordFromJson, ReadsCompleteSamples) {
    const auto client = record_from_json<ClientStats>(object_of(client_members()));
    ASSERT_TRUE(client.has_value()) << client.error();
    ClientStats expected = sample_client();
    expected.timestamp = 1'704'067'200'123'456'789;
    EXPECT_EQ(*client, expected);

    const auto server = record_from_json<ServerStats>(object_of(server_members()));
    ASSERT_TRUE(server.has_value()) << server.error();
    ServerStats s = sample_server();
    s.send_error = 8;
    EXPECT_EQ(*server, s);
}

// Only the four percentiles may be absent. Dropping a counter such as lost still refuses the
// object.
TEST(RecordFromJson, PercentileGaugesAreOptionalAndDefaultToZero) {
    Members m = client_members();
    for (const char* g : {"rtt_p50_ns", "rtt_p90_ns", "rtt_p95_ns", "rtt_p99_ns"}) m.erase(g);
    const auto client = record_from_json<ClientStats>(object_of(m));
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ(client->rtt_p50_ns + client->rtt_p90_ns + client->rtt_p95_ns + client->rtt_p99_ns, 0u);
    EXPECT_EQ(client->rtt_avg_ns, 5u);
    EXPECT_FALSE(record_from_json<ClientStats>(object_of(without(m, "lost"))).has_value());
}

// A number must be a non-negative integer without fraction or exponent and must fit in 64 bits.
// Keys match exactly, and any unknown key is refused, including tag and the other schema's fields.
// The timestamp must be an in-range RFC 3339 string, and the event must be a lowercase string.
TEST(RecordFromJson, RefusesWrongKindsUnknownKeysAndMissingFields) {
    const Members c = client_members();
    const Members s = server_members();
    const struct {
        const char* what;
        Members members;
        bool client;
    } cases[] = {
        {"sent 1.5", with(c, "sent", "1.5"), true},
        {"sent 5.0", with(c, "sent", "5.0"), true},
        {"sent 5e0", with(c, "sent", "5e0"), true},
        {"sent -1", with(c, "sent", "-1"), true},
        {"sent string", with(c, "sent", R"("5")"), true},
        {"sent true", with(c, "sent", "true"), true},
        {"sent null", with(c, "sent", "null"), true},
        {"sent array", with(c, "sent", "[5]"), true},
        {"sent object", with(c, "sent", R"({"v":5})"), true},
        {"sent 2^64", with(c, "sent", "18446744073709551616"), true},
        {"capital key", with(without(c, "sent"), "Sent", "3"), true},
        {"extra tag", with(c, "tag", R"("a")"), true},
        {"server field in client", with(c, "packets_sent", "1"), true},
        {"no lost", without(c, "lost"), true},
        {"no timestamp", without(c, "timestamp"), true},
        {"no event", without(c, "event"), true},
        {"timestamp number", with(c, "timestamp", "0"), true},
        {"timestamp beyond range", with(c, "timestamp", R"("2262-04-12T00:00:00Z")"), true},
        {"timestamp not rfc3339", with(c, "timestamp", R"("yesterday")"), true},
        {"event Stats", with(c, "event", R"("Stats")"), true},
        {"event STATS", with(c, "event", R"("STATS")"), true},
        {"event number", with(c, "event", "0"), true},
        {"server without invalid_key", without(s, "invalid_key"), false},
        {"server with sent", with(s, "sent", "1"), false},
        {"server with rtt_p50_ns", with(s, "rtt_p50_ns", "1"), false},
        {"server uptime negative", with(s, "uptime_ms", "-5"), false},
        {"empty object", Members{}, false},
    };
    for (const auto& t : cases) {
        const auto object = object_of(t.members);
        const bool ok = t.client ? record_from_json<ClientStats>(object).has_value()
                                 : record_from_json<ServerStats>(object).has_value();
        EXPECT_FALSE(ok) << t.what;
    }
    // A complete object of one kind is refused as the other kind.
    EXPECT_FALSE(record_from_json<ServerStats>(object_of(c)).has_value());
    EXPECT_FALSE(record_from_json<ClientStats>(object_of(s)).has_value());
}

// Both ends of the unsigned range, 0 and 2^64 - 1, are accepted.
TEST(RecordFromJson, UnsignedRangeEnds) {
    const auto top =
        record_from_json<ClientStats>(object_of(with(client_members(), "sent", "18446744073709551615")));
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(top->sent, 18'446'744'073'709'551'615u);
    const auto zero = record_from_json<ClientStats>(object_of(with(client_members(), "sent", "0")));
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->sent, 0u);
}

// The plain form sorts keys bytewise, writes the timestamp as a signed integer and the event as a
// lowercase string, and has no tag or sequence. That gives the server 9 members: seven numbers
// plus timestamp and event.
TEST(RecordJson, PlainFormGoldenBytes) {
    std::string text;
    append_record_json(text, sample_server());
    EXPECT_EQ(text,
              R"({"decode_error":6,"event":"final","invalid_key":5,"packets_received":3,"packets_sent":4,)"
              R"("recv_error":7,"send_error":18446744073709551615,"timestamp":-1,"uptime_ms":2})");

    text.clear();
    append_record_json(text, sample_client());
    EXPECT_EQ(text,
              R"({"duplicated":14,"event":"stats","icmp_host_unreachable":20,"icmp_network_unreachable":21,)"
              R"("icmp_port_unreachable":19,"lost":12,"received":4,"recv_error":18,"reordered":13,)"
              R"("rtt_avg_ns":5,"rtt_max_ns":7,"rtt_min_ns":6,"rtt_p50_ns":8,"rtt_p90_ns":9,"rtt_p95_ns":10,)"
              R"("rtt_p99_ns":11,"send_error":17,"sent":3,"timestamp":1704067200123456789,"too_high":16,)"
              R"("too_low":15,"uptime_ms":2})");

    const auto object = record_to_json(sample_server());
    EXPECT_EQ(object.size(), 9u);
    EXPECT_EQ(object.at("timestamp").as_int64(), -1);
    EXPECT_EQ(object.at("event").as_string(), "final");
    EXPECT_EQ(object.at("send_error").as_uint64(), 18'446'744'073'709'551'615u);
    EXPECT_EQ(object.if_contains("tag"), nullptr);
    EXPECT_EQ(object.if_contains("sequence"), nullptr);
}

// The record form adds sequence and tag at their sorted places and writes the timestamp as RFC
// 3339 with nine fractional digits, so -1 becomes one nanosecond before the epoch. The tag is
// escaped, as with "a\"b".
TEST(RecordJson, RecordFormGoldenBytes) {
    std::string text;
    append_record_json_with_sequence(text, sample_server(), "srv-1", 7);
    EXPECT_EQ(text,
              R"({"decode_error":6,"event":"final","invalid_key":5,"packets_received":3,"packets_sent":4,)"
              R"("recv_error":7,"send_error":18446744073709551615,"sequence":7,"tag":"srv-1",)"
              R"("timestamp":"1969-12-31T23:59:59.999999999Z","uptime_ms":2})");

    ClientStats c = sample_client();
    c.rtt_p50_ns = c.rtt_p90_ns = c.rtt_p95_ns = c.rtt_p99_ns = 0;  // as read from an older sender
    text.clear();
    append_record_json_with_sequence(text, c, "a\"b", 18'446'744'073'709'551'615u);
    EXPECT_EQ(text,
              R"({"duplicated":14,"event":"stats","icmp_host_unreachable":20,"icmp_network_unreachable":21,)"
              R"("icmp_port_unreachable":19,"lost":12,"received":4,"recv_error":18,"reordered":13,)"
              R"("rtt_avg_ns":5,"rtt_max_ns":7,"rtt_min_ns":6,"rtt_p50_ns":0,"rtt_p90_ns":0,"rtt_p95_ns":0,)"
              R"("rtt_p99_ns":0,"send_error":17,"sent":3,"sequence":18446744073709551615,"tag":"a\"b",)"
              R"("timestamp":"2024-01-01T00:00:00.123456789Z","too_high":16,"too_low":15,"uptime_ms":2})");

    const auto object = record_json_with_sequence(sample_client(), "t", 3);
    // There are 22 client fields plus sequence and tag, and 9 server fields plus the same two.
    EXPECT_EQ(object.size(), 24u);
    EXPECT_EQ(object.at("timestamp").as_string(), "2024-01-01T00:00:00.123456789Z");
    EXPECT_EQ(object.at("sequence").as_uint64(), 3u);
    EXPECT_EQ(record_json_with_sequence(sample_server(), "t", 3).size(), 11u);
}

// The direct writer against the tree written canonically, appended after earlier text, for tags that
// need escapes and for a tag too long to be quoted on the stack, with timestamps on several days.
TEST(RecordJson, RecordFormMatchesTheTreeForAnyTagAndAppends) {
    const std::string long_tag = std::string(300, 'x') + "\n";
    // The tags cover empty, plain, control characters, backslash, quote, tab and UTF-8 bytes, plus
    // a 300-character tag ending in a newline.
    for (const std::string& tag : {std::string(), std::string("probe-1"), std::string("c\x01t\\l\"\t\xc3\xa9"), long_tag}) {
        // The timestamps cover the epoch, one nanosecond before it, each side of a day boundary
        // (86'400'000'000'000 ns is one day), and both int64 extremes.
        for (const std::int64_t ts : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{86'399'999'999'999},
                                      std::int64_t{86'400'000'000'000}, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max()}) {
            ClientStats c = sample_client();
            c.timestamp = ts;
            // The "[1," prefix shows that the writer appends to existing text and does not replace
            // it.
            std::string text = "[1,";
            append_record_json_with_sequence(text, c, tag, 42);
            // The direct writer must match the canonically written tree byte for byte.
            EXPECT_EQ(text, "[1," + corvantis::json::to_string(boost::json::value(record_json_with_sequence(c, tag, 42))))
                << ts;
            std::string quoted;
            // This variant takes an already quoted tag, and its output must equal the direct
            // writer's output without the three-byte prefix.
            append_record_json_quoted_tag(quoted, c, quoted_json_string(tag), 42);
            EXPECT_EQ(quoted, text.substr(3));
        }
    }
}

// The extra member goes in at its sorted key: "delta" between decode_error and event for a server,
// before duplicated for a client, and "zz" last. Its value text is copied in as given.
TEST(RecordJson, ExtraMemberLandsAtItsKeyPlace) {
    std::string text;
    append_record_json_with_sequence(text, sample_server(), "s", 1, JsonMember{"delta", R"({"x":1})"});
    EXPECT_TRUE(text.starts_with(R"({"decode_error":6,"delta":{"x":1},"event":"final",)")) << text;
    text.clear();
    append_record_json_with_sequence(text, sample_client(), "c", 1, JsonMember{"delta", "0"});
    EXPECT_TRUE(text.starts_with(R"({"delta":0,"duplicated":14,)")) << text;
    text.clear();
    append_record_json_with_sequence(text, sample_server(), "s", 1, JsonMember{"zz", "0"});
    EXPECT_TRUE(text.ends_with(R"("uptime_ms":2,"zz":0})")) << text;
}

// The debug text follows declaration order, not sorted order. It shows the timestamp as an integer
// and the event by its capitalised enum name.
TEST(RecordDebugText, NamesEveryFieldInDeclarationOrder) {
    EXPECT_EQ(debug_text(Record<ServerStats>{7, sample_server()}),
              "Record { sequence: 7, data: ServerStats { timestamp: -1, event: Final, uptime_ms: 2, "
              "packets_received: 3, packets_sent: 4, invalid_key: 5, decode_error: 6, recv_error: 7, "
              "send_error: 18446744073709551615 } }");
    const std::string client = debug_text(sample_client());
    EXPECT_TRUE(client.starts_with(
        "ClientStats { timestamp: 1704067200123456789, event: Stats, uptime_ms: 2, sent: 3,"));
    EXPECT_TRUE(client.ends_with("icmp_network_unreachable: 21 }"));
    EXPECT_EQ(
        debug_text(BufferMetadata{10, 1, 2, 2, -5, 6}),
        "BufferMetadata { capacity: 10, min_sequence: 1, max_sequence: 2, count: 2, oldest_timestamp: -5, "
        "newest_timestamp: 6 }");
    EXPECT_EQ(debug_text(EventKind::Final), "Final");
}

}  // namespace

// Counter and gauge lookup, deltas across restarts and counter resets, totals arithmetic.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "models/counters.hpp"
#include "models_fixtures.hpp"

namespace {

using namespace corvantis::models;
using models_test::sample_client;
using models_test::sample_server;

// Only an exact counter name matches. Case changes, a trailing space, the empty name, gauges,
// uptime_ms, timestamp, event and sequence all give nullopt.
TEST(Counters, LookupByExactName) {
    const ClientStats c = sample_client();
    EXPECT_EQ(counter_value(c, "lost"), 12u);
    EXPECT_EQ(counter_value(c, "icmp_network_unreachable"), 21u);
    for (const char* name :
         {"Lost", "rtt_avg_ns", "uptime_ms", "timestamp", "event", "sequence", "", "lost "}) {
        EXPECT_EQ(counter_value(c, name), std::nullopt) << name;
    }
    const ServerStats s = sample_server();
    // "lost" is a client counter, so a server record has no such counter.
    EXPECT_EQ(counter_value(s, "lost"), std::nullopt);
    EXPECT_EQ(counter_value(s, "packets_sent"), 4u);
}

// Client gauges are the rtt fields only. For a server, any numeric field reads in plain form,
// counters and uptime included, as long as it fits an unsigned value.
TEST(Gauges, ClientGaugesAndServerPlainFormLookup) {
    const ClientStats c = sample_client();
    EXPECT_EQ(gauge_value(c, "rtt_p99_ns"), 11u);
    EXPECT_EQ(gauge_value(c, "rtt_min_ns"), 6u);
    EXPECT_EQ(gauge_value(c, "sent"), std::nullopt);
    EXPECT_EQ(gauge_value(c, "uptime_ms"), std::nullopt);

    ServerStats s = sample_server();
    EXPECT_EQ(gauge_value(s, "packets_sent"), 4u);
    EXPECT_EQ(gauge_value(s, "uptime_ms"), 2u);
    EXPECT_EQ(gauge_value(s, "send_error"), 18'446'744'073'709'551'615u);
    // The fixture's timestamp is -1, which has no unsigned form, so it gives nullopt. At zero the
    // same lookup succeeds.
    EXPECT_EQ(gauge_value(s, "timestamp"), std::nullopt);  // negative
    EXPECT_EQ(gauge_value(s, "event"), std::nullopt);
    EXPECT_EQ(gauge_value(s, "rtt_max_ns"), std::nullopt);
    s.timestamp = 0;
    EXPECT_EQ(gauge_value(s, "timestamp"), 0u);
}

// counter_deltas subtracts older from newer one counter at a time. A counter that fell gives 0
// instead of wrapping, while the others keep their real rise. Non-counters such as rtt_avg_ns have
// no delta.
TEST(Counters, DeltasSaturateAtZeroPerCounter) {
    ClientStats older = sample_client();
    ClientStats newer = older;
    newer.uptime_ms = older.uptime_ms + 1000;
    newer.sent += 100;
    newer.received += 90;
    newer.lost -= 5;  // went down inside an interval: 0, never a wrapped value
    newer.icmp_network_unreachable += 1;
    const auto d = counter_deltas(newer, older);
    EXPECT_EQ(totals_value(d, "sent"), 100u);
    EXPECT_EQ(totals_value(d, "received"), 90u);
    EXPECT_EQ(totals_value(d, "lost"), 0u);
    EXPECT_EQ(totals_value(d, "icmp_network_unreachable"), 1u);
    EXPECT_EQ(totals_value(d, "reordered"), 0u);
    EXPECT_EQ(totals_value(d, "rtt_avg_ns"), std::nullopt);

    ServerStats so = sample_server();
    ServerStats sn = so;
    sn.send_error = 0;  // a 2^64 - 1 counter seen as 0 next: reset, not a wrap
    sn.packets_received = so.packets_received + 7;
    const auto sd = counter_deltas(sn, so);
    // The delta array follows declaration order: packets_received is at index 0 and send_error at
    // index 5. The JSON form instead sorts by name.
    EXPECT_EQ(sd.values, (std::array<std::uint64_t, 6>{7, 0, 0, 0, 0, 0}));
}

// An interval needs the second uptime strictly above the first. An equal or lower uptime counts as
// a restart, whatever the counters did.
TEST(Counters, IntervalRuleNeedsStrictlyRisingUptime) {
    ClientStats p = sample_client();
    ClientStats r = p;
    r.sent += 10;
    EXPECT_FALSE(is_interval(p, r));  // equal uptime is a restart even when counters rose
    r.uptime_ms = p.uptime_ms + 1;
    EXPECT_TRUE(is_interval(p, r));
    r.uptime_ms = p.uptime_ms - 1;
    EXPECT_FALSE(is_interval(p, r));
}

// Totals add and subtract modulo 2^64: the maximum plus 2 gives 1, 1 minus 2 gives the maximum,
// and subtracting what was added restores the original.
TEST(Counters, TotalsWrapModulo64Bits) {
    CounterTotals<ClientStats> a;
    CounterTotals<ClientStats> b;
    a.values[0] = 18'446'744'073'709'551'615u;
    b.values[0] = 2;
    EXPECT_EQ(add_totals(a, b).values[0], 1u);
    a.values[0] = 1;
    EXPECT_EQ(sub_totals(a, b).values[0], 18'446'744'073'709'551'615u);
    EXPECT_EQ(sub_totals(add_totals(a, b), b), a);
}

// Every counter is written even when zero, with keys in bytewise order. The client has 12 counters
// and the server 6, and a full 64-bit value prints as its unsigned digits.
TEST(Counters, TotalsJsonHasEveryCounterInByteOrder) {
    CounterTotals<ClientStats> client;
    std::string text;
    append_totals_json(text, client);
    EXPECT_EQ(text, R"({"duplicated":0,"icmp_host_unreachable":0,"icmp_network_unreachable":0,)"
                    R"("icmp_port_unreachable":0,"lost":0,"received":0,"recv_error":0,"reordered":0,)"
                    R"("send_error":0,"sent":0,"too_high":0,"too_low":0})");
    EXPECT_EQ(totals_to_json(client).size(), 12u);

    CounterTotals<ServerStats> server;
    server.values[5] = 18'446'744'073'709'551'615u;  // send_error
    text.clear();
    append_totals_json(text, server);
    EXPECT_EQ(text, R"({"decode_error":0,"invalid_key":0,"packets_received":0,"packets_sent":0,)"
                    R"("recv_error":0,"send_error":18446744073709551615})");
    const auto object = totals_to_json(server);
    EXPECT_EQ(object.size(), 6u);
    EXPECT_EQ(object.at("send_error").as_uint64(), 18'446'744'073'709'551'615u);
}

// The first argument "client" selects the client schema and any other text selects the server one.
// uptime_ms is neither counter nor gauge, so it is unknown in both.
TEST(Counters, ClassifyField) {
    EXPECT_EQ(classify_field("client", "rtt_p99_ns"), MetricKind::Gauge);
    EXPECT_EQ(classify_field("client", "icmp_port_unreachable"), MetricKind::Counter);
    EXPECT_EQ(classify_field("server", "packets_sent"), MetricKind::Counter);
    EXPECT_EQ(classify_field("server", "rtt_p99_ns").error(), "unknown field 'rtt_p99_ns'");
    EXPECT_EQ(classify_field("client", "uptime_ms").error(), "unknown field 'uptime_ms'");
    EXPECT_EQ(classify_field("client", "packets_sent").error(), "unknown field 'packets_sent'");
    EXPECT_EQ(classify_field("anything", "sent").error(), "unknown field 'sent'");  // other texts mean server
}

}  // namespace

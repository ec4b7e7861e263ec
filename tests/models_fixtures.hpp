// Sample records shared by the models tests: every field distinct so that a swapped column shows.
#pragma once

#include "models/records.hpp"

namespace models_test {

// Each numeric field gets its own value, rising from 2 in declaration order, and the timestamp
// carries sub-second nanoseconds. A field written or read into the wrong place therefore changes
// an expected output.
inline corvantis::models::ClientStats sample_client() {
    corvantis::models::ClientStats c;
    c.timestamp = 1'704'067'200'123'456'789;
    c.event = corvantis::models::EventKind::Stats;
    c.uptime_ms = 2;
    c.sent = 3;
    c.received = 4;
    c.rtt_avg_ns = 5;
    c.rtt_min_ns = 6;
    c.rtt_max_ns = 7;
    c.rtt_p50_ns = 8;
    c.rtt_p90_ns = 9;
    c.rtt_p95_ns = 10;
    c.rtt_p99_ns = 11;
    c.lost = 12;
    c.reordered = 13;
    c.duplicated = 14;
    c.too_low = 15;
    c.too_high = 16;
    c.send_error = 17;
    c.recv_error = 18;
    c.icmp_port_unreachable = 19;
    c.icmp_host_unreachable = 20;
    c.icmp_network_unreachable = 21;
    return c;
}

// The timestamp of -1 exercises a negative instant. send_error holds the largest 64-bit value to
// test full-width printing and a counter reset.
inline corvantis::models::ServerStats sample_server() {
    corvantis::models::ServerStats s;
    s.timestamp = -1;
    s.event = corvantis::models::EventKind::Final;
    s.uptime_ms = 2;
    s.packets_received = 3;
    s.packets_sent = 4;
    s.invalid_key = 5;
    s.decode_error = 6;
    s.recv_error = 7;
    s.send_error = 18'446'744'073'709'551'615u;
    return s;
}

}  // namespace models_test

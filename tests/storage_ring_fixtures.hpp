// Records shared by the ring tests: every field of a generated record depends on its
// index, so a swapped column, a shifted row or a wrong sequence shows in a comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/records.hpp"
#include "storage/ring/columnar.hpp"

namespace ring_test {

using corvantis::models::ClientStats;
using corvantis::models::ServerStats;

// Base of all generated timestamps: client records step about one second above it, server records
// start five seconds below it.
inline constexpr std::int64_t base_ns = 1'767'225'600'000'000'000;

// Timestamps rise strictly with i because the i % 7 jitter (at most 18,000 ns) is far below the
// one-second step; for example, i = 8 gives base_ns + 8,000,003,000. Only i % 11 == 10 (10, 21,
// 32, ...) is Final. Each counter uses its own divisor or modulus, so a column read in place of
// another shows up.
inline ClientStats client_record(std::uint64_t i) {
    ClientStats c;
    c.timestamp =
        base_ns + static_cast<std::int64_t>(i) * 1'000'000'000 + static_cast<std::int64_t>(i % 7) * 3'000;
    c.event = i % 11 == 10 ? corvantis::models::EventKind::Final : corvantis::models::EventKind::Stats;
    c.uptime_ms = 5'000 + i * 1'000;
    c.sent = i * 50;
    c.received = i * 49 + i % 3;
    c.rtt_avg_ns = 12'000'000 + (i * 7'919) % 300'000;
    c.rtt_min_ns = 11'000'000 + (i * 104'729) % 200'000;
    c.rtt_max_ns = 13'000'000 + (i * 1'299'709) % 900'000;
    c.rtt_p50_ns = 11'900'000 + i % 13;
    c.rtt_p90_ns = 12'300'000 + i % 17;
    c.rtt_p95_ns = 12'500'000 + i % 19;
    c.rtt_p99_ns = 12'800'000 + i % 23;
    c.lost = i / 5;
    c.reordered = i / 7;
    c.duplicated = i / 11;
    c.too_low = i / 13;
    c.too_high = i / 17;
    c.send_error = i / 19;
    c.recv_error = i / 23;
    c.icmp_port_unreachable = i / 29;
    c.icmp_host_unreachable = i / 31;
    c.icmp_network_unreachable = i / 37;
    return c;
}

// Timestamps step by 999,999,937 ns and so rise strictly. send_error counts down from the all-ones
// value, which stays in range for any i up to that value.
inline ServerStats server_record(std::uint64_t i) {
    ServerStats s;
    s.timestamp = base_ns - 5'000'000'000 + static_cast<std::int64_t>(i) * 999'999'937;
    s.event = corvantis::models::EventKind::Stats;
    s.uptime_ms = 1 + i * 1'000;
    s.packets_received = i * 1'250 + i % 41;
    s.packets_sent = i * 1'249;
    s.invalid_key = i / 3;
    s.decode_error = i / 5;
    s.recv_error = i / 7;
    s.send_error = ~std::uint64_t{0} - i;  // falls, and wraps nowhere
    return s;
}

// Lets templated helpers rebuild the expected record for a sequence number. Only the ClientStats
// and ServerStats specializations below are defined.
template <typename T>
T make_record(std::uint64_t i);
template <>
inline ClientStats make_record<ClientStats>(std::uint64_t i) {
    return client_record(i);
}
template <>
inline ServerStats make_record<ServerStats>(std::uint64_t i) {
    return server_record(i);
}

}  // namespace ring_test

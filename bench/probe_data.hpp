// Deterministic probe-like statistics for benchmarks: client and server reports one second apart with
// jitter, slowly rising cumulative counters with rare losses and errors, and round-trip-time gauges in
// nanoseconds with noise and occasional spikes. Plain structs of 64-bit fields in the records' field
// order, so any benchmark (codec, ring, JSON, queries) can build its own input from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvantis::bench {

// SplitMix64: tiny, fast and the same on every platform, unlike the standard distributions.
class ProbeRng {
  public:
    explicit ProbeRng(std::uint64_t seed) noexcept : state_(seed) {}

    std::uint64_t next() noexcept {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, bound); bound > 0. The tiny modulo bias does not matter here.
    std::uint64_t below(std::uint64_t bound) noexcept { return next() % bound; }
    // Uniform in [-spread, spread].
    std::int64_t around(std::int64_t spread) noexcept {
        return static_cast<std::int64_t>(below(2 * static_cast<std::uint64_t>(spread) + 1)) - spread;
    }
    // True with probability 1 / n.
    bool one_in(std::uint64_t n) noexcept { return below(n) == 0; }

  private:
    std::uint64_t state_;
};

inline constexpr std::int64_t probe_start_ns = 1'767'225'600'000'000'000;  // 2026-01-01T00:00:00Z
inline constexpr std::int64_t probe_interval_ns = 1'000'000'000;
inline constexpr std::uint64_t probe_default_seed = 0x636f7276616e7469ULL;

// One client report, fields in record order (22 columns).
struct ProbeClientSample {
    std::int64_t timestamp = 0;  // ns since the Unix epoch
    std::uint64_t event = 0;     // 0 stats, 1 final
    std::uint64_t uptime_ms = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t rtt_avg_ns = 0;
    std::uint64_t rtt_min_ns = 0;
    std::uint64_t rtt_max_ns = 0;
    std::uint64_t rtt_p50_ns = 0;
    std::uint64_t rtt_p90_ns = 0;
    std::uint64_t rtt_p95_ns = 0;
    std::uint64_t rtt_p99_ns = 0;
    std::uint64_t lost = 0;
    std::uint64_t reordered = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t too_low = 0;
    std::uint64_t too_high = 0;
    std::uint64_t send_error = 0;
    std::uint64_t recv_error = 0;
    std::uint64_t icmp_port_unreachable = 0;
    std::uint64_t icmp_host_unreachable = 0;
    std::uint64_t icmp_network_unreachable = 0;
};

// One server report, fields in record order (9 columns).
struct ProbeServerSample {
    std::int64_t timestamp = 0;
    std::uint64_t event = 0;
    std::uint64_t uptime_ms = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t invalid_key = 0;
    std::uint64_t decode_error = 0;
    std::uint64_t recv_error = 0;
    std::uint64_t send_error = 0;
};

inline constexpr std::size_t probe_client_columns = 22;
inline constexpr std::size_t probe_server_columns = 9;

inline std::array<std::uint64_t, probe_client_columns> client_row(const ProbeClientSample& s) noexcept {
    return {static_cast<std::uint64_t>(s.timestamp),
            s.event,
            s.uptime_ms,
            s.sent,
            s.received,
            s.rtt_avg_ns,
            s.rtt_min_ns,
            s.rtt_max_ns,
            s.rtt_p50_ns,
            s.rtt_p90_ns,
            s.rtt_p95_ns,
            s.rtt_p99_ns,
            s.lost,
            s.reordered,
            s.duplicated,
            s.too_low,
            s.too_high,
            s.send_error,
            s.recv_error,
            s.icmp_port_unreachable,
            s.icmp_host_unreachable,
            s.icmp_network_unreachable};
}

inline std::array<std::uint64_t, probe_server_columns> server_row(const ProbeServerSample& s) noexcept {
    return {static_cast<std::uint64_t>(s.timestamp),
            s.event,
            s.uptime_ms,
            s.packets_received,
            s.packets_sent,
            s.invalid_key,
            s.decode_error,
            s.recv_error,
            s.send_error};
}

// Timestamp and uptime advance by one interval with up to +-5 ms of jitter; about one report in a
// thousand arrives a few seconds late.
struct ProbeClock {
    std::int64_t timestamp = probe_start_ns;
    std::uint64_t uptime_ms = 3'600'000;

    void advance(ProbeRng& rng) noexcept {
        std::int64_t step = probe_interval_ns + rng.around(5'000'000);
        if (rng.one_in(1000)) step += static_cast<std::int64_t>(1 + rng.below(5)) * probe_interval_ns;
        timestamp += step;
        uptime_ms += static_cast<std::uint64_t>(step / 1'000'000);
    }
};

// `count` client reports of one sender: 50 packets a second, a loss now and then, a 12 ms path with
// about 0.3 ms of noise and rare spikes.
inline std::vector<ProbeClientSample> generate_client_samples(std::size_t count,
                                                              std::uint64_t seed = probe_default_seed) {
    ProbeRng rng(seed);
    ProbeClock clock;
    ProbeClientSample s;
    std::vector<ProbeClientSample> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        clock.advance(rng);
        s.timestamp = clock.timestamp;
        s.uptime_ms = clock.uptime_ms;
        const std::uint64_t sent = 50;
        const std::uint64_t lost = rng.one_in(20) ? 1 + rng.below(3) : 0;
        s.sent += sent;
        s.received += sent - lost;
        s.lost += lost;
        s.reordered += rng.one_in(50) ? 1 : 0;
        s.duplicated += rng.one_in(200) ? 1 : 0;
        s.too_low += rng.one_in(500) ? 1 : 0;
        s.too_high += rng.one_in(500) ? 1 : 0;
        s.send_error += rng.one_in(2000) ? 1 : 0;
        s.recv_error += rng.one_in(2000) ? 1 : 0;
        s.icmp_port_unreachable += rng.one_in(5000) ? 1 : 0;
        s.icmp_host_unreachable += rng.one_in(10000) ? 1 : 0;
        s.icmp_network_unreachable += rng.one_in(20000) ? 1 : 0;

        const std::int64_t avg = 12'000'000 + rng.around(300'000);
        const std::int64_t spike = rng.one_in(100) ? static_cast<std::int64_t>(rng.below(20'000'000)) : 0;
        s.rtt_avg_ns = static_cast<std::uint64_t>(avg);
        s.rtt_min_ns = static_cast<std::uint64_t>(avg - 400'000 + rng.around(100'000));
        s.rtt_max_ns = static_cast<std::uint64_t>(avg + 900'000 + rng.around(400'000) + spike);
        s.rtt_p50_ns = static_cast<std::uint64_t>(avg - 20'000 + rng.around(50'000));
        s.rtt_p90_ns = static_cast<std::uint64_t>(avg + 250'000 + rng.around(80'000));
        s.rtt_p95_ns = static_cast<std::uint64_t>(avg + 400'000 + rng.around(100'000));
        s.rtt_p99_ns = static_cast<std::uint64_t>(avg + 700'000 + rng.around(200'000) + spike / 2);
        out.push_back(s);
    }
    if (!out.empty()) out.back().event = 1;  // the sender's final report
    return out;
}

// `count` server reports: about 25 clients at 50 packets a second each, and rare errors.
inline std::vector<ProbeServerSample> generate_server_samples(std::size_t count,
                                                              std::uint64_t seed = probe_default_seed) {
    ProbeRng rng(seed ^ 0x5e7e7ULL);
    ProbeClock clock;
    ProbeServerSample s;
    std::vector<ProbeServerSample> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        clock.advance(rng);
        s.timestamp = clock.timestamp;
        s.uptime_ms = clock.uptime_ms;
        const std::uint64_t received = 1250 + rng.below(40);
        s.packets_received += received;
        s.packets_sent += received - (rng.one_in(30) ? 1 + rng.below(3) : 0);
        s.invalid_key += rng.one_in(1000) ? 1 : 0;
        s.decode_error += rng.one_in(500) ? 1 : 0;
        s.recv_error += rng.one_in(3000) ? 1 : 0;
        s.send_error += rng.one_in(3000) ? 1 : 0;
        out.push_back(s);
    }
    if (!out.empty()) out.back().event = 1;
    return out;
}

}  // namespace corvantis::bench

// The two statistics record types (client and server samples), the stored record, the ring facts,
// and the per-type traits through which all generic storage code sees a record as a row of
// unsigned 64-bit columns.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/internal_fault.hpp"

namespace corvantis::models {

// The kind of report; the numeric value is what the ring stores in the event column.
enum class EventKind : std::uint8_t { Stats = 0, Final = 1 };

// "stats" or "final".
constexpr std::string_view event_text(EventKind e) noexcept {
    return e == EventKind::Final ? "final" : "stats";
}

// One probe-client sample. Field order is fixed: it is the column order in the ring's blocks.
struct ClientStats {
    std::int64_t timestamp = 0;  // sender clock, nanoseconds since the Unix epoch (UTC)
    EventKind event = EventKind::Stats;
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

    friend bool operator==(const ClientStats&, const ClientStats&) = default;
};

// One probe-server sample, same fixed-order rule.
struct ServerStats {
    std::int64_t timestamp = 0;
    EventKind event = EventKind::Stats;
    std::uint64_t uptime_ms = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t invalid_key = 0;
    std::uint64_t decode_error = 0;
    std::uint64_t recv_error = 0;
    std::uint64_t send_error = 0;

    friend bool operator==(const ServerStats&, const ServerStats&) = default;
};

// A stored sample with the sequence its tag's ring gave it. Carries no tag.
template <class T>
struct Record {
    std::uint64_t sequence = 0;
    T data{};

    friend bool operator==(const Record&, const Record&) = default;
};

// The facts of one tag's ring returned beside every record query; an empty ring reports 0 in
// every field but capacity.
struct BufferMetadata {
    std::uint64_t capacity = 0;
    std::uint64_t min_sequence = 0;
    std::uint64_t max_sequence = 0;
    std::uint64_t count = 0;
    std::int64_t oldest_timestamp = 0;
    std::int64_t newest_timestamp = 0;

    friend bool operator==(const BufferMetadata&, const BufferMetadata&) = default;
};

// How a field is used by the computations over a ring.
enum class FieldKind : std::uint8_t { Timestamp, Event, Uptime, Counter, Gauge };

// Which figure of a field a query asks for: the per-interval delta of a counter or the value of a gauge.
enum class MetricKind : std::uint8_t { Counter = 0, Gauge = 1 };

// Per-type description of a record. Every specialisation offers:
//   type_name, field_count, field_names, field_kinds (declaration = column order),
//   counter_count, counters (member pointers in totals order), gauge_count, gauges,
//   optional_mask (fields a reader may leave out; bit i = field i),
//   get(data, i) / set(data, i, v): the i-th field as its 64-bit column value.
// Column values: the timestamp as its two's-complement bit pattern, the event as 0 (Stats) or
// 1 (Final; any other value reads back as Stats), every other field unchanged.
template <class T>
struct RecordTraits;

namespace detail {
using ClientField = std::uint64_t ClientStats::*;
using ServerField = std::uint64_t ServerStats::*;

constexpr std::uint64_t timestamp_column(std::int64_t t) noexcept {
    return std::bit_cast<std::uint64_t>(t);
}
constexpr std::int64_t timestamp_from_column(std::uint64_t v) noexcept {
    return std::bit_cast<std::int64_t>(v);
}
constexpr std::uint64_t event_column(EventKind e) noexcept {
    return e == EventKind::Final ? 1 : 0;
}
constexpr EventKind event_from_column(std::uint64_t v) noexcept {
    return v == 1 ? EventKind::Final : EventKind::Stats;
}
}  // namespace detail

// clang-format off
template <>
struct RecordTraits<ClientStats> {
    using Data = ClientStats;
    static constexpr std::string_view type_name = "ClientStats";
    static constexpr std::string_view type_text = "client";
    static constexpr std::size_t field_count = 22;
    static constexpr std::array<std::string_view, field_count> field_names = {
        "timestamp",  "event",      "uptime_ms",  "sent",         "received",           "rtt_avg_ns",
        "rtt_min_ns", "rtt_max_ns", "rtt_p50_ns", "rtt_p90_ns",   "rtt_p95_ns",         "rtt_p99_ns",
        "lost",       "reordered",  "duplicated", "too_low",      "too_high",           "send_error",
        "recv_error", "icmp_port_unreachable",    "icmp_host_unreachable",              "icmp_network_unreachable"};
    static constexpr std::array<FieldKind, field_count> field_kinds = {
        FieldKind::Timestamp, FieldKind::Event,   FieldKind::Uptime,  FieldKind::Counter, FieldKind::Counter,
        FieldKind::Gauge,     FieldKind::Gauge,   FieldKind::Gauge,   FieldKind::Gauge,   FieldKind::Gauge,
        FieldKind::Gauge,     FieldKind::Gauge,   FieldKind::Counter, FieldKind::Counter, FieldKind::Counter,
        FieldKind::Counter,   FieldKind::Counter, FieldKind::Counter, FieldKind::Counter, FieldKind::Counter,
        FieldKind::Counter,   FieldKind::Counter};
    // The four percentile gauges: senders of older versions leave them out.
    static constexpr std::uint32_t optional_mask = (1u << 8) | (1u << 9) | (1u << 10) | (1u << 11);

    // Fields 2..21, all unsigned, in column order.
    static constexpr std::array<detail::ClientField, field_count - 2> unsigned_fields = {
        &ClientStats::uptime_ms,    &ClientStats::sent,       &ClientStats::received,
        &ClientStats::rtt_avg_ns,   &ClientStats::rtt_min_ns, &ClientStats::rtt_max_ns,
        &ClientStats::rtt_p50_ns,   &ClientStats::rtt_p90_ns, &ClientStats::rtt_p95_ns,
        &ClientStats::rtt_p99_ns,   &ClientStats::lost,       &ClientStats::reordered,
        &ClientStats::duplicated,   &ClientStats::too_low,    &ClientStats::too_high,
        &ClientStats::send_error,   &ClientStats::recv_error, &ClientStats::icmp_port_unreachable,
        &ClientStats::icmp_host_unreachable, &ClientStats::icmp_network_unreachable};

    static constexpr std::size_t counter_count = 12;
    static constexpr std::array<std::string_view, counter_count> counter_names = {
        "sent",     "received",   "lost",       "reordered",           "duplicated",            "too_low",
        "too_high", "send_error", "recv_error", "icmp_port_unreachable", "icmp_host_unreachable",
        "icmp_network_unreachable"};
    static constexpr std::array<detail::ClientField, counter_count> counters = {
        &ClientStats::sent,       &ClientStats::received,   &ClientStats::lost,
        &ClientStats::reordered,  &ClientStats::duplicated, &ClientStats::too_low,
        &ClientStats::too_high,   &ClientStats::send_error, &ClientStats::recv_error,
        &ClientStats::icmp_port_unreachable, &ClientStats::icmp_host_unreachable,
        &ClientStats::icmp_network_unreachable};

    static constexpr std::size_t gauge_count = 7;
    static constexpr std::array<std::string_view, gauge_count> gauge_names = {
        "rtt_min_ns", "rtt_avg_ns", "rtt_max_ns", "rtt_p50_ns", "rtt_p90_ns", "rtt_p95_ns", "rtt_p99_ns"};
    static constexpr std::array<detail::ClientField, gauge_count> gauges = {
        &ClientStats::rtt_min_ns, &ClientStats::rtt_avg_ns, &ClientStats::rtt_max_ns, &ClientStats::rtt_p50_ns,
        &ClientStats::rtt_p90_ns, &ClientStats::rtt_p95_ns, &ClientStats::rtt_p99_ns};

    static constexpr std::uint64_t get(const ClientStats& d, std::size_t i) noexcept {
        if (i == 0) return detail::timestamp_column(d.timestamp);
        if (i == 1) return detail::event_column(d.event);
        return d.*unsigned_fields[i - 2];
    }
    static constexpr void set(ClientStats& d, std::size_t i, std::uint64_t v) noexcept {
        if (i == 0) {
            d.timestamp = detail::timestamp_from_column(v);
        } else if (i == 1) {
            d.event = detail::event_from_column(v);
        } else {
            d.*unsigned_fields[i - 2] = v;
        }
    }
};

template <>
struct RecordTraits<ServerStats> {
    using Data = ServerStats;
    static constexpr std::string_view type_name = "ServerStats";
    static constexpr std::string_view type_text = "server";
    static constexpr std::size_t field_count = 9;
    static constexpr std::array<std::string_view, field_count> field_names = {
        "timestamp",    "event",      "uptime_ms",  "packets_received", "packets_sent",
        "invalid_key",  "decode_error", "recv_error", "send_error"};
    static constexpr std::array<FieldKind, field_count> field_kinds = {
        FieldKind::Timestamp, FieldKind::Event,   FieldKind::Uptime,  FieldKind::Counter, FieldKind::Counter,
        FieldKind::Counter,   FieldKind::Counter, FieldKind::Counter, FieldKind::Counter};
    static constexpr std::uint32_t optional_mask = 0;

    static constexpr std::array<detail::ServerField, field_count - 2> unsigned_fields = {
        &ServerStats::uptime_ms,    &ServerStats::packets_received, &ServerStats::packets_sent,
        &ServerStats::invalid_key,  &ServerStats::decode_error,     &ServerStats::recv_error,
        &ServerStats::send_error};

    static constexpr std::size_t counter_count = 6;
    static constexpr std::array<std::string_view, counter_count> counter_names = {
        "packets_received", "packets_sent", "invalid_key", "decode_error", "recv_error", "send_error"};
    static constexpr std::array<detail::ServerField, counter_count> counters = {
        &ServerStats::packets_received, &ServerStats::packets_sent, &ServerStats::invalid_key,
        &ServerStats::decode_error,     &ServerStats::recv_error,   &ServerStats::send_error};

    static constexpr std::size_t gauge_count = 0;
    static constexpr std::array<std::string_view, gauge_count> gauge_names = {};
    static constexpr std::array<detail::ServerField, gauge_count> gauges = {};

    static constexpr std::uint64_t get(const ServerStats& d, std::size_t i) noexcept {
        if (i == 0) return detail::timestamp_column(d.timestamp);
        if (i == 1) return detail::event_column(d.event);
        return d.*unsigned_fields[i - 2];
    }
    static constexpr void set(ServerStats& d, std::size_t i, std::uint64_t v) noexcept {
        if (i == 0) {
            d.timestamp = detail::timestamp_from_column(v);
        } else if (i == 1) {
            d.event = detail::event_from_column(v);
        } else {
            d.*unsigned_fields[i - 2] = v;
        }
    }
};

// clang-format on

// A record data type with a traits specialisation.
template <class T>
concept StatsRecord = requires {
    RecordTraits<T>::field_count;
};

// Replaces `row` with the record's columns, reusing its storage (no allocation once it has grown).
template <StatsRecord T>
void fill_row(const T& data, std::vector<std::uint64_t>& row) {
    using Traits = RecordTraits<T>;
    row.resize(Traits::field_count);
    for (std::size_t i = 0; i < Traits::field_count; ++i) row[i] = Traits::get(data, i);
}

// Builds a record from column values; values beyond the field count are ignored. A shorter row
// is a broken invariant of the caller (the codec always yields full rows).
template <StatsRecord T>
T from_columns(std::span<const std::uint64_t> values) {
    using Traits = RecordTraits<T>;
    if (values.size() < Traits::field_count) {
        throw InternalFault(std::string(Traits::type_name) + " row holds " + std::to_string(values.size()) +
                            " columns, needs " + std::to_string(Traits::field_count));
    }
    T data{};
    for (std::size_t i = 0; i < Traits::field_count; ++i) Traits::set(data, i, values[i]);
    return data;
}

}  // namespace corvantis::models

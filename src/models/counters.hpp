// Counters and gauges of the record types: lookup by name, the per-interval delta, running totals.
// A counter is only ever used as the difference between a record and its predecessor when the
// sender did not restart in between; a gauge is only ever maximised.
#pragma once

#include <array>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "models/records.hpp"

namespace corvantis::models {

// One unsigned value per counter of the record type, in the traits' counter order. Arithmetic is
// modulo 2^64 per counter.
template <StatsRecord T>
struct CounterTotals {
    std::array<std::uint64_t, RecordTraits<T>::counter_count> values{};

    friend bool operator==(const CounterTotals&, const CounterTotals&) = default;
};

namespace detail {
template <std::size_t N>
constexpr std::optional<std::size_t> find_name(const std::array<std::string_view, N>& names,
                                               std::string_view name) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}
}  // namespace detail

// The interval rule: `older` taken as the predecessor of `newer` forms an interval only when its
// uptime is strictly below; otherwise the pair is a restart and contributes no delta.
template <StatsRecord T>
constexpr bool is_interval(const T& older, const T& newer) noexcept {
    return older.uptime_ms < newer.uptime_ms;
}

// The named counter's value; nothing for any name that is not a counter of the type.
template <StatsRecord T>
constexpr std::optional<std::uint64_t> counter_value(const T& data, std::string_view name) noexcept {
    using Traits = RecordTraits<T>;
    const auto i = detail::find_name(Traits::counter_names, name);
    if (!i) return std::nullopt;
    return data.*Traits::counters[*i];
}

// Client: the named one of the seven gauges, nothing for any other name.
std::optional<std::uint64_t> gauge_value(const ClientStats& data, std::string_view name) noexcept;
// Server: the plain JSON form's member of that name when it is a non-negative integer, i.e. any
// unsigned field, and the timestamp when it is not negative; nothing for "event" and other names.
std::optional<std::uint64_t> gauge_value(const ServerStats& data, std::string_view name) noexcept;

template <StatsRecord T>
constexpr std::optional<std::uint64_t> totals_value(const CounterTotals<T>& totals,
                                                    std::string_view name) noexcept {
    const auto i = detail::find_name(RecordTraits<T>::counter_names, name);
    if (!i) return std::nullopt;
    return totals.values[*i];
}

// Per counter: newer - older, or 0 when the counter went down.
template <StatsRecord T>
constexpr CounterTotals<T> counter_deltas(const T& newer, const T& older) noexcept {
    using Traits = RecordTraits<T>;
    CounterTotals<T> out;
    for (std::size_t i = 0; i < Traits::counter_count; ++i) {
        const std::uint64_t n = newer.*Traits::counters[i];
        const std::uint64_t o = older.*Traits::counters[i];
        out.values[i] = n >= o ? n - o : 0;
    }
    return out;
}

template <StatsRecord T>
constexpr CounterTotals<T> add_totals(const CounterTotals<T>& a, const CounterTotals<T>& b) noexcept {
    CounterTotals<T> out;
    for (std::size_t i = 0; i < out.values.size(); ++i) out.values[i] = a.values[i] + b.values[i];
    return out;
}

template <StatsRecord T>
constexpr CounterTotals<T> sub_totals(const CounterTotals<T>& a, const CounterTotals<T>& b) noexcept {
    CounterTotals<T> out;
    for (std::size_t i = 0; i < out.values.size(); ++i) out.values[i] = a.values[i] - b.values[i];
    return out;
}

// The JSON object with one integer member per counter, keys in ascending byte order.
template <StatsRecord T>
boost::json::object totals_to_json(const CounterTotals<T>& totals);
template <StatsRecord T>
void append_totals_json(std::string& out, const CounterTotals<T>& totals);

// "client" selects the client lists, any other text the server lists. A counter name gives
// Counter, a client gauge name Gauge; anything else fails with "unknown field '<name>'".
std::expected<MetricKind, std::string> classify_field(std::string_view record_type, std::string_view name);

extern template boost::json::object totals_to_json(const CounterTotals<ClientStats>&);
extern template boost::json::object totals_to_json(const CounterTotals<ServerStats>&);
extern template void append_totals_json(std::string&, const CounterTotals<ClientStats>&);
extern template void append_totals_json(std::string&, const CounterTotals<ServerStats>&);

}  // namespace corvantis::models

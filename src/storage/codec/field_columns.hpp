// Field names resolved to ring columns once per computation, so that scans read a counter or a gauge
// straight from its decoded column instead of looking the name up (or building a record's JSON form)
// for every record. The answers equal those of counter_value and gauge_value on the whole record.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "models/records.hpp"

namespace corvantis::storage {

inline constexpr std::size_t timestamp_column = 0;
inline constexpr std::size_t event_column = 1;
inline constexpr std::size_t uptime_column = 2;

// The column of field `name`, or nothing.
template <models::StatsRecord T>
constexpr std::optional<std::size_t> field_column(std::string_view name) noexcept {
    const auto& names = models::RecordTraits<T>::field_names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}

// The column of the named counter, or nothing when the name is not a counter of the type.
template <models::StatsRecord T>
constexpr std::optional<std::size_t> counter_column(std::string_view name) noexcept {
    const auto column = field_column<T>(name);
    if (!column || models::RecordTraits<T>::field_kinds[*column] != models::FieldKind::Counter)
        return std::nullopt;
    return column;
}

// The columns of every counter, in the order of CounterTotals.
template <models::StatsRecord T>
constexpr std::array<std::size_t, models::RecordTraits<T>::counter_count> counter_columns() noexcept {
    using Traits = models::RecordTraits<T>;
    std::array<std::size_t, Traits::counter_count> out{};
    for (std::size_t i = 0; i < Traits::counter_count; ++i)
        out[i] = *field_column<T>(Traits::counter_names[i]);
    return out;
}

// The columns of every client gauge, in the traits' gauge order (empty for server records).
template <models::StatsRecord T>
constexpr std::array<std::size_t, models::RecordTraits<T>::gauge_count> gauge_columns() noexcept {
    using Traits = models::RecordTraits<T>;
    std::array<std::size_t, Traits::gauge_count> out{};
    for (std::size_t i = 0; i < Traits::gauge_count; ++i) out[i] = *field_column<T>(Traits::gauge_names[i]);
    return out;
}

// A gauge lookup by name, resolved: which column holds the value, and whether that column is the
// signed timestamp (which only yields a value when it is not negative).
struct GaugeColumn {
    std::size_t column = 0;
    bool timestamp = false;

    [[nodiscard]] constexpr std::optional<std::uint64_t> value(std::uint64_t column_value) const noexcept {
        if (timestamp && std::bit_cast<std::int64_t>(column_value) < 0) return std::nullopt;
        return column_value;
    }
};

// Client records: one of the seven RTT gauges. Server records have no gauges; their lookup reads the
// record's plain JSON form, where every member but "event" is an integer, so it resolves to any field
// but the event, the timestamp only when it is not negative.
template <models::StatsRecord T>
constexpr std::optional<GaugeColumn> gauge_column(std::string_view name) noexcept {
    using Traits = models::RecordTraits<T>;
    const auto column = field_column<T>(name);
    if (!column) return std::nullopt;
    const models::FieldKind kind = Traits::field_kinds[*column];
    if constexpr (Traits::gauge_count > 0) {
        if (kind != models::FieldKind::Gauge) return std::nullopt;
        return GaugeColumn{*column, false};
    } else {
        if (kind == models::FieldKind::Event) return std::nullopt;
        return GaugeColumn{*column, kind == models::FieldKind::Timestamp};
    }
}

// The saturating per-interval delta of one counter.
constexpr std::uint64_t saturating_delta(std::uint64_t newer, std::uint64_t older) noexcept {
    return newer >= older ? newer - older : 0;
}

}  // namespace corvantis::storage

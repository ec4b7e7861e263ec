// Time-range and change scans over one tag's ring: the records whose sender timestamp lies in an
// inclusive window (optionally of one event kind), and the records whose per-interval delta of one
// counter reaches a threshold. Both return ascending sequences; the direction only decides whether a
// limit keeps the oldest or the newest matches, and the walk stops as soon as the limit is reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.hpp"
#include "storage/ring/columnar.hpp"
#include "storage/compute/vocabulary.hpp"

namespace corvantis::storage {

// `event`, when present, must be exactly "stats" or "final"; any other text matches no record.
template <models::StatsRecord T>
std::vector<models::Record<T>> time_range_scan(const ColumnarBuffer<T>& ring,
                                               std::optional<std::int64_t> from,
                                               std::optional<std::int64_t> to, std::uint64_t limit,
                                               Direction direction, const std::optional<std::string>& event);

// `field` names a counter of the record type; any other name finds nothing. The ring's oldest record
// and restart intervals never match; a window tests the matched record only, not its predecessor.
template <models::StatsRecord T>
std::vector<ChangeMatch<T>> find_changes(const ColumnarBuffer<T>& ring, std::string_view field,
                                         std::uint64_t min_delta, std::optional<std::int64_t> from,
                                         std::optional<std::int64_t> to, std::uint64_t limit,
                                         Direction direction);

#define CORVANTIS_SCANS_EXTERN(T)                                                                          \
    extern template std::vector<models::Record<T>> time_range_scan<T>(                                     \
        const ColumnarBuffer<T>&, std::optional<std::int64_t>, std::optional<std::int64_t>, std::uint64_t, \
        Direction, const std::optional<std::string>&);                                                     \
    extern template std::vector<ChangeMatch<T>> find_changes<T>(                                           \
        const ColumnarBuffer<T>&, std::string_view, std::uint64_t, std::optional<std::int64_t>,            \
        std::optional<std::int64_t>, std::uint64_t, Direction);
CORVANTIS_SCANS_EXTERN(models::ClientStats)
CORVANTIS_SCANS_EXTERN(models::ServerStats)
#undef CORVANTIS_SCANS_EXTERN

}  // namespace corvantis::storage

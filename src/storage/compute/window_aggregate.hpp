// The window aggregate of one tag's ring: over the newest n records or over the records whose sender
// timestamp lies in an inclusive window, how many records were selected, how many closed an interval
// or a restart, the counter deltas summed over the intervals, the timestamp bounds, the newest
// selected record's JSON form, the maximum of one named gauge and the seconds since the last append.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/records.hpp"
#include "storage/ring/columnar.hpp"
#include "storage/compute/vocabulary.hpp"

namespace corvantis::storage {

// With `samples` present the newest `samples` records are selected and each is paired with the one
// selected before it; otherwise the window selects, and every selected record is paired with its
// stored predecessor while the ring still holds it.
template <models::StatsRecord T>
WindowAggregateResponse window_aggregate(const ColumnarBuffer<T>& ring, std::optional<std::uint64_t> samples,
                                         std::optional<std::int64_t> from, std::optional<std::int64_t> to,
                                         const std::optional<std::string>& gauge_max);

extern template WindowAggregateResponse window_aggregate<models::ClientStats>(
    const ColumnarBuffer<models::ClientStats>&, std::optional<std::uint64_t>, std::optional<std::int64_t>,
    std::optional<std::int64_t>, const std::optional<std::string>&);
extern template WindowAggregateResponse window_aggregate<models::ServerStats>(
    const ColumnarBuffer<models::ServerStats>&, std::optional<std::uint64_t>, std::optional<std::int64_t>,
    std::optional<std::int64_t>, const std::optional<std::string>&);

}  // namespace corvantis::storage

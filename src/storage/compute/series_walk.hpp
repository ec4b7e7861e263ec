// The series walk of one tag's ring: aligned per-interval points (a record and the record before it)
// with one column per requested counter delta or gauge value, either for the newest stretch of the
// ring (Samples) or continuing a follower's cursor (Follow). A cursor that cannot be continued (its
// records were evicted, it is ahead of the ring, or it was taken under another run of the tag's actor)
// gets a repaint of the tail flagged `gap`, and `reset` when the cursor was ahead or of another run.
#pragma once

#include <cstdint>
#include <vector>

#include "models/records.hpp"
#include "storage/ring/columnar.hpp"
#include "storage/compute/vocabulary.hpp"

namespace corvantis::storage {

template <models::StatsRecord T>
SeriesWalkResponse series_walk(const ColumnarBuffer<T>& ring, std::uint64_t run_id, const SeriesMode& walk,
                               const std::vector<SeriesField>& fields);

extern template SeriesWalkResponse series_walk<models::ClientStats>(
    const ColumnarBuffer<models::ClientStats>&, std::uint64_t, const SeriesMode&,
    const std::vector<SeriesField>&);
extern template SeriesWalkResponse series_walk<models::ServerStats>(
    const ColumnarBuffer<models::ServerStats>&, std::uint64_t, const SeriesMode&,
    const std::vector<SeriesField>&);

}  // namespace corvantis::storage

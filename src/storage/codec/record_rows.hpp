// The row form of the two record types for the block codec: a record's fields become its columns in
// declaration order (timestamp, event, uptime, then the counters and gauges), and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "models/records.hpp"
#include "storage/codec/codec_rows.hpp"

namespace corvantis::storage {

template <models::StatsRecord T>
struct RecordRows {
    using Record = T;
    static constexpr std::size_t columns = models::RecordTraits<T>::field_count;

    static void append_row(const T& data, std::vector<std::uint64_t>& row) {
        for (std::size_t i = 0; i < columns; ++i) row.push_back(models::RecordTraits<T>::get(data, i));
    }
    static T from_columns(std::span<const std::uint64_t> values) { return models::from_columns<T>(values); }
};

static_assert(RowTraits<RecordRows<models::ClientStats>>);
static_assert(RowTraits<RecordRows<models::ServerStats>>);

}  // namespace corvantis::storage

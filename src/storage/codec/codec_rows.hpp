// Record-level access to column blocks, generic over the record type: writing a record into the open
// block and reading records back from a finished block or from the open block.
//
// A record type takes part through a traits type that says how its fields map to one row of unsigned
// 64-bit columns and back:
//
//   struct Traits {
//       using Record = ...;
//       static constexpr std::size_t columns = ...;                      // the row width, at least 1
//       static void append_row(const Record&, std::vector<std::uint64_t>& row);  // appends `columns` values
//       static Record from_columns(std::span<const std::uint64_t> values);     // reads the first `columns`
//   };
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "storage/codec/codec.hpp"
#include "util/internal_fault.hpp"

namespace corvantis::storage {

template <typename T>
concept RowTraits = requires(const typename T::Record& record, std::vector<std::uint64_t>& row,
                             std::span<const std::uint64_t> values) {
    { T::columns } -> std::convertible_to<std::size_t>;
    T::append_row(record, row);
    { T::from_columns(values) } -> std::same_as<typename T::Record>;
};

// Writes the record's row into the open block through the encoder's reusable row buffer, so that
// appending allocates nothing once the buffer holds a full row.
template <RowTraits Traits>
void encode_row(BlockEncoder& encoder, const typename Traits::Record& record) {
    std::vector<std::uint64_t>& row = encoder.row_scratch();
    row.clear();
    Traits::append_row(record, row);
    encoder.push(row);
}

namespace detail {

// Decodes every column of `source` (a finished block or the open block) once and cuts the values into
// records, in row order.
template <RowTraits Traits, typename Source>
std::vector<typename Traits::Record> decode_rows(const Source& source, std::uint64_t columns,
                                                 std::uint64_t rows) {
    std::vector<typename Traits::Record> records;
    if (columns == 0 || rows == 0) return records;
    std::vector<std::uint64_t> table(rows * columns, 0);  // row after row
    std::vector<std::uint64_t> column_values;
    column_values.reserve(rows);
    for (std::uint64_t c = 0; c < columns; ++c) {
        column_values.clear();
        decode_column_into(source, c, column_values);
        if (column_values.size() != rows)
            throw InternalFault("decoded column does not match the block's rows");
        for (std::uint64_t j = 0; j < rows; ++j) table[c + j * columns] = column_values[j];
    }
    records.reserve(rows);
    const std::span<const std::uint64_t> all(table);
    for (std::uint64_t j = 0; j < rows; ++j)
        records.push_back(Traits::from_columns(all.subspan(j * columns, columns)));
    return records;
}

template <RowTraits Traits, typename Source>
std::optional<typename Traits::Record> decode_row(const Source& source, std::uint64_t columns,
                                                  std::uint64_t rows, std::uint64_t position) {
    if (position >= rows) return std::nullopt;
    std::vector<std::uint64_t> values(columns);
    for (std::uint64_t c = 0; c < columns; ++c) values[c] = column_value_at(source, c, position);
    return Traits::from_columns(values);
}

}  // namespace detail

// All records of a finished block, in row order.
template <RowTraits Traits>
std::vector<typename Traits::Record> decode_rows(ColumnarView block) {
    return detail::decode_rows<Traits>(block, block.columns, block.records);
}

// The record at `position` of a finished block, or nothing when the block has no such row. Walks each
// column's stream up to the position, which is cheaper than decoding the block for one record.
template <RowTraits Traits>
std::optional<typename Traits::Record> decode_row(ColumnarView block, std::uint64_t position) {
    return detail::decode_row<Traits>(block, block.columns, block.records, position);
}

// The same two reads over the open block; they give what the finished block would give.
template <RowTraits Traits>
std::vector<typename Traits::Record> decode_rows(const BlockEncoder& encoder) {
    return detail::decode_rows<Traits>(encoder, encoder.columns(), encoder.rows());
}

template <RowTraits Traits>
std::optional<typename Traits::Record> decode_row(const BlockEncoder& encoder, std::uint64_t position) {
    if (position >= encoder.rows()) return std::nullopt;
    // The newest record is kept whole by the encoder.
    if (position + 1 == encoder.rows()) return Traits::from_columns(encoder.last_row());
    return detail::decode_row<Traits>(encoder, encoder.columns(), encoder.rows(), position);
}

}  // namespace corvantis::storage

// Tests of the record-level block access with a small stand-in record type: records written through
// the row buffer come back unchanged from finished and open blocks, whole or one at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "storage/codec/codec_rows.hpp"

namespace corvantis::storage {
namespace {

// The record under test: a signed timestamp, a flag and an unsigned counter, compared field by
// field so that whole vectors of decoded records can be checked against the input.
struct Reading {
    std::int64_t timestamp = 0;
    bool last = false;
    std::uint64_t count = 0;
    bool operator==(const Reading&) const = default;
};

// Maps a Reading to three block columns and back. append_row and from_columns must agree on the
// column order: timestamp, flag, count.
struct ReadingTraits {
    using Record = Reading;
    static constexpr std::size_t columns = 3;
    static void append_row(const Reading& r, std::vector<std::uint64_t>& row) {
        // A negative timestamp is stored as its two's-complement bits, and the cast in
        // from_columns restores it. For example, -3'000'000'000 goes in as 2^64 - 3'000'000'000.
        row.push_back(static_cast<std::uint64_t>(r.timestamp));
        // The flag is stored as 1 or 0, and from_columns reads back only the value 1 as true.
        row.push_back(r.last ? 1 : 0);
        row.push_back(r.count);
    }
    static Reading from_columns(std::span<const std::uint64_t> v) {
        return {static_cast<std::int64_t>(v[0]), v[1] == 1, v[2]};
    }
};
static_assert(RowTraits<ReadingTraits>);

std::vector<Reading> sample_readings() {
    // The samples have negative timestamps with uneven steps, a count of 2^64 - 1 beside small
    // counts, and a flag that changes only on the last record. Together they exercise wrapping
    // differences in every column.
    return {{-3'000'000'000, false, 0},
            {-2'000'000'000, false, 7},
            {-1'000'000'017, false, 18'446'744'073'709'551'615U},
            {5, false, 3},
            {1'000'000'005, true, 4}};
}

TEST(ColumnBlockRows, RecordsComeBackFromFinishedAndOpenBlocks) {
    const std::vector<Reading> readings = sample_readings();
    // The second argument reserves streams for 8 rows, which is more than the five written here.
    BlockEncoder encoder(ReadingTraits::columns, 8);
    for (const auto& r : readings) encode_row<ReadingTraits>(encoder, r);
    EXPECT_EQ(encoder.row_scratch().size(), ReadingTraits::columns);  // the buffer stays for the next row
    const ColumnarBlock block = encoder.finish();

    EXPECT_EQ(decode_rows<ReadingTraits>(block), readings);
    // Reading the encoder after finish() gives the same records, because finishing does not clear
    // the open block.
    EXPECT_EQ(decode_rows<ReadingTraits>(encoder), readings);
    for (std::uint64_t p = 0; p < readings.size(); ++p) {
        EXPECT_EQ(decode_row<ReadingTraits>(block, p), readings[p]) << p;
        EXPECT_EQ(decode_row<ReadingTraits>(encoder, p), readings[p]) << p;
    }
    // A position equal to the record count is one past the last record, so it gives nullopt rather
    // than a fault.
    EXPECT_EQ(decode_row<ReadingTraits>(block, readings.size()), std::nullopt);
    EXPECT_EQ(decode_row<ReadingTraits>(encoder, readings.size()), std::nullopt);
}

TEST(ColumnBlockRows, EmptyAndSingleRowBlocks) {
    BlockEncoder encoder(ReadingTraits::columns);
    EXPECT_TRUE(decode_rows<ReadingTraits>(encoder.finish()).empty());
    EXPECT_TRUE(decode_rows<ReadingTraits>(encoder).empty());
    EXPECT_EQ(decode_row<ReadingTraits>(encoder, 0), std::nullopt);

    const Reading only{-1, true, 9};
    encode_row<ReadingTraits>(encoder, only);
    EXPECT_EQ(decode_rows<ReadingTraits>(encoder.finish()), std::vector<Reading>{only});
    EXPECT_EQ(decode_row<ReadingTraits>(encoder.finish(), 0), only);
}

}  // namespace
}  // namespace corvantis::storage

// Tests of the column block codec: exact bytes of known blocks, round trips of random and extreme
// data against a bit-by-bit reference encoder, reads of the open block, and the faults of broken blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "storage/codec/codec.hpp"
#include "util/internal_fault.hpp"

namespace corvantis::storage {
namespace {

using u64 = std::uint64_t;
using Bytes = std::vector<std::uint8_t>;
using Rows = std::vector<std::vector<u64>>;

// i64_min_bits and i64_max_bits are the bit patterns of the smallest and largest int64, taken as
// u64.
constexpr u64 u64_max = std::numeric_limits<u64>::max();
constexpr u64 i64_min_bits = u64{1} << 63;
constexpr u64 i64_max_bits = i64_min_bits - 1;

// Encodes rows with the encoder's default block size. Each row must hold exactly `columns` values,
// or push() faults.
ColumnarBlock encode(u64 columns, const Rows& rows) {
    BlockEncoder encoder(columns);
    for (const auto& row : rows) encoder.push(row);
    return encoder.finish();
}

// Gathers column c from every row. Each row must have more than c values.
std::vector<u64> column_of(const Rows& rows, std::size_t c) {
    std::vector<u64> out;
    for (const auto& row : rows) out.push_back(row[c]);
    return out;
}

// An independent encoder that follows the format literally: signed differences as int64, zigzag with
// an arithmetic shift, and the streams written one bit at a time.
Bytes reference_encode(std::size_t d, const Rows& rows) {
    // Each column holds m = n - 1 entries, one per row after the first, because the first row is
    // written whole into the header.
    const std::size_t n = rows.size();
    const std::size_t m = n == 0 ? 0 : n - 1;
    // Zigzag maps signed values onto small unsigned ones: 0 to 0, -1 to 1, 1 to 2, -3 to 5, 10 to
    // 20.
    auto zigzag = [](std::int64_t x) { return static_cast<u64>((x << 1) ^ (x >> 63)); };
    // The difference wraps in u64 and is then read as int64. So 0 minus 2^64 - 1 becomes +1, which
    // is the counter-wrap golden case.
    auto diff = [](u64 a, u64 b) { return static_cast<std::int64_t>(a - b); };
    std::vector<std::vector<u64>> entries(d);
    for (std::size_t k = 0; k < m; ++k) {
        // Column 0 stores the change of its step. Its first entry is always 0, because the first
        // step itself goes into the header as first_delta.
        if (k == 0) {
            entries[0].push_back(0);
        } else {
            // Both steps wrap in u64, like the encoder's, so descending and wrapping timestamps
            // still round-trip.
            const u64 step = rows[k + 1][0] - rows[k][0];
            const u64 previous_step = rows[k][0] - rows[k - 1][0];
            entries[0].push_back(zigzag(diff(step, previous_step)));
        }
        for (std::size_t c = 1; c < d; ++c) entries[c].push_back(zigzag(diff(rows[k + 1][c], rows[k][c])));
    }
    Bytes out;
    auto put64 = [&](u64 v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // The header is laid out as the first row, then first_delta, then one width byte per column.
    // Each 64-bit value is written as 8 little-endian bytes, and blocks with fewer rows write
    // zeros. For d columns the streams start at offset 8*d + 8 + d.
    for (std::size_t c = 0; c < d; ++c) put64(n == 0 ? 0 : rows[0][c]);
    put64(n < 2 ? 0 : rows[1][0] - rows[0][0]);
    // Widths start at 1, so a column whose entries are all zero still takes one bit per entry. The
    // constant-step golden case, for example, has 9 entries and writes 2 zero bytes.
    std::vector<unsigned> widths(d, 1);
    for (std::size_t c = 0; c < d; ++c) {
        for (const u64 e : entries[c]) {
            unsigned len = 0;
            while (len < 64 && (e >> len) != 0) ++len;
            widths[c] = std::max(widths[c], len);
        }
        out.push_back(static_cast<std::uint8_t>(widths[c]));
    }
    for (std::size_t c = 0; c < d; ++c) {
        // Each column's stream is padded to whole bytes on its own, so the next stream starts on a
        // byte boundary.
        std::vector<std::uint8_t> stream((m * widths[c] + 7) / 8, 0);
        for (std::size_t k = 0; k < m; ++k) {
            for (unsigned b = 0; b < widths[c]; ++b) {
                const std::size_t j = k * widths[c] + b;
                // Bit j of a stream is bit j % 8 of byte j / 8. Entries are thus packed least
                // significant bit first and may cross byte boundaries.
                if ((entries[c][k] >> b) & 1U)
                    stream[j / 8] = static_cast<std::uint8_t>(stream[j / 8] | (1U << (j % 8)));
            }
        }
        out.insert(out.end(), stream.begin(), stream.end());
    }
    return out;
}

// Passes only if f throws InternalFault with exactly this message. Returning normally is a
// failure, and any other exception type propagates out of the test.
template <typename F>
void expect_fault(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no fault, expected: " << message;
    } catch (const InternalFault& e) {
        EXPECT_EQ(e.what(), message);
    }
}

// --- exact bytes ---------------------------------------------------------------------------------------

struct GoldenCase {
    // name is used as the SCOPED_TRACE label, and bytes holds the exact expected encoding of rows.
    const char* name;
    u64 columns;
    Rows rows;
    Bytes bytes;
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes zeros(std::size_t n) {
    return Bytes(n, 0);
}

TEST(ColumnBlockCodec, EncodesKnownBlocksByteForByte) {
    const std::vector<GoldenCase> cases = {
        {"no rows: zero first row, first_delta 0, widths 1, no streams",
         2,
         {},
         concat({zeros(16), zeros(8), {0x01, 0x01}})},
        {"one row: the row as first row and nothing else",
         2,
         {{7, u64_max}},
         concat({{7, 0, 0, 0, 0, 0, 0, 0}, Bytes(8, 0xff), zeros(8), {0x01, 0x01}})},
        {"three rows of two columns",
         2,
         {{1000, 5}, {1010, 7}, {1030, 6}},
         {0xe8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x03, 0x80, 0x02, 0x0c}},
        {"a counter wrapping from the maximum to 0 steps by +1",
         2,
         {{0, u64_max}, {0, 0}},
         concat({zeros(8), Bytes(8, 0xff), zeros(8), {0x01, 0x02}, {0x00}, {0x02}})},
        {"constant timestamp step: stream 0 all zero at width 1, m bits",
         1,
         {{0}, {10}, {20}, {30}, {40}, {50}, {60}, {70}, {80}, {90}},
         concat({zeros(8), {0x0a}, zeros(7), {0x01}, {0x00, 0x00}})},
        {"difference 2^62 has zigzag 2^63 and width 64",
         2,
         {{0, 0}, {0, u64{1} << 62}},
         concat({zeros(16), zeros(8), {0x01, 0x40}, {0x00}, zeros(7), {0x80}})},
        {"difference -2^63 has zigzag 2^64 - 1",
         2,
         {{0, 0}, {0, i64_min_bits}},
         concat({zeros(16), zeros(8), {0x01, 0x40}, {0x00}, Bytes(8, 0xff)})},
        {"timestamps before 1970 and a negative first_delta",
         1,
         {{static_cast<u64>(std::int64_t{-5})}, {static_cast<u64>(std::int64_t{-8})}},
         concat({{0xfb}, Bytes(7, 0xff), {0xfd}, Bytes(7, 0xff), {0x01}, {0x00}})},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const ColumnarBlock block = encode(tc.columns, tc.rows);
        EXPECT_EQ(block.bytes, tc.bytes);
        // The golden bytes are also checked against reference_encode, so both the reference
        // encoder and the codec are pinned to the same known blocks.
        EXPECT_EQ(block.bytes, reference_encode(tc.columns, tc.rows));
        EXPECT_EQ(block.columns, tc.columns);
        EXPECT_EQ(block.records, tc.rows.size());
        // Every column decodes back to its input, including blocks of zero and one rows.
        for (u64 c = 0; c < tc.columns; ++c) EXPECT_EQ(decode_column(block, c), column_of(tc.rows, c));
    }
}

TEST(ColumnBlockCodec, LocatesEachColumnStream) {
    const ColumnarBlock block = encode(2, {{1000, 5}, {1010, 7}, {1030, 6}});
    const ColumnStream s0 = column_stream(block, 0);
    const ColumnStream s1 = column_stream(block, 1);
    // Offset 26 is 8 * 2 first-row bytes, plus 8 for first_delta, plus 2 width bytes. Stream 0
    // spans 10 bits, so 2 bytes, which puts stream 1 at 28 with 6 bits in 1 byte.
    EXPECT_EQ(s0.bytes.data() - block.bytes.data(), 26);
    EXPECT_EQ(s0.bytes.size(), 2U);
    EXPECT_EQ(s0.width, 5U);
    EXPECT_EQ(s1.bytes.data() - block.bytes.data(), 28);
    EXPECT_EQ(s1.bytes.size(), 1U);
    EXPECT_EQ(s1.width, 3U);
}

// --- round trips ---------------------------------------------------------------------------------------

// Values that stress the wrapping arithmetic and every width: extremes, steps across them, small
// counter increments, jittered timestamps and raw random words.
u64 draw_value(std::mt19937_64& rng, u64 previous, std::size_t column) {
    static constexpr u64 extremes[] = {
        0, 1, u64_max, u64_max - 1, i64_min_bits, i64_max_bits, i64_min_bits + 1};
    // The cases pick one of eight ways to draw a value. The default branch covers the remaining
    // three residues, so it is chosen about 3/8 of the time.
    switch (rng() % 8) {
        case 0:
            return extremes[rng() % std::size(extremes)];
        case 1:
            return rng();
        case 2:
            return rng() >> (rng() % 64);  // every bit length
        case 3:
            // Near 0 this wraps to values close to 2^64, which gives large negative differences.
            return previous - (rng() % 1000);  // small drop, may wrap below 0
        case 4:
            // This can wrap past 2^64 - 1. Adding 2^63 gives the widest difference, of width 64.
            return previous + (u64{1} << (rng() % 64));  // a step of each power of two
        default:
            // Probe-like: timestamps one second apart with jitter, counters rising slowly.
            return column == 0 ? previous + 1'000'000'000 + (rng() % 2'000'000) - 1'000'000
                               : previous + rng() % 50;
    }
}

Rows random_rows(std::mt19937_64& rng, std::size_t d, std::size_t n) {
    Rows rows;
    // Each column is its own walk starting from 0. The whole current row is copied into rows after
    // every column has drawn.
    std::vector<u64> previous(d, 0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < d; ++c) previous[c] = draw_value(rng, previous[c], c);
        rows.push_back(previous);
    }
    return rows;
}

// ASSERT_EQ inside this helper returns only from the helper at the first mismatch. The caller
// keeps running.
void expect_block_reads(const ColumnarBlock& block, const Rows& rows) {
    for (u64 c = 0; c < block.columns; ++c) {
        const std::vector<u64> expected = column_of(rows, c);
        ASSERT_EQ(decode_column(block, c), expected) << "column " << c;
        for (u64 p = 0; p < rows.size(); ++p)
            ASSERT_EQ(column_value_at(block, c, p), expected[p]) << c << "@" << p;
    }
}

void expect_open_reads(const BlockEncoder& encoder, const Rows& rows) {
    // finish() is called on a const encoder, so it builds a block without changing the open one.
    // The open reads are then compared both with the rows and with that block.
    const ColumnarBlock finished = encoder.finish();
    for (u64 c = 0; c < encoder.columns(); ++c) {
        const std::vector<u64> expected = column_of(rows, c);
        ASSERT_EQ(decode_column(encoder, c), expected) << "column " << c;
        ASSERT_EQ(decode_column(encoder, c), decode_column(finished, c));
        for (u64 p = 0; p < rows.size(); ++p)
            ASSERT_EQ(column_value_at(encoder, c, p), expected[p]) << c << "@" << p;
    }
}

// Walks every column backward from the last row in uneven strides (one row, then ever longer runs, as
// a reader extending towards older rows does) and checks each stride against the rows.
template <typename Block>
void expect_backward_reads(const Block& block, const Rows& rows) {
    if (rows.empty()) return;
    const u64 n = rows.size();
    // A backward walk starts from the last row's values and the last timestamp step. That step is
    // needed to undo column 0's step-of-step entries from the end.
    const u64 last_delta = n < 2 ? 0 : rows[n - 1][0] - rows[n - 2][0];
    for (u64 c = 0; c < rows[0].size(); ++c) {
        const std::vector<u64> expected = column_of(rows, c);
        // Slots are prefilled with 0xDEAD so that a row the walk fails to write shows up as a
        // mismatch.
        std::vector<u64> out(n, 0xDEAD);
        BackwardWalk walk = BackwardWalk::at_end(rows.back(), last_delta, n, c);
        ASSERT_EQ(walk.value, expected[n - 1]);
        out[n - 1] = walk.value;
        u64 stride = 1;
        // Strides grow as 1, 3, 7, 15 and so on, clamped at row 0. For n = 10 the walk goes from
        // row 9 to 8, then to 5, then to 0. Each call must fill out[to, from) and leave walk at
        // row `to` with that row's value.
        while (walk.row > 0) {
            const u64 to = walk.row > stride ? walk.row - stride : 0;
            const u64 from = walk.row;
            decode_column_backward(block, c, walk, to, out.data());
            ASSERT_EQ(walk.row, to);
            ASSERT_EQ(walk.value, expected[to]);
            for (u64 r = to; r < from; ++r) ASSERT_EQ(out[r], expected[r]) << "column " << c << " row " << r;
            stride = stride * 2 + 1;
        }
    }
}

TEST(ColumnBlockCodec, RoundTripsRandomAndExtremeRows) {
    // The fixed seed makes every round reproducible from the traced round number.
    std::mt19937_64 rng(20261213);
    for (int round = 0; round < 200; ++round) {
        const std::size_t d = 1 + rng() % 6;
        // Rounds 0 to 9 use exactly 0 to 9 rows, so empty, single-row and two-row blocks are
        // always covered. Later rounds use up to 299 rows, more than the 256 reserved.
        const std::size_t n = round < 10 ? static_cast<std::size_t>(round) : rng() % 300;
        const Rows rows = random_rows(rng, d, n);
        SCOPED_TRACE(::testing::Message() << "round " << round << ", d " << d << ", n " << n);
        BlockEncoder encoder(d, 256);
        for (const auto& row : rows) encoder.push(row);
        const ColumnarBlock block = encoder.finish();
        ASSERT_EQ(block.bytes, reference_encode(d, rows));
        expect_block_reads(block, rows);
        expect_open_reads(encoder, rows);
        expect_backward_reads(block, rows);
        expect_backward_reads(encoder, rows);
        if (n >= 2) {
            // last_delta() is the wrapping difference of the last two timestamps, the same value
            // expect_backward_reads uses to start its walk.
            ASSERT_EQ(encoder.last_delta(), rows[n - 1][0] - rows[n - 2][0]);
        }
    }
}

TEST(ColumnBlockCodec, ReadsEntriesThatStraddleWords) {
    // Column 1 alternates +2^(w-2) and -2^(w-2) so every entry needs width w; widths 57 to 63 put
    // entries across byte and word boundaries (up to 9 bytes touched), and the last entry of each stream
    // ends in its stream's final byte.
    for (unsigned w = 57; w <= 64; ++w) {
        SCOPED_TRACE(::testing::Message() << "width " << w);
        // Column 1 alternates 0 and 2^(w-2). Its entries are zigzag(+2^(w-2)) = 2^(w-1) and
        // zigzag(-2^(w-2)) = 2^(w-1) - 1, so the width is exactly w. For w = 64 the step is 2^62
        // and the top entry is 2^63.
        const u64 step = u64{1} << (w - 2);
        Rows rows;
        // Column 0 steps by a constant 7, and column 2 falls by 1 from 2^64 - 1. Their widths stay
        // at 1 and 1, so the wide column sits between two narrow streams.
        for (u64 i = 0; i < 37; ++i) rows.push_back({i * 7, i % 2 == 0 ? 0 : step, u64_max - i});
        const ColumnarBlock block = encode(3, rows);
        EXPECT_EQ(column_stream(block, 1).width, w);
        EXPECT_EQ(block.bytes, reference_encode(3, rows));
        expect_block_reads(block, rows);
        expect_backward_reads(block, rows);
    }
}

TEST(ColumnBlockCodec, OpenBlockExposesItsUnpackedState) {
    BlockEncoder encoder(2);
    EXPECT_TRUE(encoder.empty());
    EXPECT_TRUE(decode_column(encoder, 1).empty());
    for (const auto& row : Rows{{1000, 5}, {1010, 7}, {1030, 6}}) encoder.push(row);
    EXPECT_EQ(encoder.rows(), 3U);
    // These match the trace of the three-row golden block. first_delta is 10, and stream(c) holds
    // the unpacked zigzag entries, {0, 20} and {4, 1}, before any bit packing.
    EXPECT_EQ(encoder.first_delta(), 10);
    EXPECT_EQ(std::vector<u64>(encoder.first_row().begin(), encoder.first_row().end()),
              (std::vector<u64>{1000, 5}));
    EXPECT_EQ(std::vector<u64>(encoder.last_row().begin(), encoder.last_row().end()),
              (std::vector<u64>{1030, 6}));
    EXPECT_EQ(std::vector<u64>(encoder.stream(0).begin(), encoder.stream(0).end()),
              (std::vector<u64>{0, 20}));
    EXPECT_EQ(std::vector<u64>(encoder.stream(1).begin(), encoder.stream(1).end()), (std::vector<u64>{4, 1}));
}

TEST(ColumnBlockCodec, EncoderKeepsWorkingAfterFinishAndReset) {
    std::mt19937_64 rng(7);
    const Rows first = random_rows(rng, 4, 50);
    const Rows second = random_rows(rng, 4, 30);
    BlockEncoder encoder(4, 64);
    // row_scratch() returns a reference to the encoder's own row buffer, and push accepts it as
    // the row. The buffer keeps its values after the push.
    auto& scratch = encoder.row_scratch();
    for (const auto& row : first) {
        scratch.assign(row.begin(), row.end());
        encoder.push(scratch);
    }
    const ColumnarBlock before = encoder.finish();
    EXPECT_EQ(encoder.finish().bytes, before.bytes);  // finishing leaves the open block as it was
    // A push after finish() extends the same open block, so it now holds 50 + 1 rows.
    encoder.push(second[0]);
    EXPECT_EQ(encoder.rows(), 51U);
    // reset() empties the block but keeps the column count, so the encoder encodes the next rows
    // as if newly built.
    encoder.reset();
    EXPECT_EQ(encoder.finish().bytes, encode(4, {}).bytes);
    for (const auto& row : second) encoder.push(row);
    EXPECT_EQ(encoder.finish().bytes, encode(4, second).bytes);
    EXPECT_EQ(before.bytes, encode(4, first).bytes);
}

TEST(ColumnBlockCodec, ReservesStreamsOnceForTheBlockSize) {
    std::mt19937_64 rng(11);
    const Rows rows = random_rows(rng, 3, 64);
    BlockEncoder encoder(3, 64);
    encoder.push(rows[0]);
    encoder.push(rows[1]);
    std::vector<const u64*> storage;
    // The stream addresses are taken after two pushes, when each stream has entries. Equal
    // addresses after 64 more pushes and a reset show that the streams were reserved once for the
    // block size of 64 and never reallocated.
    for (u64 c = 0; c < 3; ++c) storage.push_back(encoder.stream(c).data());
    for (std::size_t i = 2; i < rows.size(); ++i) encoder.push(rows[i]);
    encoder.reset();
    for (std::size_t i = 0; i < rows.size(); ++i) encoder.push(rows[i]);
    for (u64 c = 0; c < 3; ++c) EXPECT_EQ(encoder.stream(c).data(), storage[c]) << "column " << c << " moved";
}

// --- faults --------------------------------------------------------------------------------------------

TEST(ColumnBlockCodec, RefusesMisuseOfTheEncoder) {
    // The constructor itself faults on zero columns.
    expect_fault([] { BlockEncoder encoder(0); }, "a columnar record needs at least one column");
    BlockEncoder encoder(2);
    // A row must have exactly as many values as the block has columns. Both a longer and a shorter
    // row fault, and neither is added.
    expect_fault(
        [&] {
            encoder.push(std::vector<u64>{1, 2, 3});
        },
        "a row of 3 values does not fit a block of 2 columns");
    expect_fault([&] { encoder.push(std::vector<u64>{1}); },
                 "a row of 1 values does not fit a block of 2 columns");
    encoder.push(std::vector<u64>{1, 2});
    expect_fault([&] { static_cast<void>(decode_column(encoder, 2)); }, "column 2 out of range");
    expect_fault([&] { static_cast<void>(column_value_at(encoder, 7, 0)); }, "column 7 out of range");
    expect_fault([&] { static_cast<void>(encoder.stream(2)); }, "column 2 out of range");
    // After one push the only valid row is 0.
    expect_fault([&] { static_cast<void>(column_value_at(encoder, 0, 1)); },
                 "row 1 out of range for a block of 1 records");
}

TEST(ColumnBlockCodec, RefusesReadsOutsideABlock) {
    const ColumnarBlock block = encode(2, {{1000, 5}, {1010, 7}, {1030, 6}});
    expect_fault([&] { static_cast<void>(decode_column(block, 2)); }, "column 2 out of range");
    // The largest u64 column index faults with the number printed in full rather than wrapping.
    expect_fault([&] { static_cast<void>(column_stream(block, 18446744073709551615U)); },
                 "column 18446744073709551615 out of range");
    expect_fault([&] { static_cast<void>(column_value_at(block, 3, 0)); }, "column 3 out of range");
    expect_fault([&] { static_cast<void>(column_value_at(block, 1, 3)); },
                 "row 3 out of range for a block of 3 records");
    expect_fault(
        [] {
            // ColumnarBlock is initialised as {bytes, columns, records}. A header for 2 columns
            // needs 2 * 8 + 8 + 2 = 26 bytes, so an empty byte vector cannot hold it.
            static_cast<void>(decode_column(ColumnarBlock{{}, 2, 0}, 0));
        },
        "corrupt block: 0 bytes cannot hold the header of 2 columns");
}

TEST(ColumnBlockCodec, RefusesCorruptBlocks) {
    const std::string short_stream = "corrupt block: stream shorter than the record count";
    const ColumnarBlock good = encode(2, {{1000, 5}, {1010, 7}, {1030, 6}});

    ColumnarBlock truncated = good;
    // Dropping the last byte removes column 1's only stream byte (0x0c).
    truncated.bytes.pop_back();
    expect_fault([&] { static_cast<void>(decode_column(truncated, 1)); }, short_stream);
    expect_fault([&] { static_cast<void>(column_value_at(truncated, 1, 2)); }, short_stream);

    ColumnarBlock too_many_records = good;
    // 3 entries of width 3 take 9 bits, which is 2 bytes, but the stream has 1.
    too_many_records.records = 4;  // column 1 would need 2 bytes for 3 entries of width 3
    expect_fault([&] { static_cast<void>(decode_column(too_many_records, 1)); }, short_stream);
    // A record count of 2^64 - 1 must give the same short-stream fault, so the bytes needed are
    // computed without wrapping to a small number.
    too_many_records.records = u64_max;
    expect_fault([&] { static_cast<void>(decode_column(too_many_records, 1)); }, short_stream);

    ColumnarBlock wide = good;
    // Byte 25 is column 1's width byte: the 24 header bytes, then column 0's width at 24.
    wide.bytes[25] = 65;
    expect_fault([&] { static_cast<void>(decode_column(wide, 1)); }, "corrupt block: column 1 has width 65");

    // Width 62 puts entry 5 at bit 310: it touches 9 bytes, the last of them the stream's final byte.
    // Cutting that byte must fault, not read past the block.
    Rows rows;
    // Column 1 alternates 0 and 2^60, so its entries are 2^61 and 2^61 - 1, giving width 62. Six
    // entries take 372 bits, which is 47 bytes. Entry 5 spans bits 310 to 371, which are bytes 38
    // to 46.
    for (u64 i = 0; i < 7; ++i) rows.push_back({0, i % 2 == 0 ? 0 : u64{1} << 60});
    ColumnarBlock straddling = encode(2, rows);
    ASSERT_EQ(column_stream(straddling, 1).width, 62U);
    straddling.bytes.pop_back();
    // Row 6 needs entry 5, whose last byte is the one that was dropped.
    expect_fault([&] { static_cast<void>(column_value_at(straddling, 1, 6)); }, short_stream);
}

TEST(ColumnBlockCodec, RefusesAWidthOfZero) {
    // Never written by the encoder. A zero-width stream needs no bytes for any number of entries, so
    // reading it would trust the record count alone: a corrupt count of 2^32 asked for 32 GiB.
    for (const u64 records : {u64{4}, u64{1} << 32, u64_max}) {
        SCOPED_TRACE(records);
        // One column with first row 100, first_delta 5 and width byte 0, followed by no stream
        // bytes at all. The header is 17 bytes.
        const ColumnarBlock block{concat({{100}, zeros(7), {5}, zeros(7), {0}}), 1, records};
        expect_fault([&] { static_cast<void>(decode_column(block, 0)); }, "corrupt block: column 0 has width 0");
        expect_fault([&] { static_cast<void>(column_value_at(block, 0, 3)); },
                     "corrupt block: column 0 has width 0");
    }
}

}  // namespace
}  // namespace corvantis::storage

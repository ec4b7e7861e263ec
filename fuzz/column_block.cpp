// Column blocks with corrupted bytes. The input is a block as the ring keeps it: one byte for the
// column count, four (little-endian) for the record count, then the block's bytes. Decoding either
// gives values or refuses the block with InternalFault; it never reads outside the bytes and never
// allocates more than the bytes can describe. Where a whole column decodes, reading single values
// agrees with it, and re-encoding the decoded rows gives a block that decodes to the same rows.
#include <vector>

#include "fuzz_check.hpp"
#include "storage/codec/codec.hpp"
#include "util/internal_fault.hpp"

namespace storage = corvantis::storage;
using corvantis::InternalFault;

namespace {

template <typename Read>
bool refuses(Read&& read) {
    try {
        read();
        return false;
    } catch (const InternalFault&) {
        return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvantis::fuzz::as_text(data, size);
    if (size < 5) return 0;
    storage::ColumnarBlock block;
    block.columns = static_cast<std::uint64_t>(data[0] % 40) + 1;
    block.records = std::uint64_t{data[1]} | std::uint64_t{data[2]} << 8 | std::uint64_t{data[3]} << 16 |
                    std::uint64_t{data[4]} << 24;
    block.bytes.assign(data + 5, data + size);

    std::vector<std::vector<std::uint64_t>> columns;
    for (std::uint64_t c = 0; c < block.columns; ++c) {
        std::vector<std::uint64_t> values;
        if (refuses([&] { storage::decode_column_into(block, c, values); })) {
            // A column that fails to decode fails at its last value too, and so does every later
            // column (finding a column's stream checks all the streams before it).
            if (block.records != 0) {
                CORVANTIS_FUZZ_CHECK(refuses([&] { (void)storage::column_value_at(block, c, block.records - 1); }),
                                     input);
            }
            if (c + 1 < block.columns) {
                CORVANTIS_FUZZ_CHECK(refuses([&] { (void)storage::column_stream(block, block.columns - 1); }), input);
            }
            break;
        }
        CORVANTIS_FUZZ_CHECK(values.size() == block.records, input);
        for (const std::uint64_t at : {std::uint64_t{0}, block.records / 2, block.records - 1}) {
            if (at >= block.records) continue;
            std::uint64_t value = 0;
            CORVANTIS_FUZZ_CHECK(!refuses([&] { value = storage::column_value_at(block, c, at); }), input);
            CORVANTIS_FUZZ_CHECK(value == values[at], input);
        }
        columns.push_back(std::move(values));
    }
    // Reading past the block is refused.
    CORVANTIS_FUZZ_CHECK(refuses([&] { (void)storage::column_stream(block, block.columns); }), input);
    if (columns.size() != block.columns || block.records == 0) return 0;

    storage::BlockEncoder encoder(block.columns, block.records);
    std::vector<std::uint64_t> row(block.columns);
    for (std::uint64_t r = 0; r < block.records; ++r) {
        for (std::uint64_t c = 0; c < block.columns; ++c) row[c] = columns[c][r];
        encoder.push(row);
    }
    const storage::ColumnarBlock again = encoder.finish();
    for (std::uint64_t c = 0; c < block.columns; ++c) {
        CORVANTIS_FUZZ_CHECK(storage::decode_column(again, c) == columns[c], input);
        CORVANTIS_FUZZ_CHECK(storage::decode_column(encoder, c) == columns[c], input);
        CORVANTIS_FUZZ_CHECK(storage::column_value_at(encoder, c, block.records - 1) == columns[c].back(), input);
    }
    return 0;
}

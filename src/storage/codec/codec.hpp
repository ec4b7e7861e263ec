// The column block codec: turns a run of fixed-width rows of unsigned 64-bit values into one compact
// byte string (a block) and reads single columns, or single values, back out of it.
//
// The codec knows nothing of records. The ring maps each record to a row, fills one open block at a
// time with a BlockEncoder, finishes it once it is full and from then on keeps only the ColumnarBlock.
// Column 0 holds timestamps that advance by about one reporting interval per row, so it is stored as
// delta-of-delta; every other column holds counters or gauges that change little between rows and is
// stored as differences from the previous row. Each column's stream is bit-packed at the smallest width
// that holds its largest entry in the block.
//
// Block byte format (d = columns, n = records, m = n - 1 or 0 when n = 0, w_c = width of column c;
// every multi-byte integer is little-endian):
//
//   offset              size                      field
//   ------------------  ------------------------  ---------------------------------------------------
//   0                   8 * d                     first row: column c as uint64 at offset 8 * c
//   8 * d               8                         first_delta: t(1) - t(0) as int64 (0 when n < 2)
//   8 * d + 8           d                         w_c, one byte per column, 1 to 64
//   9 * d + 8           sum ceil(m * w_c / 8)     packed streams, column 0 first, no alignment between
//
// Stream entry k of a column belongs to row k + 1:
//   column 0   entry 0 = 0 (the step is first_delta), entry k = zigzag((t(k+1) - t(k)) - (t(k) - t(k-1)))
//   column c   entry k = zigzag(v(k+1) - v(k))
// All differences wrap modulo 2^64. w_c is the largest bit length among the column's entries, at least 1.
//
// Packing of one column, entry k at bits k*w .. k*w+w-1, least significant bit first. Example: the
// rows (1000, 5), (1010, 7), (1030, 6) give column 0 the entries 0 and 20 at width 5 and column 1 the
// entries 4 (zigzag of +2) and 1 (zigzag of -1) at width 3:
//
//   column 0   bits 9..5 = 10100 (20)  bits 4..0 = 00000 (0)      bytes 1000 0000  0000 0010 = 80 02
//   column 1   bits 5..3 = 001 (1)     bits 2..0 = 100 (4)        byte  0000 1100            = 0c
//
// An entry of width w starting at bit p touches ((p mod 8) + w + 7) div 8 bytes: 1 to 9, so a 64-bit
// entry that does not start on a byte boundary straddles two 64-bit words.
//
// Reads cost a sequential walk of the column's stream from entry 0; the format has no per-row offsets.
// Every decoder checks the header and stream lengths before it reads and raises InternalFault when a
// block breaks them; blocks produced by finish() never do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvantis::storage {

// A finished block. The bytes carry neither the column count nor the row count; the ring keeps them.
struct ColumnarBlock {
    std::vector<std::uint8_t> bytes;
    std::uint64_t columns = 0;
    std::uint64_t records = 0;
};

// A finished block wherever its bytes are kept (a ColumnarBlock, or a slab of the ring's); what the
// readers below take. Valid as long as the bytes are.
struct ColumnarView {
    std::span<const std::uint8_t> bytes;
    std::uint64_t columns = 0;
    std::uint64_t records = 0;

    ColumnarView() = default;
    ColumnarView(std::span<const std::uint8_t> b, std::uint64_t c, std::uint64_t r) noexcept
        : bytes(b), columns(c), records(r) {}
    ColumnarView(const ColumnarBlock& block) noexcept  // NOLINT(google-explicit-constructor): a block is a view
        : bytes(block.bytes), columns(block.columns), records(block.records) {}

    // A block that owns a copy of these bytes.
    [[nodiscard]] ColumnarBlock copy() const {
        return ColumnarBlock{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), columns, records};
    }
};

// The packed stream of one column inside a block: its bytes (exactly ceil(m * width / 8) of them) and
// its width in bits.
struct ColumnStream {
    std::span<const std::uint8_t> bytes;
    unsigned width = 0;
};

// The open block being filled. Holds the first and the last row and the unpacked stream entries of
// every column; finish() packs them. Copyable, but reads of the open block need no copy: the column
// readers below decode straight from the unpacked entries and give exactly what decoding the finished
// block would give.
class BlockEncoder {
  public:
    // `columns` must be at least 1. `block_rows` is the number of rows the block will be filled to; the
    // streams reserve room for that many rows on the first push (capped, see below) so that pushing
    // allocates nothing more for a block of the expected size.
    explicit BlockEncoder(std::uint64_t columns, std::uint64_t block_rows = 0);

    // Appends one row of exactly columns() values.
    void push(std::span<const std::uint64_t> row);

    // Packs the rows pushed so far into a block. Leaves the encoder unchanged, so reading the open
    // block through a finished image of it is also possible.
    [[nodiscard]] ColumnarBlock finish() const;

    // Empties the encoder for the next block, keeping the stream buffers' storage.
    void reset() noexcept;

    // A reusable row buffer for callers that build each row before pushing it; push() accepts it.
    [[nodiscard]] std::vector<std::uint64_t>& row_scratch() noexcept { return row_scratch_; }

    [[nodiscard]] std::uint64_t columns() const noexcept { return columns_; }
    [[nodiscard]] std::uint64_t rows() const noexcept { return rows_; }
    [[nodiscard]] bool empty() const noexcept { return rows_ == 0; }
    // The first pushed row and the last pushed row; all zero before the first push.
    [[nodiscard]] std::span<const std::uint64_t> first_row() const noexcept { return first_row_; }
    [[nodiscard]] std::span<const std::uint64_t> last_row() const noexcept { return previous_row_; }
    // Column 0 of row 1 minus column 0 of row 0, as a signed value; 0 before the second push.
    [[nodiscard]] std::int64_t first_delta() const noexcept {
        return static_cast<std::int64_t>(first_delta_);
    }
    // Column 0 of the last row minus column 0 of the row before, wrapped; 0 before the second push.
    [[nodiscard]] std::uint64_t last_delta() const noexcept { return previous_delta_; }
    // The unpacked stream entries of one column: rows() - 1 of them (none before the second push).
    [[nodiscard]] std::span<const std::uint64_t> stream(std::uint64_t column) const;

  private:
    // Streams never reserve more than this many entries up front, whatever the block size; a larger
    // block grows its streams on demand.
    static constexpr std::size_t max_reserved_entries = 1U << 16;

    std::uint64_t columns_;
    std::uint64_t reserve_entries_;
    std::uint64_t rows_ = 0;
    std::vector<std::uint64_t> first_row_;
    std::vector<std::uint64_t> previous_row_;
    std::uint64_t first_delta_ = 0;     // wrapped difference, read as int64
    std::uint64_t previous_delta_ = 0;  // wrapped difference, read as int64
    std::vector<std::vector<std::uint64_t>> streams_;
    std::vector<std::uint64_t> row_scratch_;
};

// The byte range and width of one column's packed stream inside `block`.
[[nodiscard]] ColumnStream column_stream(ColumnarView block, std::uint64_t column);

// All `records` values of one column, in row order.
[[nodiscard]] std::vector<std::uint64_t> decode_column(ColumnarView block, std::uint64_t column);
// The same, appended to `out` (for callers that reuse one buffer).
void decode_column_into(ColumnarView block, std::uint64_t column, std::vector<std::uint64_t>& out);

// The value of one column in row `position` (0-based, below `records`).
[[nodiscard]] std::uint64_t column_value_at(ColumnarView block, std::uint64_t column,
                                            std::uint64_t position);

// The same three reads over the open block: the results equal those over encoder.finish(), computed as
// running sums over the unpacked entries without packing anything.
[[nodiscard]] std::vector<std::uint64_t> decode_column(const BlockEncoder& encoder, std::uint64_t column);
void decode_column_into(const BlockEncoder& encoder, std::uint64_t column, std::vector<std::uint64_t>& out);
[[nodiscard]] std::uint64_t column_value_at(const BlockEncoder& encoder, std::uint64_t column,
                                            std::uint64_t position);

// A column walked backward from a block's last row, which the reader knows from elsewhere (the open
// block keeps it, the ring keeps it for its newest sealed block): the newest rows of a block cost their
// own entries only, where a forward walk must start at row 0. The walk's position is `row` (values of
// rows >= row are known), `value` the column's value there and, for column 0, `step` its timestamp
// minus the one of the row before. Every step inverts the forward one exactly (wrapping arithmetic),
// so the values equal those of a forward decode.
struct BackwardWalk {
    std::uint64_t row = 0;
    std::uint64_t value = 0;
    std::uint64_t step = 0;  // column 0 only

    // At the last of `rows` rows (rows >= 1), whose row is `last_row` and whose last step is `last_delta`.
    static BackwardWalk at_end(std::span<const std::uint64_t> last_row, std::uint64_t last_delta,
                               std::uint64_t rows, std::uint64_t column) {
        return BackwardWalk{rows - 1, last_row[column], last_delta};
    }
};

// Asks the processor to start loading the stream bytes that backward walks of `columns` from the
// block's last row down to `to_row` will read. A walk reads one column after another, so in a block
// that is not in the cache each column's misses would otherwise wait for the column before; touched
// up front, they overlap. Only a hint: a block whose header does not hold up is left alone.
void prefetch_tails(ColumnarView block, std::span<const std::size_t> columns, std::uint64_t to_row) noexcept;
void prefetch_tails(const BlockEncoder& encoder, std::span<const std::size_t> columns,
                    std::uint64_t to_row) noexcept;

// Writes the values of rows [to_row, walk.row) of one column to out[to_row] .. out[walk.row - 1] and
// moves the walk to to_row (to_row <= walk.row). `walk` must have started at_end of this very block.
void decode_column_backward(ColumnarView block, std::uint64_t column, BackwardWalk& walk,
                            std::uint64_t to_row, std::uint64_t* out);
void decode_column_backward(const BlockEncoder& encoder, std::uint64_t column, BackwardWalk& walk,
                            std::uint64_t to_row, std::uint64_t* out);

}  // namespace corvantis::storage

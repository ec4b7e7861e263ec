// The column block codec: the open-block encoder, the packer and the column readers over finished
// blocks and over the open block.
#include "storage/codec/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "storage/codec/codec_bits.hpp"
#include "util/internal_fault.hpp"

namespace corvantis::storage {

namespace {

using u64 = std::uint64_t;
constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();
constexpr unsigned max_width = 64;
constexpr std::size_t stagger_entries = 8;  // one 64-byte cache line of u64

[[noreturn]] void fail(std::string message) {
    throw InternalFault(std::move(message));
}

[[noreturn]] void fail_column_range(u64 column) {
    fail(fmt::format("column {} out of range", column));
}

[[noreturn]] void fail_short_stream() {
    fail("corrupt block: stream shorter than the record count");
}

[[noreturn]] void fail_position_range(u64 position, u64 records) {
    fail(fmt::format("row {} out of range for a block of {} records", position, records));
}

// Stream entries per column: one per row after the first.
constexpr u64 entry_count(u64 rows) noexcept {
    return rows == 0 ? 0 : rows - 1;
}

// Header bytes of a block of d columns: first row, first_delta, widths.
std::size_t header_size(u64 columns) {
    if (columns > (size_max - 8) / 9)
        fail(fmt::format("corrupt block: {} columns cannot fit a header", columns));
    return 9 * columns + 8;
}

// ceil(m * w / 8), or size_max when that does not fit (such a stream never fits a byte string either).
std::size_t checked_packed_size(u64 entries, unsigned width) noexcept {
    // An overflow test rather than a division: every column read walks the widths before its own.
    std::size_t packed_bits = 0;
    if (__builtin_mul_overflow(entries, std::size_t{width}, &packed_bits) || packed_bits > size_max - 7) {
        return size_max;
    }
    return (packed_bits + 7) / 8;
}

unsigned stream_width(std::uint64_t or_of_entries) noexcept {
    return std::max(1U, bits::bit_length(or_of_entries));
}

// Reads the entries of a packed column in order, from entry 0. The constructor checks once that the
// bytes of the first `count` entries lie inside the column's stream, so a read is one unaligned word
// load (plus a ninth byte for a wide entry that starts mid-byte). Entries in the stream's last 8 bytes
// are loaded from a zero-padded copy of those bytes, so no read touches a byte past the stream.
class StreamReader {
  public:
    StreamReader(ColumnStream stream, u64 count)
        : data_(stream.bytes.data()),
          size_(stream.bytes.size()),
          tail_base_(size_ >= 8 ? size_ - 8 : 0),
          width_(stream.width),
          mask_(bits::low_mask<u64>(stream.width)) {
        if (checked_packed_size(count, width_) > size_) fail_short_stream();
        std::copy(data_ + tail_base_, data_ + size_, tail_.begin());
    }

    [[nodiscard]] u64 next() noexcept {
        const std::size_t byte = bit_ / 8;
        const unsigned shift = static_cast<unsigned>(bit_ % 8);
        bit_ += width_;
        if (size_ - byte < 8)
            return (bits::load_le<u64>(tail_.data() + (byte - tail_base_)) >> shift) & mask_;
        const std::uint8_t* p = data_ + byte;
        u64 value = bits::load_le<u64>(p) >> shift;
        // An entry wider than 64 - shift bits takes its top bits from a ninth byte, which the
        // constructor's check guarantees is inside the stream.
        if (shift + width_ > 64) value |= u64{p[8]} << (64 - shift);
        return value & mask_;
    }

    // Entry k, for any k below the count checked by the constructor.
    [[nodiscard]] u64 at(u64 k) noexcept {
        bit_ = static_cast<std::size_t>(k) * width_;
        return next();
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t tail_base_;  // first stream byte held in tail_
    unsigned width_;
    u64 mask_;
    std::size_t bit_ = 0;
    std::array<std::uint8_t, 16> tail_{};  // the stream's last (up to) 8 bytes, then zeros
};

// The checked pieces of a block that both decoders need.
struct ColumnHead {
    u64 first_value = 0;
    u64 first_delta = 0;  // wrapped; used for column 0 only
    ColumnStream stream;
};

ColumnHead read_column_head(ColumnarView block, u64 column) {
    ColumnHead head;
    head.stream = column_stream(block, column);  // checks the column, the header and the stream bounds
    const std::uint8_t* bytes = block.bytes.data();
    head.first_value = bits::load_le<u64>(bytes + 8 * column);
    head.first_delta = bits::load_le<u64>(bytes + 8 * block.columns);
    return head;
}

void check_column(const BlockEncoder& encoder, u64 column) {
    if (column >= encoder.columns()) fail_column_range(column);
}

// Rebuilds rows 1 to `steps` of a column from its stream entries, handing each value to `sink`, and
// returns the last one (the first value when `steps` is 0). Column 0 is delta-of-delta: its entry 0
// carries nothing (first_delta holds that step) but is consumed all the same, so its bytes must exist.
template <typename NextEntry, typename Sink>
u64 walk_rows(NextEntry&& next_entry, bool delta_of_delta, u64 first_value, u64 first_delta, u64 steps,
              Sink&& sink) {
    u64 v = first_value;
    if (!delta_of_delta) {
        for (u64 k = 0; k < steps; ++k) {
            v = bits::wrapping_add(v, bits::zigzag_decode(next_entry()));
            sink(v);
        }
        return v;
    }
    u64 delta = first_delta;
    for (u64 k = 0; k < steps; ++k) {
        const u64 entry = next_entry();
        if (k != 0) delta = bits::wrapping_add(delta, bits::zigzag_decode(entry));
        v = bits::wrapping_add(v, delta);
        sink(v);
    }
    return v;
}

// Steps a backward walk down to `to_row`, taking entry k (which belongs to row k + 1) from `entry`.
template <typename EntryAt>
void walk_back(EntryAt&& entry, bool delta_of_delta, BackwardWalk& walk, u64 to_row, u64* out) {
    u64 v = walk.value;
    u64 step = walk.step;
    for (u64 j = walk.row; j > to_row; --j) {
        // Row j - 1 from row j: the entry of row j undoes the forward step that produced it.
        if (delta_of_delta) {
            v = bits::wrapping_sub(v, step);
            if (j >= 2) step = bits::wrapping_sub(step, bits::zigzag_decode(entry(j - 1)));
        } else {
            v = bits::wrapping_sub(v, bits::zigzag_decode(entry(j - 1)));
        }
        out[j - 1] = v;
    }
    walk.row = std::min(walk.row, to_row);
    walk.value = v;
    walk.step = step;
}

// Grows `out` by `count` values and returns the first new slot.
u64* append_slots(std::vector<u64>& out, u64 count) {
    const std::size_t old = out.size();
    out.resize(old + count);
    return out.data() + old;
}

}  // namespace

// --- encoder -------------------------------------------------------------------------------------------

BlockEncoder::BlockEncoder(u64 columns, u64 block_rows)
    : columns_(columns), reserve_entries_(std::min<u64>(entry_count(block_rows), max_reserved_entries)) {
    if (columns == 0) fail("a columnar record needs at least one column");
    first_row_.assign(columns, 0);
    previous_row_.assign(columns, 0);
    streams_.resize(columns);
}

void BlockEncoder::push(std::span<const u64> row) {
    if (row.size() != columns_) {
        fail(fmt::format("a row of {} values does not fit a block of {} columns", row.size(), columns_));
    }
    if (rows_ == 0) {
        for (std::size_t c = 0; c < columns_; ++c) first_row_[c] = previous_row_[c] = row[c];
        // Streams of 2^k entries sit a multiple of 4 KiB apart, so pushing one row would hit the same
        // cache set once per column; a cache line of slack staggers them.
        for (auto& s : streams_) s.reserve(reserve_entries_ == 0 ? 0 : reserve_entries_ + stagger_entries);
        rows_ = 1;
        return;
    }
    // Each value is read before previous_row_ is overwritten, so a row that aliases last_row() is fine.
    const u64 diff = bits::wrapping_sub(row[0], previous_row_[0]);
    if (rows_ == 1) {
        first_delta_ = diff;
        streams_[0].push_back(0);
    } else {
        streams_[0].push_back(bits::zigzag_encode(bits::wrapping_sub(diff, previous_delta_)));
    }
    previous_delta_ = diff;
    previous_row_[0] = row[0];
    for (std::size_t c = 1; c < columns_; ++c) {
        const u64 v = row[c];
        streams_[c].push_back(bits::zigzag_encode(bits::wrapping_sub(v, previous_row_[c])));
        previous_row_[c] = v;
    }
    ++rows_;
}

ColumnarBlock BlockEncoder::finish() const {
    const u64 m = entry_count(rows_);
    const std::size_t header = header_size(columns_);

    // The width only depends on the highest bit set anywhere in the column, so OR the entries.
    std::vector<unsigned> widths(columns_);
    std::size_t total = header;
    for (std::size_t c = 0; c < columns_; ++c) {
        u64 any = 0;
        for (const u64 e : streams_[c]) any |= e;
        widths[c] = stream_width(any);
        total += bits::packed_size(m, widths[c]);
    }

    ColumnarBlock block{std::vector<std::uint8_t>(total), columns_, rows_};
    std::uint8_t* out = block.bytes.data();
    for (std::size_t c = 0; c < columns_; ++c) bits::store_le<u64>(out + 8 * c, first_row_[c]);
    bits::store_le<u64>(out + 8 * columns_, first_delta_);
    for (std::size_t c = 0; c < columns_; ++c)
        out[8 * columns_ + 8 + c] = static_cast<std::uint8_t>(widths[c]);
    out += header;
    for (std::size_t c = 0; c < columns_; ++c) {
        bits::pack_entries<u64>(streams_[c], widths[c], out);
        out += bits::packed_size(m, widths[c]);
    }
    return block;
}

void BlockEncoder::reset() noexcept {
    rows_ = 0;
    std::ranges::fill(first_row_, 0);
    std::ranges::fill(previous_row_, 0);
    first_delta_ = 0;
    previous_delta_ = 0;
    for (auto& s : streams_) s.clear();
}

std::span<const u64> BlockEncoder::stream(u64 column) const {
    check_column(*this, column);
    return streams_[column];
}

// --- finished blocks -----------------------------------------------------------------------------------

ColumnStream column_stream(ColumnarView block, u64 column) {
    const u64 d = block.columns;
    if (column >= d) fail_column_range(column);
    const std::size_t header = header_size(d);
    const std::size_t size = block.bytes.size();
    if (size < header) {
        fail(fmt::format("corrupt block: {} bytes cannot hold the header of {} columns", size, d));
    }
    const std::uint8_t* widths = block.bytes.data() + 8 * d + 8;
    const u64 m = entry_count(block.records);
    std::size_t offset = header;
    for (u64 c = 0;; ++c) {
        // A width of 0 is never written (an empty stream still gets 1): accepting it would let a
        // record count that no bytes back up decode into that many values.
        const unsigned width = widths[c];
        if (width == 0 || width > max_width) fail(fmt::format("corrupt block: column {} has width {}", c, width));
        const std::size_t length = checked_packed_size(m, width);
        if (length > size - offset) fail_short_stream();
        if (c == column) return ColumnStream{block.bytes.subspan(offset, length), width};
        offset += length;
    }
}

void decode_column_into(ColumnarView block, u64 column, std::vector<u64>& out) {
    const ColumnHead head = read_column_head(block, column);
    if (block.records == 0) return;
    const u64 m = entry_count(block.records);
    StreamReader reader(head.stream, m);
    std::uint64_t* dst = append_slots(out, block.records);
    *dst = head.first_value;
    walk_rows([&] { return reader.next(); }, column == 0, head.first_value, head.first_delta, m,
              [&](u64 v) { *++dst = v; });
}

std::vector<u64> decode_column(ColumnarView block, u64 column) {
    std::vector<u64> out;
    decode_column_into(block, column, out);
    return out;
}

u64 column_value_at(ColumnarView block, u64 column, u64 position) {
    const ColumnHead head = read_column_head(block, column);
    if (position >= block.records) fail_position_range(position, block.records);
    // Entries 0 to position - 1 lead to the row.
    StreamReader reader(head.stream, position);
    return walk_rows([&] { return reader.next(); }, column == 0, head.first_value, head.first_delta, position,
                     [](u64) {});
}

void decode_column_backward(ColumnarView block, u64 column, BackwardWalk& walk, u64 to_row, u64* out) {
    if (walk.row >= block.records) fail_position_range(walk.row, block.records);
    if (to_row >= walk.row) return;
    const ColumnHead head = read_column_head(block, column);
    StreamReader reader(head.stream, walk.row);
    walk_back([&](u64 k) { return reader.at(k); }, column == 0, walk, to_row, out);
}

namespace {
// Touches every cache line of [first, last].
void prefetch_range(const void* first, const void* last) noexcept {
    constexpr std::uintptr_t line = 64;
    const auto from = reinterpret_cast<std::uintptr_t>(first) & ~(line - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(last);
    for (std::uintptr_t at = from; at <= to; at += line) __builtin_prefetch(reinterpret_cast<const void*>(at));
}
}  // namespace

void prefetch_tails(ColumnarView block, std::span<const std::size_t> columns, u64 to_row) noexcept {
    const u64 d = block.columns;
    const u64 m = entry_count(block.records);
    if (m == 0 || to_row >= m || d == 0 || d > (size_max - 8) / 9) return;
    const std::size_t size = block.bytes.size();
    const std::size_t header = 9 * d + 8;
    if (size < header) return;
    const std::uint8_t* bytes = block.bytes.data();
    const std::uint8_t* widths = bytes + 8 * d + 8;
    // The columns asked for as bits (columns past 63 are not prefetched), and the streams' offsets
    // walked once up to the last of them.
    u64 wanted = 0;
    for (const std::size_t c : columns) {
        if (c < 64) wanted |= u64{1} << c;
    }
    std::size_t offset = header;
    for (u64 c = 0; c < d && (wanted >> c) != 0; ++c) {
        const unsigned width = widths[c];
        if (width == 0 || width > max_width) return;
        const std::size_t length = checked_packed_size(m, width);
        if (length > size - offset) return;
        if (((wanted >> c) & 1U) != 0 && length > 0) {
            // Entries to_row .. m - 1 are the ones a walk down to to_row reads.
            const std::size_t first = offset + static_cast<std::size_t>(to_row) * width / 8;
            prefetch_range(bytes + first, bytes + offset + length - 1);
        }
        offset += length;
    }
}

// --- the open block ------------------------------------------------------------------------------------

void prefetch_tails(const BlockEncoder& encoder, std::span<const std::size_t> columns, u64 to_row) noexcept {
    const u64 m = entry_count(encoder.rows());
    if (to_row >= m) return;
    for (const std::size_t c : columns) {
        if (c >= encoder.columns()) continue;
        const std::span<const u64> entries = encoder.stream(c);
        if (entries.size() < m) continue;
        prefetch_range(entries.data() + to_row, entries.data() + m - 1);
    }
}

void decode_column_into(const BlockEncoder& encoder, u64 column, std::vector<u64>& out) {
    check_column(encoder, column);
    if (encoder.empty()) return;
    const u64* entry = encoder.stream(column).data();
    std::uint64_t* dst = append_slots(out, encoder.rows());
    *dst = encoder.first_row()[column];
    walk_rows([&] { return *entry++; }, column == 0, *dst, static_cast<u64>(encoder.first_delta()),
              entry_count(encoder.rows()), [&](u64 v) { *++dst = v; });
}

std::vector<u64> decode_column(const BlockEncoder& encoder, u64 column) {
    std::vector<u64> out;
    decode_column_into(encoder, column, out);
    return out;
}

u64 column_value_at(const BlockEncoder& encoder, u64 column, u64 position) {
    check_column(encoder, column);
    if (position >= encoder.rows()) fail_position_range(position, encoder.rows());
    // The running sums end exactly at the last pushed row, which the encoder keeps whole.
    if (position + 1 == encoder.rows()) return encoder.last_row()[column];
    const u64* entry = encoder.stream(column).data();
    return walk_rows([&] { return *entry++; }, column == 0, encoder.first_row()[column],
                     static_cast<u64>(encoder.first_delta()), position, [](u64) {});
}

void decode_column_backward(const BlockEncoder& encoder, u64 column, BackwardWalk& walk, u64 to_row, u64* out) {
    check_column(encoder, column);
    if (walk.row >= encoder.rows()) fail_position_range(walk.row, encoder.rows());
    if (to_row >= walk.row) return;
    const u64* entries = encoder.stream(column).data();
    walk_back([&](u64 k) { return entries[k]; }, column == 0, walk, to_row, out);
}

}  // namespace corvantis::storage

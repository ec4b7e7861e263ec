// One tag's history in memory: a bounded ring of records numbered from 0, held as encoded column blocks
// plus one open block, with a block index of time ranges, the newest record kept whole, and, once
// installed, a time-bucket index told about every append and eviction.
//
// Blocks are aligned to sequence numbers: with B = block_records, block k holds the sequences
// k*B .. (k+1)*B - 1. A block leaves memory only when all its records are older than the oldest held
// sequence, so up to B - 1 evicted records may still be stored; no read ever returns them.
//
// Reads of the open block go straight to the encoder's unpacked stream entries (running sums, no copy,
// no packing) and give exactly what decoding its finished image would give.
//
// The ring is owned and used by one actor task; nothing here is thread-safe. A ring reports no errors:
// reads outside the held range give empty results; a broken invariant raises InternalFault.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/records.hpp"
#include "storage/codec/codec.hpp"
#include "storage/ring/block_index.hpp"
#include "storage/ring/block_slabs.hpp"
#include "storage/ring/bucket_index.hpp"
#include "storage/ring/ring_clock.hpp"
#include "storage/ring/ring_queue.hpp"

namespace corvantis::storage {

using models::BufferMetadata;
using models::Record;
using models::StatsRecord;

// One block of the ring: a sealed block or the open encoder, and the sequence of its first record.
class BlockRef {
  public:
    BlockRef(std::uint64_t first_seq, ColumnarView sealed) noexcept : first_seq_(first_seq), sealed_(sealed) {}
    BlockRef(std::uint64_t first_seq, const BlockEncoder& open) noexcept
        : first_seq_(first_seq), open_(&open) {}
    // A sealed block whose last row (and last timestamp step) the ring still knows: its newest rows can
    // be read backward from there (see BackwardWalk).
    BlockRef(std::uint64_t first_seq, ColumnarView sealed, std::span<const std::uint64_t> last_row,
             std::uint64_t last_delta) noexcept
        : first_seq_(first_seq), sealed_(sealed), last_row_(last_row), last_delta_(last_delta) {}

    [[nodiscard]] std::uint64_t first_seq() const noexcept { return first_seq_; }
    [[nodiscard]] bool is_open() const noexcept { return open_ != nullptr; }
    [[nodiscard]] std::uint64_t rows() const noexcept { return open_ ? open_->rows() : sealed_.records; }
    // The block itself; asking for the wrong kind raises InternalFault.
    [[nodiscard]] ColumnarView sealed() const;
    [[nodiscard]] const BlockEncoder& open() const;

    // Whether the block's last row is known, so that a column can be walked backward from it; always
    // for the open block.
    [[nodiscard]] bool knows_end() const noexcept { return open_ != nullptr || !last_row_.empty(); }
    // The walk at the block's last row for one column; knows_end() and rows() >= 1 must hold.
    [[nodiscard]] BackwardWalk end_walk(std::uint64_t column) const {
        if (open_) return BackwardWalk::at_end(open_->last_row(), open_->last_delta(), open_->rows(), column);
        return BackwardWalk::at_end(last_row_, last_delta_, sealed_.records, column);
    }

  private:
    std::uint64_t first_seq_;
    ColumnarView sealed_;
    const BlockEncoder* open_ = nullptr;
    std::span<const std::uint64_t> last_row_;  // empty when unknown
    std::uint64_t last_delta_ = 0;
};

// All values of one column of a block, in row order.
[[nodiscard]] std::vector<std::uint64_t> block_column(const BlockRef& block, std::uint64_t column);

template <StatsRecord T>
class ColumnarBuffer {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t columns = models::RecordTraits<T>::field_count;

    // An empty ring. block_records 0 raises InternalFault ("block_records must be at least 1").
    ColumnarBuffer(std::uint64_t capacity, std::uint64_t index_block_records, std::uint64_t bucket_records,
                   std::uint64_t block_records, RingClock clock = &steady_now);
    ColumnarBuffer(const ColumnarBuffer&) = delete;
    ColumnarBuffer& operator=(const ColumnarBuffer&) = delete;
    ColumnarBuffer(ColumnarBuffer&&) noexcept = default;
    ColumnarBuffer& operator=(ColumnarBuffer&&) noexcept = default;
    ~ColumnarBuffer() = default;

    // Installs an empty bucket index sized from bucket_records and the capacity (the actor does so right
    // after creating the ring), replacing any installed before. Records appended earlier are not in it.
    void install_bucket_index() { buckets_.emplace(bucket_records_, capacity_); }

    // Appends one record, evicting the oldest when the ring is full; returns it with its sequence.
    Record<T> append_record(const T& data);

    // The held records with from <= sequence < to, ascending.
    [[nodiscard]] std::vector<Record<T>> decode_records(std::uint64_t from, std::uint64_t to) const;
    // The same, appended to `out`.
    void decode_records_into(std::uint64_t from, std::uint64_t to, std::vector<Record<T>>& out) const;
    // The timestamps of the same records, decoding the timestamp column only.
    [[nodiscard]] std::vector<std::int64_t> read_timestamps(std::uint64_t from, std::uint64_t to) const;
    void read_timestamps_into(std::uint64_t from, std::uint64_t to, std::vector<std::int64_t>& out) const;
    // The held record `sequence`, decoded alone (each column walked up to its row).
    [[nodiscard]] std::optional<Record<T>> decode_record(std::uint64_t sequence) const;
    // The stored blocks that hold sequences of [from, to), ascending.
    [[nodiscard]] std::vector<BlockRef> blocks_in_range(std::uint64_t from, std::uint64_t to) const;
    // The stored block that holds `sequence` (evicted rows of a stored block included), if any.
    [[nodiscard]] std::optional<BlockRef> block_of(std::uint64_t sequence) const;
    [[nodiscard]] BufferMetadata metadata() const;

    [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] std::uint64_t len() const noexcept { return len_; }
    [[nodiscard]] std::uint64_t oldest_seq() const noexcept { return oldest_seq_; }
    [[nodiscard]] std::uint64_t next_seq() const noexcept { return next_seq_; }
    [[nodiscard]] std::uint64_t block_records() const noexcept { return block_records_; }
    [[nodiscard]] std::uint64_t bucket_records() const noexcept { return bucket_records_; }
    // The newest record, whole; absent until the first append.
    [[nodiscard]] const std::optional<Record<T>>& last() const noexcept { return last_; }
    // How long since the last record was appended (since the ring was made, until then), by the
    // ring's clock.
    [[nodiscard]] Clock::duration silence() const noexcept { return clock_() - last_append_; }
    [[nodiscard]] const BlockIndex& index() const noexcept { return index_; }
    // The bucket index, or null when none was installed.
    [[nodiscard]] const BucketIndex<T>* bucket_index() const noexcept {
        return buckets_ ? &*buckets_ : nullptr;
    }

    // Storage layout, for tests and memory accounting.
    [[nodiscard]] std::size_t sealed_count() const noexcept { return sealed_.size(); }
    [[nodiscard]] ColumnarView sealed_block(std::size_t i) const {
        return ColumnarView(sealed_[i].bytes, columns, sealed_[i].records);
    }
    [[nodiscard]] const BlockSlabs& slabs() const noexcept { return slabs_; }
    [[nodiscard]] std::size_t sealed_reserved() const noexcept { return sealed_.capacity(); }
    [[nodiscard]] std::uint64_t sealed_first_seq() const noexcept { return sealed_first_seq_; }
    [[nodiscard]] std::uint64_t open_first_seq() const noexcept { return open_first_seq_; }
    [[nodiscard]] const BlockEncoder& open_block() const noexcept { return open_; }

  private:
    template <typename Visit>
    void visit_blocks(std::uint64_t from, std::uint64_t to, Visit&& visit) const;
    void evict_oldest();
    void seal_open_block();
    [[nodiscard]] BlockRef sealed_ref(std::uint64_t j) const;

    std::uint64_t capacity_;
    std::uint64_t block_records_;
    std::uint64_t bucket_records_;
    // A sealed block: its bytes, in slabs_, and its row count.
    struct StoredBlock {
        std::span<const std::uint8_t> bytes;
        std::uint64_t records = 0;
    };

    BlockSlabs slabs_;
    RingQueue<StoredBlock> sealed_;
    BlockEncoder open_;
    // The last row and last timestamp step of the newest sealed block, taken from the encoder as it
    // seals: reads of the newest records walk that block backward instead of from its first row.
    std::vector<std::uint64_t> newest_sealed_last_row_;
    std::uint64_t newest_sealed_last_delta_ = 0;
    std::uint64_t sealed_first_seq_ = 0;
    std::uint64_t open_first_seq_ = 0;
    BlockIndex index_;
    RingClock clock_;
    Clock::time_point last_append_;
    std::optional<Record<T>> last_;
    std::uint64_t next_seq_ = 0;
    std::uint64_t oldest_seq_ = 0;
    std::uint64_t len_ = 0;
    std::optional<BucketIndex<T>> buckets_;
};

extern template class ColumnarBuffer<models::ClientStats>;
extern template class ColumnarBuffer<models::ServerStats>;

}  // namespace corvantis::storage

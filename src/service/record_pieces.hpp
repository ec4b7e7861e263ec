// The record answer written piece by piece: {"metadata":...,"records":[...]} cut into pieces of about
// a given size, a record never split. A large answer (a dump of a full ring is about 340 MB) then
// never exists whole: each piece is written from the records of one or a few blocks, which for a dump
// are decoded from the encoded copies only as the walk reaches them. format_query_result writes the
// same text in one go, so both forms are byte for byte the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "service/outcomes.hpp"
#include "storage/ring/range_readers.hpp"

namespace corvantis::service {

namespace detail {

// The records of a RecordList in order, a run at a time.
template <models::StatsRecord T>
class RecordRuns {
  public:
    explicit RecordRuns(const std::vector<models::Record<T>>& list) noexcept : run_(list) {}
    explicit RecordRuns(const storage::RecordBlocks<T>& blocks)
        : blocks_(std::in_place, blocks, blocks.oldest_seq(), blocks.next_seq()) {}

    // The records not written yet of the current run, or the next run; empty at the end.
    std::span<const models::Record<T>> pending() {
        if (run_.empty() && blocks_) run_ = blocks_->next_block();
        return run_;
    }
    void consume(std::size_t n) noexcept { run_ = run_.subspan(n); }

  private:
    std::span<const models::Record<T>> run_;
    std::optional<storage::RecordRangeIter<T, storage::RecordBlocks<T>>> blocks_;
};

}  // namespace detail

class QueryResultPieces {
  public:
    // Borrows `result`, which must outlive the writer and stay unchanged. Busy and StorageError are an
    // internal fault (the caller skipped its mapper), raised here.
    explicit QueryResultPieces(const QueryResult& result);
    QueryResultPieces(const QueryResultPieces&) = delete;
    QueryResultPieces& operator=(const QueryResultPieces&) = delete;

    // Appends the next piece to `out`: records until `out` has grown by at least `piece_bytes`, or the
    // rest of the answer. False once the answer is complete (the piece just written may be its last).
    bool next(std::string& out, std::size_t piece_bytes);

    // Records the answer lists.
    [[nodiscard]] std::size_t record_count() const noexcept { return records_; }

  private:
    enum class Stage { Whole, Head, Records, Tail, Done };

    template <models::StatsRecord T>
    bool write_records(detail::RecordRuns<T>& runs, std::string& out, std::size_t start,
                       std::size_t piece_bytes);

    const QueryResult& result_;
    Stage stage_ = Stage::Whole;
    std::size_t records_ = 0;
    std::size_t written_ = 0;  // records written so far
    bool first_ = true;
    std::string quoted_tag_;  // the tag's JSON text, written into every record
    std::variant<std::monostate, detail::RecordRuns<models::ClientStats>,
                 detail::RecordRuns<models::ServerStats>>
        runs_;
};

// The same as QueryResultPieces, owning the result it writes.
class OwnedQueryResultPieces {
  public:
    explicit OwnedQueryResultPieces(QueryResult result) : result_(std::move(result)), pieces_(result_) {}
    bool next(std::string& out, std::size_t piece_bytes) { return pieces_.next(out, piece_bytes); }

  private:
    QueryResult result_;
    QueryResultPieces pieces_;
};

}  // namespace corvantis::service

// The record answer in pieces; see record_pieces.hpp.
#include "service/record_pieces.hpp"

#include <algorithm>
#include <cstdint>

#include "models/record_json.hpp"
#include "service/results.hpp"
#include "util/internal_fault.hpp"

namespace corvantis::service {

// Busy and StorageError are rejected before any state is set, so a writer only exists for a result
// that has an answer to write.
QueryResultPieces::QueryResultPieces(const QueryResult& result) : result_(result) {
    if (std::holds_alternative<outcome::Busy>(result))
        throw InternalFault("format_query_result should not be called on Busy");
    if (std::holds_alternative<outcome::StorageError>(result))
        throw InternalFault("format_query_result should not be called on StorageError");
    // Every other kind of result, and a Records result with no records, keeps the Whole stage and
    // is written by a single call to next.
    const auto* records = std::get_if<query::Records>(&result);
    if (records == nullptr || records->records.size() == 0) return;  // one small piece
    records_ = records->records.size();
    stage_ = Stage::Head;
    std::visit(
        [&](const auto& list) {
            using List = std::decay_t<decltype(list)>;
            // A vector or block list of ClientStats records gets client runs; every other list
            // alternative is taken as ServerStats.
            if constexpr (std::is_same_v<List, std::vector<models::Record<models::ClientStats>>> ||
                          std::is_same_v<List, storage::RecordBlocks<models::ClientStats>>) {
                runs_.emplace<detail::RecordRuns<models::ClientStats>>(list);
            } else {
                runs_.emplace<detail::RecordRuns<models::ServerStats>>(list);
            }
        },
        records->records.records);
}

template <models::StatsRecord T>
bool QueryResultPieces::write_records(detail::RecordRuns<T>& runs, std::string& out, std::size_t start,
                                      std::size_t piece_bytes) {
    const RecordList& list = std::get<query::Records>(result_).records;
    const std::string_view tag = list.tag;
    bool sized = false;
    // quoted_tag_ survives between calls, so the tag is quoted once and the same text is reused by
    // every record of every piece.
    if (list.keys == models::kEveryRecordKey && quoted_tag_.empty()) quoted_tag_ = models::quoted_json_string(tag);
    // pending returns the unwritten rest of the current run or, once that is spent, the next
    // block, so a call can resume in the middle of a block.
    for (auto run = runs.pending(); !run.empty(); run = runs.pending()) {
        std::size_t written = 0;
        for (const models::Record<T>& record : run) {
            // first_ is a member, so the commas stay right across piece boundaries.
            if (!first_) out += ',';
            first_ = false;
            const std::size_t before = out.size();
            if (list.keys == models::kEveryRecordKey) {
                models::append_record_json_quoted_tag(out, record.data, quoted_tag_, record.sequence);
            } else {
                models::append_record_json_with_sequence(out, record.data, tag, record.sequence, std::nullopt,
                                                         list.keys);
            }
            ++written;
            ++written_;
            if (!sized) {
                // Size the piece once from its first record (later ones differ only in their digits)
                // instead of letting the buffer double its way up, copying itself each time.
                sized = true;
                // Example: a 200-byte first record gives per_record 216; with 10 records left and
                // piece_bytes 65536, room is min(65752, 2160) = 2160.
                const std::size_t per_record = out.size() - before + 16;
                const std::size_t left = records_ - written_;
                const std::size_t piece =
                    piece_bytes > SIZE_MAX - per_record ? SIZE_MAX : piece_bytes + per_record;
                const std::size_t room = std::min(piece, left * per_record);
                out.reserve(out.size() + room + 2);
            }
            // Tested after each whole record, so a piece overshoots piece_bytes by at most its
            // last record.
            if (out.size() - start >= piece_bytes) break;
        }
        // Only the records written leave the run; the rest come back from pending on the next
        // call.
        runs.consume(written);
        if (out.size() - start >= piece_bytes) return false;
    }
    return true;
}

bool QueryResultPieces::next(std::string& out, std::size_t piece_bytes) {
    // Taken before the header, so the header's bytes count towards piece_bytes too.
    const std::size_t start = out.size();
    switch (stage_) {
        case Stage::Whole:
            // Everything but a non-empty record list is a few bytes.
            std::visit(
                [&](const auto& value) {
                    using V = std::decay_t<decltype(value)>;
                    // These carry the ring's metadata but no records, hence a count of 0 and an
                    // empty list.
                    if constexpr (std::is_same_v<V, query::SequenceNotFound> ||
                                  std::is_same_v<V, query::NoMatches>) {
                        out += R"({"metadata":)";
                        format_buffer_metadata(out, value.metadata, 0);
                        out += R"(,"records":[]})";
                    } else {
                        out += kEmptyRecords;  // no records, or the tag has no ring
                    }
                },
                result_);
            stage_ = Stage::Done;
            return false;
        case Stage::Head: {
            const auto& records = std::get<query::Records>(result_);
            out += R"({"metadata":)";
            format_buffer_metadata(out, records.metadata, records.count);
            out += R"(,"records":[)";
            stage_ = Stage::Records;
            [[fallthrough]];
        }
        case Stage::Records: {
            const bool ended = std::visit(
                [&](auto& runs) {
                    // An empty runs_ counts as a finished list, so the answer is still closed.
                    if constexpr (std::is_same_v<std::decay_t<decltype(runs)>, std::monostate>) {
                        return true;
                    } else {
                        return write_records(runs, out, start, piece_bytes);
                    }
                },
                runs_);
            // The next call re-enters at Records and continues from where the runs stopped.
            if (!ended) return true;
            stage_ = Stage::Tail;
            [[fallthrough]];
        }
        case Stage::Tail:
            out += "]}";
            stage_ = Stage::Done;
            return false;
        case Stage::Done:
            return false;
    }
    return false;
}

}  // namespace corvantis::service

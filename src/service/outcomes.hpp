// The outcomes of the query operations, the error kind they end in, and the mappers between
// them. Storage replies become outcomes (an operation's own result type); a mapper turns an
// outcome, or the message of a refused argument, into either the success value that the result
// builders format or a ServiceError that each front end presents in its own way.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "models/record_json.hpp"
#include "models/records.hpp"
#include "storage/ring/record_blocks.hpp"
#include "storage/tasks/messages.hpp"

namespace corvantis::service {

using models::BufferMetadata;

// ---- the error of every query operation ---------------------------------------------------------

namespace service_error {
// An argument was refused; the message is the refusing parser's text, unchanged.
struct BadRequest {
    std::string message;
    friend bool operator==(const BadRequest&, const BadRequest&) = default;
};
// Storage cannot take the request now.
struct Busy {
    std::string message;
    std::uint64_t retry_after_secs = 0;
    friend bool operator==(const Busy&, const Busy&) = default;
};
// Storage is gone, dropped the reply, or answered with a reply the operation does not expect.
struct StorageError {
    friend bool operator==(const StorageError&, const StorageError&) = default;
};
}  // namespace service_error

using ServiceError =
    std::variant<service_error::BadRequest, service_error::Busy, service_error::StorageError>;

// ---- outcome variants shared by every outcome type ---------------------------------------------

namespace outcome {
// The tag has no ring: formatted as an empty answer, never an error.
struct NotFound {};
// A bounded channel on the way to storage was full (or no series permit was free).
struct Busy {};
// Storage could not be reached or answered with an unexpected reply.
struct StorageError {};
}  // namespace outcome

// The message of a refused argument, travelling in place of an outcome.
struct ArgumentError {
    std::string message;
};

// The refusal of a record type other than exactly "client" or "server", naming the given text.
ArgumentError invalid_type_error(std::string_view type);

// An operation's result: its outcome, or the refused argument's message.
template <class Result>
using Outcome = std::expected<Result, ArgumentError>;

// ---- record queries (latest, oldest, dump, sequence, range) ------------------------------------

// Records of one tag as storage returned them, ascending by sequence: decoded, or (a dump) still
// encoded in copies of the ring's blocks. They stay typed until the answer is written, so a large
// answer goes straight from the records, block by block, into the body; a projection only narrows
// `keys`, the members the writer keeps (bits of the list's record type).
struct RecordList {
    std::string tag;
    std::variant<std::vector<models::Record<models::ClientStats>>,
                 std::vector<models::Record<models::ServerStats>>, storage::RecordBlocks<models::ClientStats>,
                 storage::RecordBlocks<models::ServerStats>>
        records;
    models::RecordKeys keys = models::kEveryRecordKey;

    std::size_t size() const noexcept {
        return std::visit([](const auto& list) { return static_cast<std::size_t>(list.size()); }, records);
    }
    // Keeps the first `n` records (the oldest, as the list is ascending).
    void truncate(std::size_t n) {
        std::visit(
            [n](auto& list) {
                if (list.size() > n) {
                    if constexpr (requires { list.resize(n); }) {
                        list.resize(n);
                    } else {
                        list.truncate(n);
                    }
                }
            },
            records);
    }
};

namespace query {
struct Records {
    RecordList records;
    std::uint64_t count = 0;  // records in storage's reply, not the ring length
    BufferMetadata metadata;
};
// The sequence query's exact anchor is not in the ring.
struct SequenceNotFound {
    BufferMetadata metadata;
};
// The time-range query found no record inside its window.
struct NoMatches {
    BufferMetadata metadata;
};
}  // namespace query

using QueryResult = std::variant<query::Records, query::SequenceNotFound, query::NoMatches, outcome::NotFound,
                                 outcome::Busy, outcome::StorageError>;

// ---- status, changes, collect, tags, series, snapshot ------------------------------------------

namespace status {
struct Status {
    boost::json::value totals;  // one key per counter of the record type
    BufferMetadata metadata;
};
}  // namespace status
using StatusResult = std::variant<status::Status, outcome::NotFound, outcome::Busy, outcome::StorageError>;

// The matches of a change scan as storage returned them, ascending by sequence; each is written as
// its record form plus "delta" (always kept), narrowed to `keys` like a RecordList.
struct ChangeList {
    std::string tag;
    std::variant<std::vector<storage::ChangeMatch<models::ClientStats>>,
                 std::vector<storage::ChangeMatch<models::ServerStats>>>
        matches;
    models::RecordKeys keys = models::kEveryRecordKey;

    std::size_t size() const noexcept {
        return std::visit([](const auto& list) { return list.size(); }, matches);
    }
};

namespace changes {
struct Changes {
    ChangeList matches;
    std::uint64_t count = 0;  // matches in storage's reply
    BufferMetadata metadata;
};
}  // namespace changes
using ChangesResult = std::variant<changes::Changes, outcome::NotFound, outcome::Busy, outcome::StorageError>;

namespace ingest {
struct Inserted {
    std::uint64_t sequence = 0;
};
// The dispatcher refused a new tag: it already serves its tag limit.
struct CapacityExceeded {
    std::string tag;
};
}  // namespace ingest
using CollectResult =
    std::variant<ingest::Inserted, ingest::CapacityExceeded, outcome::Busy, outcome::StorageError>;

namespace tags {
// The live tags of one record type, in the dispatcher's order.
struct Tags {
    std::vector<std::string> tags;
};
struct BothTags {
    std::vector<std::string> client;
    std::vector<std::string> server;
};
}  // namespace tags
using TagsResult = std::variant<tags::Tags, outcome::Busy, outcome::StorageError>;
using BothTagsResult = std::variant<tags::BothTags, outcome::Busy, outcome::StorageError>;

namespace series {
struct Series {
    std::string json;  // the complete answer, already written
};
}  // namespace series
using SeriesResult = std::variant<series::Series, outcome::Busy, outcome::StorageError>;

namespace snapshot {
// Both halves already formatted as JSON text.
struct Snapshot {
    std::string status;
    std::string latest;
};
}  // namespace snapshot
using SnapshotResult = std::variant<snapshot::Snapshot, outcome::Busy, outcome::StorageError>;

// ---- mappers ------------------------------------------------------------------------------------
// Each takes `retry_after_secs` (backpressure.retry_after_secs as the shared state holds it when the
// mapper runs) and an outcome by value. An argument error becomes BadRequest, Busy becomes Busy
// {"server overloaded"}, CapacityExceeded becomes Busy {"storage full for tag '...': ..."},
// StorageError stays; anything else passes as the success value.

std::expected<QueryResult, ServiceError> map_query_result(std::uint64_t retry_after_secs,
                                                          Outcome<QueryResult> result);
std::expected<StatusResult, ServiceError> map_status_result(std::uint64_t retry_after_secs,
                                                            Outcome<StatusResult> result);
std::expected<ChangesResult, ServiceError> map_changes_result(std::uint64_t retry_after_secs,
                                                              Outcome<ChangesResult> result);
std::expected<ingest::Inserted, ServiceError> map_collect_result(std::uint64_t retry_after_secs,
                                                                 Outcome<CollectResult> result);
std::expected<std::vector<std::string>, ServiceError> map_tags_result(std::uint64_t retry_after_secs,
                                                                      Outcome<TagsResult> result);
std::expected<tags::BothTags, ServiceError> map_both_tags_result(std::uint64_t retry_after_secs,
                                                                 BothTagsResult result);
std::expected<std::string, ServiceError> map_series_result(std::uint64_t retry_after_secs,
                                                           Outcome<SeriesResult> result);

// Busy when either side is busy, else StorageError when either failed, else both lists.
BothTagsResult join_tag_lists(TagsResult client, TagsResult server);

// The Busy error of a full channel.
ServiceError overloaded_error(std::uint64_t retry_after_secs);

}  // namespace corvantis::service

// The JSON answers of the record queries, changes, status, snapshot, the tag listings and collect.
// Every object comes out with its keys in ascending byte order. Record answers are written
// straight from the typed records into the output text, never through a JSON tree.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "service/arguments.hpp"
#include "service/outcomes.hpp"

namespace corvantis::service {

// The record answer with nothing to show: no records, or the tag has no ring.
inline constexpr std::string_view kEmptyRecords = R"({"records":[]})";

// {"capacity","count","max_sequence","min_sequence"[,"newest_timestamp","oldest_timestamp"]}: "count"
// is the given count; the two timestamps only when the ring itself holds records.
void format_buffer_metadata(std::string& out, const BufferMetadata& metadata, std::uint64_t count);

// The record answer: {"metadata":...,"records":[...]} or {"records":[]}. Busy and StorageError are
// an internal fault (the caller skipped its mapper).
void format_query_result(std::string& out, const QueryResult& result);
std::string format_query_result(const QueryResult& result);

// The changes answer; emptiness is decided by the ring, not by the match list.
void format_changes_result(std::string& out, const ChangesResult& result);

// {} or {"metadata":...,"status":{totals..., "tag", "type"}}.
void format_status_result(std::string& out, const StatusResult& result, std::string_view tag,
                          std::string_view type);

// {"sequence":N,"status":"ok"}; only Inserted is accepted.
void format_collect_result(std::string& out, const CollectResult& result);
std::string format_collect_result(const ingest::Inserted& inserted);

// Maps and builds in one step: {"latest":...,"status":...} or the ServiceError.
std::expected<std::string, ServiceError> format_snapshot_result(std::uint64_t retry_after_secs,
                                                                Outcome<SnapshotResult> result);

// {"count":N,"tags":[...],"type":T}.
void format_tags_result(std::string& out, const std::vector<std::string>& tags, std::string_view type);
// {"client":{"count","tags"},"server":{"count","tags"}}.
void format_both_tags_result(std::string& out, const std::vector<std::string>& client,
                             const std::vector<std::string>& server);

// The record object of one stored record with "delta" added.
template <models::StatsRecord T>
boost::json::value format_change_record(const models::Record<T>& record, std::string_view tag,
                                        std::uint64_t delta);

// Every JSON object in `values` loses each key not in `fields`; other values stay; the list keeps its
// length and order.
void project_fields(std::vector<boost::json::value>& values, const FieldSet& fields);

extern template boost::json::value format_change_record<models::ClientStats>(
    const models::Record<models::ClientStats>&, std::string_view, std::uint64_t);
extern template boost::json::value format_change_record<models::ServerStats>(
    const models::Record<models::ServerStats>&, std::string_view, std::uint64_t);

}  // namespace corvantis::service

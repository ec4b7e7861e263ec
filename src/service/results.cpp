// The result builders. Record lists are written record by record with the models' precomputed key
// order (see record_pieces.hpp); written whole, the output is reserved from the size of the first
// record so that a large answer grows its buffer about once instead of doubling its way up.
#include "service/results.hpp"

#include <algorithm>
#include <boost/json/object.hpp>

#include "json/writer.hpp"
#include "models/record_json.hpp"
#include "models/timestamp.hpp"
#include "service/record_pieces.hpp"
#include "util/internal_fault.hpp"

namespace corvantis::service {
namespace {

// Writes the matches as comma-separated record objects with no surrounding brackets, since the
// caller opens and closes the list; an empty match list writes nothing. Each record gets its
// stored sequence and a "delta" member whose digits are formatted beforehand and passed as text,
// written in the precomputed key order `keys`.
template <class T>
void append_change_records(std::string& out, const std::vector<storage::ChangeMatch<T>>& matches,
                           std::string_view tag, models::RecordKeys keys) {
    // One scratch buffer for the delta digits, cleared on each pass so its capacity is reused
    // rather than a new string being allocated per record.
    std::string delta;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (i != 0) out += ',';
        delta.clear();
        json::append_uint(delta, matches[i].delta);
        models::append_record_json_with_sequence(out, matches[i].record.data, tag, matches[i].record.sequence,
                                                 models::JsonMember{"delta", delta}, keys);
    }
}

// The totals' members with "tag" and "type" beside them, keys in byte order, written from the
// totals in place rather than through a copy of the object.
void append_status_object(std::string& out, const boost::json::value& totals, std::string_view tag,
                          std::string_view type) {
    // One member to write: `value` points into the totals object for their own members, and is
    // null for the added "tag" and "type", whose `text` is written as a JSON string.
    struct Member {
        std::string_view key;
        const boost::json::value* value;  // null: the text below
        std::string_view text;
    };
    std::vector<Member> members;
    // Totals that are not an object add nothing, so the answer is then just
    // {"tag":...,"type":...}.
    if (const auto* object = totals.if_object()) {
        members.reserve(object->size() + 2);
        for (const auto& member : *object) {
            // Any "tag" or "type" already among the totals is dropped so that the given ones
            // replace it and no key appears twice.
            if (member.key() != "tag" && member.key() != "type")
                members.push_back({member.key(), &member.value(), {}});
        }
    }
    members.push_back({"tag", nullptr, tag});
    members.push_back({"type", nullptr, type});
    // std::string_view compares through char_traits<char>, which orders characters as unsigned
    // char, so this is byte order: for example "lost" < "tag" < "type".
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out += ',';
        json::append_string(out, members[i].key);
        out += ':';
        if (members[i].value != nullptr) {
            json::write(out, *members[i].value);
        } else {
            json::append_string(out, members[i].text);
        }
    }
    out += '}';
}

// Opens an object and writes "count" and "tags" but leaves it open. Each caller appends its own
// members and the closing brace.
void append_tag_list(std::string& out, const std::vector<std::string>& tags) {
    out += R"({"count":)";
    json::append_uint(out, tags.size());
    out += R"(,"tags":[)";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i != 0) out += ',';
        json::append_string(out, tags[i]);
    }
    out += ']';
}

// Throws InternalFault naming the builder and the variant it was given; [[noreturn]] lets the
// visitor branches below end without writing anything.
[[noreturn]] void fault(std::string_view builder, std::string_view variant) {
    throw InternalFault(std::string(builder) + " should not be called on " + std::string(variant));
}

}  // namespace

// Keys are written in byte order. `count` is the caller's number, which can differ from
// metadata.count, for example when a dump is cut by a limit.
void format_buffer_metadata(std::string& out, const BufferMetadata& metadata, std::uint64_t count) {
    out += R"({"capacity":)";
    json::append_uint(out, metadata.capacity);
    out += R"(,"count":)";
    json::append_uint(out, count);
    out += R"(,"max_sequence":)";
    json::append_uint(out, metadata.max_sequence);
    out += R"(,"min_sequence":)";
    json::append_uint(out, metadata.min_sequence);
    // The timestamps depend on the ring's own count, not the given `count`. A ring holding 5
    // records with a given count of 0 still gets both timestamps.
    if (metadata.count != 0) {
        out += R"(,"newest_timestamp":")";
        models::append_timestamp(out, metadata.newest_timestamp);
        out += R"(","oldest_timestamp":")";
        models::append_timestamp(out, metadata.oldest_timestamp);
        out += '"';
    }
    out += '}';
}

// Writes the head and the first record first so that their size can estimate the rest. For
// example, with before = 0, a first piece of 300 bytes and 1000 records, it reserves 300 + 316 ×
// 999 + 2 bytes. Because the head is counted in the per-record estimate, the estimate errs large.
void format_query_result(std::string& out, const QueryResult& result) {
    QueryResultPieces pieces(result);
    const std::size_t before = out.size();
    if (!pieces.next(out, 1)) return;  // the head and the first record, or a small answer whole
    // Later records differ from the first only in their digits: a small margin covers them.
    if (const std::size_t records = pieces.record_count(); records > 1)
        out.reserve(out.size() + (out.size() - before + 16) * (records - 1) + 2);
    // Drains every remaining piece with no size limit until next reports the answer finished.
    while (pieces.next(out, SIZE_MAX)) {
    }
}

// Convenience form that builds the answer into a fresh string.
std::string format_query_result(const QueryResult& result) {
    std::string out;
    format_query_result(out, result);
    return out;
}

// Emptiness follows the ring's count. A ring with records but no matches still answers with its
// metadata and an empty "records" list, while an empty ring answers kEmptyRecords.
void format_changes_result(std::string& out, const ChangesResult& result) {
    std::visit(
        [&](const auto& value) {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, changes::Changes>) {
                if (value.metadata.count == 0) {
                    out += kEmptyRecords;
                    return;
                }
                out += R"({"metadata":)";
                // The metadata count is value.count, the number passed with the changes, not the
                // ring's own count.
                format_buffer_metadata(out, value.metadata, value.count);
                out += R"(,"records":[)";
                // The match list is itself a variant over the record types, so this inner visit
                // instantiates append_change_records for whichever type the tag holds.
                std::visit(
                    [&](const auto& list) {
                        append_change_records(out, list, value.matches.tag, value.matches.keys);
                    },
                    value.matches.matches);
                out += "]}";
            } else if constexpr (std::is_same_v<V, outcome::NotFound>) {
                out += kEmptyRecords;
            } else if constexpr (std::is_same_v<V, outcome::Busy>) {
                // Busy and StorageError must be mapped to errors before this builder runs;
                // reaching here is an internal fault.
                fault("format_changes_result", "Busy");
            } else {
                fault("format_changes_result", "StorageError");
            }
        },
        result);
}

// Both an empty ring and a missing tag answer "{}". Otherwise the metadata uses the ring's own
// count, and the status object carries the totals plus the given tag and type.
void format_status_result(std::string& out, const StatusResult& result, std::string_view tag,
                          std::string_view type) {
    std::visit(
        [&](const auto& value) {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, status::Status>) {
                if (value.metadata.count == 0) {
                    out += "{}";
                    return;
                }
                out += R"({"metadata":)";
                format_buffer_metadata(out, value.metadata, value.metadata.count);
                out += R"(,"status":)";
                append_status_object(out, value.totals, tag, type);
                out += '}';
            } else if constexpr (std::is_same_v<V, outcome::NotFound>) {
                out += "{}";
            } else if constexpr (std::is_same_v<V, outcome::Busy>) {
                fault("format_status_result", "Busy");
            } else {
                fault("format_status_result", "StorageError");
            }
        },
        result);
}

// Only Inserted formats. Busy gets its own fault message, distinct from the one for any other
// alternative.
void format_collect_result(std::string& out, const CollectResult& result) {
    if (const auto* inserted = std::get_if<ingest::Inserted>(&result)) {
        out += format_collect_result(*inserted);
        return;
    }
    if (std::holds_alternative<outcome::Busy>(result)) {
        throw InternalFault("format_collect_result should not be called on Busy (handled by protocol layer)");
    }
    throw InternalFault("format_collect_result should only be called on Inserted");
}

// Keys "sequence" then "status" are already in byte order.
std::string format_collect_result(const ingest::Inserted& inserted) {
    std::string out = R"({"sequence":)";
    json::append_uint(out, inserted.sequence);
    out += R"(,"status":"ok"})";
    return out;
}

// Maps and formats in one step: a failed Outcome becomes BadRequest carrying its moved message,
// Busy becomes the overloaded error with `retry_after_secs`, and StorageError becomes
// StorageError. Only a Snapshot reaches the builder.
std::expected<std::string, ServiceError> format_snapshot_result(std::uint64_t retry_after_secs,
                                                                Outcome<SnapshotResult> result) {
    if (!result) return std::unexpected(service_error::BadRequest{std::move(result.error().message)});
    if (std::holds_alternative<outcome::Busy>(*result))
        return std::unexpected(overloaded_error(retry_after_secs));
    if (std::holds_alternative<outcome::StorageError>(*result)) {
        return std::unexpected(service_error::StorageError{});
    }
    const auto& snap = std::get<snapshot::Snapshot>(*result);
    // snap.latest and snap.status are appended verbatim, so they must already be complete JSON
    // texts.
    std::string out = R"({"latest":)";
    out += snap.latest;
    out += R"(,"status":)";
    out += snap.status;
    out += '}';
    return out;
}

// Closes the object that append_tag_list left open, after adding "type", which keeps the keys in
// byte order: count, tags, type.
void format_tags_result(std::string& out, const std::vector<std::string>& tags, std::string_view type) {
    append_tag_list(out, tags);
    out += R"(,"type":)";
    json::append_string(out, type);
    out += '}';
}

// Each append_tag_list leaves its inner object open. The "}" at the start of the next literal
// closes the client object, and the final "}}" closes the server object and the outer one.
void format_both_tags_result(std::string& out, const std::vector<std::string>& client,
                             const std::vector<std::string>& server) {
    out += R"({"client":)";
    append_tag_list(out, client);
    out += R"(},"server":)";
    append_tag_list(out, server);
    out += "}}";
}

// Tree-building counterpart of the text writers: builds the record object, then sets "delta",
// which inserts it or overwrites an existing key of that name.
template <models::StatsRecord T>
boost::json::value format_change_record(const models::Record<T>& record, std::string_view tag,
                                        std::uint64_t delta) {
    boost::json::object object = models::record_json_with_sequence(record.data, tag, record.sequence);
    object["delta"] = delta;
    return object;
}

// Projection works in place on each object. Values that are not objects are left untouched, and
// the list keeps its length and order.
void project_fields(std::vector<boost::json::value>& values, const FieldSet& fields) {
    for (auto& value : values) {
        auto* object = value.if_object();
        if (object == nullptr) continue;
        for (auto it = object->begin(); it != object->end();) {
            if (fields.contains(std::string(it->key()))) {
                ++it;
            } else {
                // The walk resumes at the iterator that erase returns, because the erased iterator
                // is no longer valid.
                it = object->erase(it);
            }
        }
    }
}

// Explicit instantiations for the two record types, matching the extern template declarations in
// the header, so other translation units link against these rather than instantiating their own.
template boost::json::value format_change_record<models::ClientStats>(
    const models::Record<models::ClientStats>&, std::string_view, std::uint64_t);
template boost::json::value format_change_record<models::ServerStats>(
    const models::Record<models::ServerStats>&, std::string_view, std::uint64_t);

}  // namespace corvantis::service

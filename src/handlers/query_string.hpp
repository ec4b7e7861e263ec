// Query-string records of the GET routes. The decoder follows application/x-www-form-urlencoded
// (split on "&", skip empty segments, split at the first "=", "+" is a space, "%XX" is a byte and
// any other "%" stays, invalid UTF-8 becomes U+FFFD). A record reader only decides which keys are
// known, that the required ones are present and that none is repeated; it never judges a value.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace corvantis::handlers {

// The decoded (key, value) pairs in order of appearance, repeated and unknown keys included.
std::vector<std::pair<std::string, std::string>> decode_query_pairs(std::string_view query);

// The fields of one record: the required ones first, in the order a refusal looks for them.
struct QueryRecordSpec {
    std::span<const std::string_view> fields;
    std::size_t required = 0;
};

// One record's values, by field index in its spec; a required field is always set.
using QueryValues = std::vector<std::optional<std::string>>;

// The values, or the refusal "duplicate field `k`" (the first repeated known key, before any
// missing-field check) or "missing field `f`" (the first required field not given).
std::expected<QueryValues, std::string> read_query_record(std::string_view query,
                                                          const QueryRecordSpec& spec);

// The route's answer to a refused query string: 400, plain text,
// "Failed to deserialize query string: <message>".
http::Response query_refusal_response(std::string_view message);

// The records of the GET data routes.
namespace query_records {
extern const QueryRecordSpec tags, latest, oldest, dump, sequence, status, snapshot, range, changes, overview,
    episodes, correlated, health, buckets, series;
}  // namespace query_records

// How an optional query value shows in the handlers' request events: its text, or "None" when absent.
inline std::string_view shown(const std::optional<std::string>& value) {
    return value ? std::string_view(*value) : std::string_view("None");
}

// The typed records of the main-road routes.
struct TagsQuery {
    std::string type;
};
// LatestQuery, OldestQuery and DumpQuery have these fields.
struct TagTypeLimitQuery {
    std::string tag;
    std::string type;
    std::optional<std::string> limit;
};

std::expected<TagsQuery, std::string> read_tags_query(std::string_view query);
std::expected<TagTypeLimitQuery, std::string> read_tag_type_limit_query(std::string_view query,
                                                                        const QueryRecordSpec& spec);

}  // namespace corvantis::handlers

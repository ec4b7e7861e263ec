// The form decoder and the record reader of the query strings. Our own decoder rather than a URL
// library's, because the refusal and matching rules depend on exactly these decoding steps.
#include "handlers/query_string.hpp"

#include <array>

#include "http/responses.hpp"
#include "text/percent.hpp"
#include "text/utf8.hpp"

namespace corvantis::handlers {
namespace {

// A form component: "+" is a space, "%XX" a byte, then each UTF-8 fault becomes U+FFFD.
std::string decode_component(std::string_view text) {
    // Percent decoding comes first and repair second, so an escaped byte that is not valid UTF-8,
    // such as "%FF", also becomes U+FFFD.
    return text::repair(text::percent_decode(text, text::PlusSign::Space));
}

template <std::size_t N>
constexpr QueryRecordSpec spec_of(const std::array<std::string_view, N>& fields, std::size_t required) {
    // The span refers to the namespace-scope constexpr array, which lives for the whole program,
    // so every spec built here stays valid.
    return QueryRecordSpec{std::span<const std::string_view>(fields), required};
}

// clang-format off
constexpr std::array<std::string_view, 1> kTags = {"type"};
// The required count always takes the first fields in order, so required fields must come first;
// with a count of 2 here, tag and type are required and limit is optional.
constexpr std::array<std::string_view, 3> kTagTypeLimit = {"tag", "type", "limit"};
constexpr std::array<std::string_view, 5> kSequence = {"tag", "type", "seq", "limit", "direction"};
constexpr std::array<std::string_view, 2> kStatus = {"tag", "type"};
constexpr std::array<std::string_view, 4> kSnapshot = {"tag", "type", "limit", "fields"};
constexpr std::array<std::string_view, 8> kRange = {"tag", "type", "from", "to", "limit", "direction", "event",
                                                    "fields"};
constexpr std::array<std::string_view, 9> kChanges = {"tag", "type", "field", "min_delta", "from", "to", "limit",
                                                      "direction", "fields"};
constexpr std::array<std::string_view, 6> kOverview = {"type", "tag", "tag_contains", "samples", "from", "to"};
constexpr std::array<std::string_view, 13> kEpisodes = {"type", "tag", "tag_contains", "samples", "from", "to",
                                                        "field", "min_delta", "min_value", "gap", "limit",
                                                        "direction", "kind"};
constexpr std::array<std::string_view, 12> kCorrelated = {"type", "tag", "tag_contains", "field", "samples",
                                                          "min_delta", "min_value", "gap", "skew_secs", "limit",
                                                          "from", "to"};
constexpr std::array<std::string_view, 8> kHealth = {"type", "tag", "tag_contains", "samples", "rtt_warn_ns",
                                                     "limit", "from", "to"};
constexpr std::array<std::string_view, 9> kBuckets = {"type", "tag", "tag_contains", "field", "min_delta",
                                                      "min_value", "from", "to", "limit"};
constexpr std::array<std::string_view, 8> kSeries = {"type", "fields", "samples", "limit", "tag_contains", "time",
                                                     "from", "to"};
// clang-format on

}  // namespace

namespace query_records {
const QueryRecordSpec tags = spec_of(kTags, 1);
const QueryRecordSpec latest = spec_of(kTagTypeLimit, 2);
const QueryRecordSpec oldest = spec_of(kTagTypeLimit, 2);
const QueryRecordSpec dump = spec_of(kTagTypeLimit, 2);
const QueryRecordSpec sequence = spec_of(kSequence, 2);
const QueryRecordSpec status = spec_of(kStatus, 2);
const QueryRecordSpec snapshot = spec_of(kSnapshot, 2);
const QueryRecordSpec range = spec_of(kRange, 2);
// Changes is the only spec that requires three fields: tag, type and field.
const QueryRecordSpec changes = spec_of(kChanges, 3);
// The fleet specs require only their first field, type; every filter after it is optional.
const QueryRecordSpec overview = spec_of(kOverview, 1);
const QueryRecordSpec episodes = spec_of(kEpisodes, 1);
const QueryRecordSpec correlated = spec_of(kCorrelated, 1);
const QueryRecordSpec health = spec_of(kHealth, 1);
const QueryRecordSpec buckets = spec_of(kBuckets, 1);
const QueryRecordSpec series = spec_of(kSeries, 2);
}  // namespace query_records

// Pairs are split on the raw text and decoded only afterwards, so "%26" and "%3D" stay inside a
// key or value, and "k=a=b" gives the value "a=b".
std::vector<std::pair<std::string, std::string>> decode_query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view segment = query.substr(0, amp);
        // Without another '&', the rest is emptied so the loop ends after this segment.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty segments from "&&" or a leading or trailing '&' are skipped; "a=1&&b" gives
        // ("a","1") and ("b","").
        if (segment.empty()) continue;
        const std::size_t eq = segment.find('=');
        const std::string_view key = segment.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : segment.substr(eq + 1);
        pairs.emplace_back(decode_component(key), decode_component(value));
    }
    return pairs;
}

std::expected<QueryValues, std::string> read_query_record(std::string_view query,
                                                          const QueryRecordSpec& spec) {
    // One optional slot per spec field, in spec order; a key given with an empty value still fills
    // its slot.
    QueryValues values(spec.fields.size());
    for (auto& [key, value] : decode_query_pairs(query)) {
        std::size_t index = 0;
        while (index < spec.fields.size() && spec.fields[index] != key) ++index;
        // Keys that name no field of the spec are dropped without a refusal.
        if (index == spec.fields.size()) continue;
        // The first repeated known key refuses at once, so a duplicate wins over a missing field:
        // "tag=a&tag=b" gives "duplicate field `tag`" even when type is absent.
        if (values[index]) return std::unexpected("duplicate field `" + key + "`");
        values[index] = std::move(value);
    }
    // Only the first spec.required slots are checked, in spec order, so the first missing field
    // named is the earliest one in the spec.
    for (std::size_t i = 0; i < spec.required; ++i) {
        if (!values[i]) return std::unexpected("missing field `" + std::string(spec.fields[i]) + "`");
    }
    return values;
}

http::Response query_refusal_response(std::string_view message) {
    // The refusal is plain text, not JSON, with this fixed prefix before the reader's message.
    return http::text_response(400, "Failed to deserialize query string: " + std::string(message));
}

std::expected<TagsQuery, std::string> read_tags_query(std::string_view query) {
    auto values = read_query_record(query, query_records::tags);
    if (!values) return std::unexpected(std::move(values.error()));
    // The tags spec requires its single field, so slot 0 is always filled here.
    return TagsQuery{std::move(*(*values)[0])};
}

std::expected<TagTypeLimitQuery, std::string> read_tag_type_limit_query(std::string_view query,
                                                                        const QueryRecordSpec& spec) {
    auto values = read_query_record(query, spec);
    if (!values) return std::unexpected(std::move(values.error()));
    // Slots 0 and 1 are required and dereferenced; limit is moved as an optional and may be empty.
    return TagTypeLimitQuery{std::move(*(*values)[0]), std::move(*(*values)[1]), std::move((*values)[2])};
}

}  // namespace corvantis::handlers

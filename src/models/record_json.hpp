// JSON forms of the record types: the reader used by the collect parser, the plain form used
// inside storage (field lookups by name) and the record form with tag and sequence in which
// answers return records. The writers produce text straight from the struct with the key order
// computed once; the object-returning forms exist for callers that need a tree.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "models/records.hpp"

namespace corvantis::models {

// Reads a sample. Every key must be a field name of the type (no key is skipped, "tag" included);
// timestamp is RFC 3339 text within the nanosecond range, event "stats" or "final", every other
// field a non-negative integer. All fields are required but the client's four percentile gauges,
// which default to 0. The failure text is for diagnostics only; callers do not show it.
template <StatsRecord T>
std::expected<T, std::string> record_from_json(const boost::json::object& object);

// Plain form: one member per field, "timestamp" as the signed nanosecond integer.
template <StatsRecord T>
void append_record_json(std::string& out, const T& data);
template <StatsRecord T>
boost::json::object record_to_json(const T& data);

// A member with an already written JSON value, merged into a record's text at its key's place.
struct JsonMember {
    std::string_view key;   // must not be a key of the record form
    std::string_view json;  // the value's JSON text
};

// The members of the record form that a writer keeps: bit i keeps field i (declaration order),
// the next bit "sequence", the one after it "tag". A projection selects keys while the record is
// written instead of building an object and pruning it.
using RecordKeys = std::uint32_t;
inline constexpr RecordKeys kEveryRecordKey = ~RecordKeys{0};

// The bit of a record-form key name; 0 for a name that is no key of the type's record form.
template <StatsRecord T>
constexpr RecordKeys record_key_bit(std::string_view name) noexcept {
    using Traits = RecordTraits<T>;
    static_assert(Traits::field_count + 2 <= 32);
    for (std::size_t i = 0; i < Traits::field_count; ++i) {
        if (Traits::field_names[i] == name) return RecordKeys{1} << i;
    }
    if (name == "sequence") return RecordKeys{1} << Traits::field_count;
    if (name == "tag") return RecordKeys{1} << (Traits::field_count + 1);
    return 0;
}

// Record form: the plain form plus "tag" and "sequence", "timestamp" as format_timestamp text.
// Only the members in `keep` are written; `extra`, when given, always is.
template <StatsRecord T>
void append_record_json_with_sequence(std::string& out, const T& data, std::string_view tag,
                                      std::uint64_t sequence, std::optional<JsonMember> extra = std::nullopt,
                                      RecordKeys keep = kEveryRecordKey);
template <StatsRecord T>
boost::json::object record_json_with_sequence(const T& data, std::string_view tag, std::uint64_t sequence);
// The same record form with the tag given as its JSON text (quoted and escaped, see
// quoted_json_string), for writers of many records of one tag.
template <StatsRecord T>
void append_record_json_quoted_tag(std::string& out, const T& data, std::string_view quoted_tag,
                                   std::uint64_t sequence);
std::string quoted_json_string(std::string_view text);

// Diagnostic text: "ServerStats { timestamp: 5, event: Stats, uptime_ms: 9, ... }".
std::string_view debug_text(EventKind event) noexcept;
template <StatsRecord T>
std::string debug_text(const T& data);
template <StatsRecord T>
std::string debug_text(const Record<T>& record);
std::string debug_text(const BufferMetadata& metadata);

#define CORVANTIS_MODELS_EXTERN_RECORD(T)                                                                \
    extern template std::expected<T, std::string> record_from_json<T>(const boost::json::object&);       \
    extern template void append_record_json<T>(std::string&, const T&);                                  \
    extern template boost::json::object record_to_json<T>(const T&);                                     \
    extern template void append_record_json_quoted_tag<T>(std::string&, const T&, std::string_view,      \
                                                          std::uint64_t);                                \
    extern template void append_record_json_with_sequence<T>(                                            \
        std::string&, const T&, std::string_view, std::uint64_t, std::optional<JsonMember>, RecordKeys); \
    extern template boost::json::object record_json_with_sequence<T>(const T&, std::string_view,         \
                                                                     std::uint64_t);                     \
    extern template std::string debug_text<T>(const T&);                                                 \
    extern template std::string debug_text<T>(const Record<T>&);

CORVANTIS_MODELS_EXTERN_RECORD(ClientStats)
CORVANTIS_MODELS_EXTERN_RECORD(ServerStats)
#undef CORVANTIS_MODELS_EXTERN_RECORD

}  // namespace corvantis::models

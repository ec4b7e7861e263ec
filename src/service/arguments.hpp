// Query arguments: the one set of parsers that turns the texts of a query string or of MCP tool
// arguments into typed values, with a fixed one-line message for every refusal. Both front ends
// call these, so an argument is refused with the same words everywhere.
//
// The parsers are pure: the caps they enforce are passed in by the caller, who reads them from the
// shared application state at each call (see service/app_state.hpp for the state-taking forms).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "storage/tasks/messages.hpp"

namespace corvantis::service {

using storage::Direction;

// A refusal: the message that reaches the client word for word.
template <class T>
using Parsed = std::expected<T, std::string>;

// The decimal grammar of every numeric argument: an optional "+", then one or more ASCII digits,
// nothing else, the value within unsigned 64 bits. Nothing when the text does not follow it.
std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept;

// A positive number up to `max_query_limit`. Absent: `fallback` (the operation's default, see
// contracts.hpp), which is held against the cap like a given value.
Parsed<std::uint64_t> parse_limit(std::optional<std::string_view> text, std::uint64_t fallback,
                                  std::uint64_t max_query_limit);
// The checks of parse_limit on a number already read: 0 refused, then the cap.
Parsed<void> check_limit(std::uint64_t limit, std::uint64_t max_query_limit);
// Absent: 1.
Parsed<std::uint64_t> parse_min_delta(std::optional<std::string_view> text);
// Required: absent is refused with the same message as a bad value.
Parsed<std::uint64_t> parse_min_value(std::optional<std::string_view> text);
// Absent: 2; at most 3600.
Parsed<std::uint64_t> parse_skew_secs(std::optional<std::string_view> text);
// Absent: no threshold.
Parsed<std::optional<std::uint64_t>> parse_rtt_warn_ns(std::optional<std::string_view> text);
// Absent: 0.
Parsed<std::uint64_t> parse_gap(std::optional<std::string_view> text);
// Non-negative; the caller refuses an absent seq first.
Parsed<std::uint64_t> parse_seq(std::string_view text);
// Absent: `fallback`, which is held against the cap like a given value. `name` is "samples" or
// "limit"; the cap is endpoints.series_max_points.
Parsed<std::uint64_t> parse_capped_count(std::string_view name, std::optional<std::string_view> text,
                                         std::uint64_t fallback, std::uint64_t series_max_points);
// "forward" or "backward", exactly; the caller picks the default for an absent text.
Parsed<Direction> parse_direction(std::string_view text);

enum class EpisodeKind : std::uint8_t { Counter, Gauge, Session };
// With a kind: "counter", "gauge" or "session". Without: Gauge for one of the seven client gauge
// names, else Counter.
Parsed<EpisodeKind> parse_episode_kind(std::optional<std::string_view> kind,
                                       std::optional<std::string_view> field);

// The window of the fleet operations: the newest n records of each tag, or the records whose
// sender timestamps lie within the bounds (inclusive; an absent bound is open).
struct SamplesWindow {
    std::uint64_t samples = 0;
    friend bool operator==(const SamplesWindow&, const SamplesWindow&) = default;
};
struct TimeWindow {
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};
using WindowSelection = std::variant<SamplesWindow, TimeWindow>;

// The optional bounds of a time window, each read as RFC 3339 (the reader's message, which does not
// name the argument, on failure); an absent bound stays absent. Their order is the caller's check.
Parsed<TimeWindow> parse_time_bounds(std::optional<std::string_view> from,
                                     std::optional<std::string_view> to);

// Samples (capped by endpoints.max_query_limit) or from/to, never both; none of the three: 60.
Parsed<WindowSelection> parse_window(std::optional<std::string_view> samples,
                                     std::optional<std::string_view> from, std::optional<std::string_view> to,
                                     std::uint64_t max_query_limit);

// The keys a projection keeps.
using FieldSet = std::unordered_set<std::string>;
// The projectable keys of each record type: "tag", "sequence", then the record's fields in order.
std::span<const std::string_view> client_field_names() noexcept;
std::span<const std::string_view> server_field_names() noexcept;
// Absent: no projection. Otherwise the named fields plus "tag", "sequence", "timestamp" (and
// "delta" when allowed).
Parsed<std::optional<FieldSet>> parse_fields(std::optional<std::string_view> text,
                                             std::span<const std::string_view> valid_names,
                                             bool delta_allowed);

// The refusal of a follow cursor that is not of either form.
inline constexpr std::string_view kSeriesCursorForm = "after must be TAG:RUN:SEQUENCE or TAG:SEQUENCE";

// One follow cursor of the series operation, its tag already split off.
struct SeriesCursor {
    std::optional<std::uint64_t> run;
    std::uint64_t sequence = 0;
    friend bool operator==(const SeriesCursor&, const SeriesCursor&) = default;
};
// "RUN:SEQUENCE" (RUN: 16 lowercase hex digits) or the older "SEQUENCE".
Parsed<SeriesCursor> parse_series_cursor(std::string_view text);

// cells = tags x points x (fields + 1), saturating. The limit is series_max_cells, or for a call
// from the MCP server the smaller of it and mcp_series_max_cells.
Parsed<void> check_series_cells(bool from_mcp, std::uint64_t tags, std::uint64_t points, std::uint64_t fields,
                                std::uint64_t series_max_cells, std::uint64_t mcp_series_max_cells);

// The tag selection of the fleet operations: an exact tag and a byte substring, both optional; an
// empty substring keeps every tag.
bool tag_matches_filter(std::string_view tag, std::optional<std::string_view> filter_tag,
                        std::optional<std::string_view> tag_contains) noexcept;

// The first character of `text` that is not an ASCII letter, digit, "-" or "_", whole (all of its
// UTF-8 bytes); nothing when every character passes. A fault in the UTF-8 shows as U+FFFD.
std::optional<std::string> find_invalid_tag_char(std::string_view text);

}  // namespace corvantis::service

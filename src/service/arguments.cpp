// The query-argument parsers. Each numeric parser applies the decimal grammar, then the positive or
// non-negative rule, then its cap; the first failing step decides the message.
#include "service/arguments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "models/records.hpp"
#include "models/timestamp.hpp"
#include "service/contracts.hpp"
#include "text/space.hpp"
#include "text/utf8.hpp"
#include "util/saturating.hpp"

namespace corvantis::service {
namespace {

using util::saturating_mul;

// The cap that parse_skew_secs applies after the non-negative check: a skew of 3600 passes and
// 3601 is refused with a message naming both numbers.
constexpr std::uint64_t kMaxSkewSecs = 3600;

// Shared by parse_limit and check_limit, so a limit that is not a number and a limit of zero are
// refused with the same words.
constexpr std::string_view kLimitMessage = "limit must be a positive integer";

// The message names the configuration key that raises the cap. For example, limit 500 against a
// cap of 200 gives "limit 500 exceeds maximum 200 (configure endpoints.max_query_limit to raise)".
std::string limit_exceeds(std::uint64_t limit, std::uint64_t max) {
    return fmt::format("limit {} exceeds maximum {} (configure endpoints.max_query_limit to raise)", limit,
                       max);
}

// A number of at least 1, or `message`.
Parsed<std::uint64_t> positive(std::string_view text, std::string_view message) {
    // The grammar failure and a zero share the caller's message, so "", "abc" and "0" all get one
    // refusal. An empty text fails the grammar, which is how parse_min_value turns an absent
    // argument into a refusal.
    const auto value = parse_decimal(text);
    if (!value || *value == 0) return std::unexpected(std::string(message));
    return *value;
}

// Any number, or `message`.
Parsed<std::uint64_t> non_negative(std::string_view text, std::string_view message) {
    // Like positive but zero passes, so only the decimal grammar can refuse.
    const auto value = parse_decimal(text);
    if (!value) return std::unexpected(std::string(message));
    return *value;
}

// clang-format off
constexpr std::array<std::string_view, 24> kClientFieldNames = {
    "tag", "sequence", "timestamp", "event", "uptime_ms", "sent", "received", "rtt_avg_ns", "rtt_min_ns",
    "rtt_max_ns", "rtt_p50_ns", "rtt_p90_ns", "rtt_p95_ns", "rtt_p99_ns", "lost", "reordered", "duplicated",
    "too_low", "too_high", "send_error", "recv_error", "icmp_port_unreachable", "icmp_host_unreachable",
    "icmp_network_unreachable"};
// These arrays are what client_field_names and server_field_names hand out, and parse_fields
// checks each named field against one of them; both start with the same five keys.
constexpr std::array<std::string_view, 11> kServerFieldNames = {
    "tag", "sequence", "timestamp", "event", "uptime_ms", "packets_received", "packets_sent", "invalid_key",
    "decode_error", "recv_error", "send_error"};
// clang-format on

bool is_lower_hex(char c) noexcept {
    // Only the lowercase letters count, so parse_series_cursor refuses a run written in uppercase
    // instead of reading it.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

// One leading "+" is dropped before the empty check, so "+" alone is refused just like "". Texts
// such as "++1", "-1" and " 1" fail at the digit test.
std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // This is true exactly when value * 10 + digit would pass UINT64_MAX, and it is checked
        // before multiplying so the value never wraps. At the last digit of
        // "18446744073709551616", value is 1844674407370955161 and (UINT64_MAX - 6) / 10 is
        // 1844674407370955160, so the text is refused; with a final 5 the bound is
        // 1844674407370955161 and the text passes.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A given text replaces the fallback before any check, and a zero is refused by check_limit rather
// than here, so a given value and the fallback meet the same rules. With the text absent, a
// fallback of 20 and a cap of 10, the result is "limit 20 exceeds maximum 10 (...)".
Parsed<std::uint64_t> parse_limit(std::optional<std::string_view> text, std::uint64_t fallback,
                                  std::uint64_t max_query_limit) {
    std::uint64_t limit = fallback;
    if (text) {
        const auto parsed = parse_decimal(*text);
        if (!parsed) return std::unexpected(std::string(kLimitMessage));
        limit = *parsed;
    }
    if (auto checked = check_limit(limit, max_query_limit); !checked) return std::unexpected(checked.error());
    return limit;
}

// Zero is tested before the cap, so with a cap of 0 a limit of 0 still gets the positive-integer
// message, not the exceeds message.
Parsed<void> check_limit(std::uint64_t limit, std::uint64_t max_query_limit) {
    if (limit == 0) return std::unexpected(std::string(kLimitMessage));
    if (limit > max_query_limit) return std::unexpected(limit_exceeds(limit, max_query_limit));
    return {};
}

// The default is returned without parsing, while a given text must be at least 1.
Parsed<std::uint64_t> parse_min_delta(std::optional<std::string_view> text) {
    if (!text) return kMinDeltaDefault;
    return positive(*text, "min_delta must be a positive integer");
}

// An absent value becomes an empty view, which the decimal grammar refuses, so absence and a bad
// value produce the same refusal.
Parsed<std::uint64_t> parse_min_value(std::optional<std::string_view> text) {
    return positive(text.value_or(std::string_view()), "min_value must be a positive integer");
}

// The cap is applied only to a value that parsed; a malformed text keeps the non-negative message.
// The default is returned without being held against the cap.
Parsed<std::uint64_t> parse_skew_secs(std::optional<std::string_view> text) {
    if (!text) return kSkewSecsDefault;
    auto parsed = non_negative(*text, "skew_secs must be a non-negative integer");
    if (parsed && *parsed > kMaxSkewSecs) {
        return std::unexpected(fmt::format("skew_secs {} exceeds maximum {}", *parsed, kMaxSkewSecs));
    }
    return parsed;
}

// The optional inside the expected separates "no threshold" (success, empty) from a refusal. The
// error is moved into a new unexpected because the two expected types differ.
Parsed<std::optional<std::uint64_t>> parse_rtt_warn_ns(std::optional<std::string_view> text) {
    if (!text) return std::optional<std::uint64_t>();
    auto parsed = positive(*text, "rtt_warn_ns must be a positive integer");
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return std::optional<std::uint64_t>(*parsed);
}

// Zero is allowed here; only the grammar refuses.
Parsed<std::uint64_t> parse_gap(std::optional<std::string_view> text) {
    if (!text) return kGapDefault;
    return non_negative(*text, "gap must be a non-negative integer");
}

// The caller refuses an absent seq before this is reached, so only a present text is judged.
Parsed<std::uint64_t> parse_seq(std::string_view text) {
    return non_negative(text, "seq must be a non-negative integer");
}

// `name` goes into both messages. With name "samples", the text "0" gives "samples must be a
// positive integer". With the text absent, a fallback of 60 and a cap of 50, the result is
// "samples 60 exceeds maximum 50 (...)".
Parsed<std::uint64_t> parse_capped_count(std::string_view name, std::optional<std::string_view> text,
                                         std::uint64_t fallback, std::uint64_t series_max_points) {
    std::uint64_t count = fallback;
    if (text) {
        auto parsed = positive(*text, fmt::format("{} must be a positive integer", name));
        if (!parsed) return parsed;
        count = *parsed;
    }
    if (count > series_max_points) {
        return std::unexpected(
            fmt::format("{} {} exceeds maximum {} (configure endpoints.series_max_points to raise)", name,
                        count, series_max_points));
    }
    return count;
}

// The match is exact and case-sensitive: "Forward" or " forward" is refused, and the message
// quotes the text as received.
Parsed<Direction> parse_direction(std::string_view text) {
    if (text == "forward") return Direction::Forward;
    if (text == "backward") return Direction::Backward;
    return std::unexpected(fmt::format("invalid direction '{}': must be 'forward' or 'backward'", text));
}

// A kind, when given, decides alone and the field is ignored. Without a kind, the field is looked
// up among the client gauge names only, and an unknown or absent field gives Counter instead of a
// refusal.
Parsed<EpisodeKind> parse_episode_kind(std::optional<std::string_view> kind,
                                       std::optional<std::string_view> field) {
    if (kind) {
        if (*kind == "counter") return EpisodeKind::Counter;
        if (*kind == "gauge") return EpisodeKind::Gauge;
        if (*kind == "session") return EpisodeKind::Session;
        return std::unexpected(
            fmt::format("invalid kind '{}': must be 'counter', 'gauge', or 'session'", *kind));
    }
    if (field) {
        const auto& gauges = models::RecordTraits<models::ClientStats>::gauge_names;
        if (std::find(gauges.begin(), gauges.end(), *field) != gauges.end()) return EpisodeKind::Gauge;
    }
    return EpisodeKind::Counter;
}

// The checks run in order: the combination, then the samples value, then the cap, so
// "samples=0&from=x" reports the combination. Equal from and to pass because only a strictly later
// from is refused, and with one bound absent there is no order check.
Parsed<WindowSelection> parse_window(std::optional<std::string_view> samples,
                                     std::optional<std::string_view> from, std::optional<std::string_view> to,
                                     std::uint64_t max_query_limit) {
    if (samples) {
        if (from || to) return std::unexpected(std::string("samples cannot be combined with from or to"));
        auto count = positive(*samples, "samples must be a positive integer");
        if (!count) return std::unexpected(std::move(count.error()));
        if (*count > max_query_limit) {
            return std::unexpected(
                fmt::format("samples {} exceeds maximum {} (configure endpoints.max_query_limit to raise)",
                            *count, max_query_limit));
        }
        return SamplesWindow{*count};
    }
    if (!from && !to) return SamplesWindow{kWindowSamplesDefault};
    auto window = parse_time_bounds(from, to);
    if (!window) return std::unexpected(std::move(window.error()));
    if (window->from && window->to && *window->to < *window->from) {
        return std::unexpected(std::string("from is after to"));
    }
    return *window;
}

// The from bound is parsed first, so when both bounds are bad the client sees the from error.
Parsed<TimeWindow> parse_time_bounds(std::optional<std::string_view> from,
                                     std::optional<std::string_view> to) {
    TimeWindow window;
    if (from) {
        auto parsed = models::parse_timestamp(*from);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        window.from = *parsed;
    }
    if (to) {
        auto parsed = models::parse_timestamp(*to);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        window.to = *parsed;
    }
    return window;
}

// The span views a namespace-scope constexpr array, so it stays valid for the whole run of the
// program.
std::span<const std::string_view> client_field_names() noexcept {
    return kClientFieldNames;
}
std::span<const std::string_view> server_field_names() noexcept {
    return kServerFieldNames;
}

// Items are split at each comma and trimmed, and empty ones are skipped, so "a,,b" and a trailing
// comma are fine but "," alone is refused. "delta" is judged only by delta_allowed, whatever
// valid_names holds, and repeats collapse in the set. For example, "rtt_avg_ns, lost" with delta
// allowed gives rtt_avg_ns, lost, tag, sequence, timestamp and delta.
Parsed<std::optional<FieldSet>> parse_fields(std::optional<std::string_view> text,
                                             std::span<const std::string_view> valid_names,
                                             bool delta_allowed) {
    if (!text) return std::optional<FieldSet>();
    FieldSet fields;
    std::string_view rest = *text;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = text::trim(rest.substr(0, comma));
        if (!item.empty()) {
            const bool known = item == "delta" ? delta_allowed
                                               : std::find(valid_names.begin(), valid_names.end(), item) !=
                                                     valid_names.end();
            if (!known) return std::unexpected(fmt::format("unknown field '{}'", item));
            fields.emplace(item);
        }
        // substr with npos took the whole rest as the last item, so the loop ends after handling
        // it.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (fields.empty()) return std::unexpected(std::string("fields must name at least one field"));
    // The fixed keys are added only after the empty check, so they cannot make an all-empty list
    // pass.
    fields.emplace("tag");
    fields.emplace("sequence");
    fields.emplace("timestamp");
    if (delta_allowed) fields.emplace("delta");
    return std::optional<FieldSet>(std::move(fields));
}

// The colons are counted first, so a text with two or more colons gets the form message before any
// part is read. With no colon the run stays absent. For example, "00000000000000ff:42" gives run
// 255 and sequence 42, while "00000000000000ff:" fails at the sequence.
Parsed<SeriesCursor> parse_series_cursor(std::string_view text) {
    const auto colons = std::count(text.begin(), text.end(), ':');
    if (colons > 1) return std::unexpected(std::string(kSeriesCursorForm));
    SeriesCursor cursor;
    std::string_view sequence = text;
    if (colons == 1) {
        const std::size_t colon = text.find(':');
        const std::string_view run = text.substr(0, colon);
        if (run.size() != 16 || !std::all_of(run.begin(), run.end(), is_lower_hex)) {
            return std::unexpected(std::string("after run must be 16 lowercase hex digits"));
        }
        std::uint64_t value = 0;
        for (const char c : run) {
            // Each digit shifts the value up 4 bits, so the 16 digits fill exactly 64 bits and the
            // first digit ends up highest.
            value = (value << 4) | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        cursor.run = value;
        sequence = text.substr(colon + 1);
    }
    const auto parsed = parse_decimal(sequence);
    if (!parsed) return std::unexpected(std::string("after sequence must be a non-negative integer"));
    cursor.sequence = *parsed;
    return cursor;
}

Parsed<void> check_series_cells(bool from_mcp, std::uint64_t tags, std::uint64_t points, std::uint64_t fields,
                                std::uint64_t series_max_cells, std::uint64_t mcp_series_max_cells) {
    // The +1 is guarded at UINT64_MAX so the factor cannot wrap to zero and let an oversized
    // request pass.
    const std::uint64_t field_factor = fields == UINT64_MAX ? UINT64_MAX : fields + 1;
    // For example, 3 tags, 60 points and 2 fields give 3 x 60 x 3 = 540 cells.
    const std::uint64_t cells = saturating_mul(saturating_mul(tags, points), field_factor);
    std::uint64_t limit = series_max_cells;
    std::string_view key = "endpoints.series_max_cells";
    // The MCP limit replaces the general one only when it is smaller, and the key in the message
    // then names the setting that actually applied.
    if (from_mcp && mcp_series_max_cells < series_max_cells) {
        limit = mcp_series_max_cells;
        key = "mcp.series_max_cells";
    }
    if (cells > limit) {
        return std::unexpected(
            fmt::format("cells {} exceeds maximum {} (configure {} to raise)", cells, limit, key));
    }
    return {};
}

bool tag_matches_filter(std::string_view tag, std::optional<std::string_view> filter_tag,
                        std::optional<std::string_view> tag_contains) noexcept {
    // Both filters must hold. The exact tag is tested first, and an empty substring matches every
    // tag.
    if (filter_tag && tag != *filter_tag) return false;
    if (!tag_contains || tag_contains->empty()) return true;
    return tag.find(*tag_contains) != std::string_view::npos;
}

// The scan advances by the UTF-8 sequence length from text::sequence_at, so a failing multibyte
// character is returned with all of its bytes. For example, "hé" returns "é", and a malformed
// sequence returns the replacement character instead of its raw bytes.
std::optional<std::string> find_invalid_tag_char(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const bool passes = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            c == '-' || c == '_';
        const text::Sequence sequence = text::sequence_at(text, at);
        if (!passes) {
            if (!sequence.valid) return std::string(text::replacement_character);
            return std::string(text.substr(at, sequence.length));
        }
        at += sequence.length;
    }
    return std::nullopt;
}

}  // namespace corvantis::service

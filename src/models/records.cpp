// Record helpers that do not depend on the record type: event and ring-metadata diagnostics, and
// the classification of field names for the series operation.
#include <fmt/format.h>

#include "json/writer.hpp"
#include "models/counters.hpp"
#include "models/record_json.hpp"

namespace corvantis::models {

// Any value other than Final gives "Stats", as event_from_column reads any column other than 1 as
// Stats.
std::string_view debug_text(EventKind event) noexcept {
    return event == EventKind::Final ? "Final" : "Stats";
}

// Meant to be built once per tag and passed to append_record_json_quoted_tag for every record of
// that tag.
std::string quoted_json_string(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

std::string debug_text(const BufferMetadata& m) {
    // Doubled braces are fmt's escape for literal braces around the field list.
    return fmt::format(
        "BufferMetadata {{ capacity: {}, min_sequence: {}, max_sequence: {}, count: {}, oldest_timestamp: "
        "{}, "
        "newest_timestamp: {} }}",
        m.capacity, m.min_sequence, m.max_sequence, m.count, m.oldest_timestamp, m.newest_timestamp);
}

namespace {
// Counter names are checked before gauge names; timestamp, event and uptime_ms are in neither
// list, so they classify as unknown.
template <StatsRecord T>
std::optional<MetricKind> classify_in(std::string_view name) {
    using Traits = RecordTraits<T>;
    if (detail::find_name(Traits::counter_names, name)) return MetricKind::Counter;
    if (detail::find_name(Traits::gauge_names, name)) return MetricKind::Gauge;
    return std::nullopt;
}
}  // namespace

// Any record_type other than "client" is looked up as server, e.g. ("server", "uptime_ms") fails
// with "unknown field 'uptime_ms'".
std::expected<MetricKind, std::string> classify_field(std::string_view record_type, std::string_view name) {
    const auto kind =
        record_type == "client" ? classify_in<ClientStats>(name) : classify_in<ServerStats>(name);
    if (!kind) return std::unexpected(fmt::format("unknown field '{}'", name));
    return *kind;
}

}  // namespace corvantis::models

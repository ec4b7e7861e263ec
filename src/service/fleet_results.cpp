// The fleet answers' builders and orders. Every object comes out with its keys in ascending byte
// order: the aggregate and eviction rows through the canonical writer, the episode and span objects
// written by hand in that order.
#include "service/fleet_results.hpp"

#include <algorithm>
#include <array>

#include "json/writer.hpp"
#include "models/records.hpp"
#include "models/timestamp.hpp"
#include "service/arguments.hpp"
#include "util/saturating.hpp"

namespace corvantis::service {
namespace {

using util::saturating_mul;

// A tag is silent once it has said nothing for this many expected intervals.
constexpr std::uint64_t kSilentIntervals = 5;

// Accepts an unsigned value as is and a signed one only when it is zero or more, so -3 gives
// nothing while 7 stored as int64 gives 7; doubles, strings and any other kind give nothing.
std::optional<std::uint64_t> non_negative_integer(const boost::json::value& value) noexcept {
    if (value.is_uint64()) return value.get_uint64();
    if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
    return std::nullopt;
}

// The key's value in `object` when it is a non-negative integer, else 0.
std::uint64_t uint_at(const boost::json::value& object, std::string_view key) noexcept {
    // A value that is not an object, such as a default null value, gives 0 for every key.
    // format_aggregate_row relies on this when a tag has no newest record.
    const auto* fields = object.if_object();
    if (fields == nullptr) return 0;
    const auto* value = fields->if_contains(key);
    if (value == nullptr) return 0;
    return non_negative_integer(*value).value_or(0);
}

// Turns a rank into a severity: "silent" (rank 0) gives 5 and "restarts" (rank 4) gives 1. An
// unknown name gives 0, so it sorts after every known name and never raises a row's severity.
std::uint8_t severity_of_name(std::string_view name) noexcept {
    const auto rank = issue_rank(name);
    return rank ? static_cast<std::uint8_t>(kHealthIssueCount - *rank) : std::uint8_t{0};
}

// The error counters that raise "errors", in the order they are looked at.
constexpr std::array<std::string_view, 5> kClientErrorCounters = {
    "send_error", "recv_error", "icmp_host_unreachable", "icmp_network_unreachable", "icmp_port_unreachable"};
// Server aggregates are judged by these counters instead; the ICMP counters are looked at only for
// client aggregates.
constexpr std::array<std::string_view, 4> kServerErrorCounters = {"send_error", "recv_error", "decode_error",
                                                                  "invalid_key"};

// True as soon as one named counter is a positive integer. A missing or non-integer counter counts
// as 0 through uint_at.
template <std::size_t N>
bool any_counter_raised(const boost::json::value& totals, const std::array<std::string_view, N>& names) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return uint_at(totals, name) > 0; });
}

// Writes the members of one object in the order they are added (the caller adds them in byte
// order); names are plain literals that need no escaping.
class ObjectText {
  public:
    // Writes the opening brace itself and leaves first_ true, so the first member gets no leading
    // comma. The two-argument form with false is for text that already holds members.
    explicit ObjectText(std::string& out) : out_(out) { out_ += '{'; }
    // Continues an object whose opening and first members the caller has written.
    ObjectText(std::string& out, bool first) : out_(out), first_(first) {}
    // Each member call returns the same object, so the callers chain members in the byte order of
    // their names.
    ObjectText& uint(std::string_view name, std::uint64_t value) {
        key(name);
        json::append_uint(out_, value);
        return *this;
    }
    ObjectText& text(std::string_view name, std::string_view value) {
        key(name);
        json::append_string(out_, value);
        return *this;
    }
    // append_timestamp writes bare text, so the quotes around it are added here to make a JSON
    // string.
    ObjectText& timestamp(std::string_view name, std::int64_t nanos) {
        key(name);
        out_ += '"';
        models::append_timestamp(out_, nanos);
        out_ += '"';
        return *this;
    }
    void close() { out_ += '}'; }

  private:
    // Puts a comma before every member but the first. The name is copied without escaping.
    void key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
    }
    std::string& out_;
    bool first_ = true;
};

}  // namespace

// Linear scan over the five names with exact byte comparison, so "Silent" or "loss " gives
// nothing.
std::optional<std::size_t> issue_rank(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kHealthIssueCount; ++i) {
        if (kHealthIssues[i] == name) return i;
    }
    return std::nullopt;
}

HealthVerdict derive_health_verdict(const storage::WindowAggregateResponse& aggregate, std::string_view type,
                                    std::optional<std::uint64_t> rtt_warn_ns) {
    HealthVerdict verdict;
    const bool client = type == kClientType;
    // An expected interval needs at least two samples and a latest timestamp strictly after the
    // earliest. Otherwise there is no interval and the "silent" check below is skipped.
    if (aggregate.samples >= 2 && aggregate.earliest_timestamp && aggregate.latest_timestamp &&
        *aggregate.latest_timestamp > *aggregate.earliest_timestamp) {
        // latest > earliest, so the unsigned difference is the exact span, which may not fit signed.
        const std::uint64_t difference = static_cast<std::uint64_t>(*aggregate.latest_timestamp) -
                                         static_cast<std::uint64_t>(*aggregate.earliest_timestamp);
        // Caps the span at INT64_MAX, so the interval derived from it stays within the signed
        // range.
        const std::uint64_t span = std::min<std::uint64_t>(difference, INT64_MAX);
        // Integer divisions truncate. Example: earliest 0, latest 40,000,000,000 ns and 5 samples
        // give 40,000,000,000 / 4 / 1,000,000 = 10,000 ms. A span shorter than samples - 1 ms
        // gives an interval of 0.
        verdict.expected_interval_ms = span / (aggregate.samples - 1) / kNanosPerMilli;
    }
    // Tests that the interval is present, not that it is non-zero. With an interval of 0, any
    // silence of one second or more counts as silent.
    if (verdict.expected_interval_ms) {
        // Both products saturate instead of wrapping. Example: with an interval of 10,000 ms the
        // limit is 50,000 ms, so 51 seconds of silence is "silent" and 50 seconds is not.
        const std::uint64_t silence_ms = saturating_mul(aggregate.silence_secs, 1000);
        if (silence_ms > saturating_mul(kSilentIntervals, *verdict.expected_interval_ms)) {
            verdict.issues.push_back("silent");
        }
    }
    if (client) {
        const std::uint64_t sent = uint_at(aggregate.totals, "sent");
        const std::uint64_t lost = uint_at(aggregate.totals, "lost");
        // loss_bp = lost * 10,000 / sent. Example: 3 lost of 2,000 sent gives 30,000 / 2,000 = 15.
        // With lost 0 and sent > 0, loss_bp is present as 0 and "loss" is not raised. With sent 0,
        // "loss" can be raised while loss_bp stays absent.
        std::uint64_t scaled = 0;
        if (lost > 0) {
            verdict.issues.push_back("loss");
            scaled = saturating_mul(lost, 10000);
        }
        if (sent > 0) verdict.loss_bp = scaled / sent;
    }
    const bool errors = client ? any_counter_raised(aggregate.totals, kClientErrorCounters)
                               : any_counter_raised(aggregate.totals, kServerErrorCounters);
    if (errors) verdict.issues.push_back("errors");
    // A missing gauge maximum counts as 0, so a threshold of 0 raises "rtt" on every client
    // aggregate.
    if (client && rtt_warn_ns && aggregate.gauge_max.value_or(0) >= *rtt_warn_ns) {
        verdict.issues.push_back("rtt");
    }
    if (aggregate.restarts > 0) verdict.issues.push_back("restarts");
    // Orders by descending severity, which is ascending rank. The sort is stable, so equal names
    // keep their order.
    std::stable_sort(verdict.issues.begin(), verdict.issues.end(), compare_issue_names);
    return verdict;
}

// Keeps the highest severity in the list; an empty list gives 0.
std::uint8_t issues_severity(const std::vector<std::string_view>& issues) noexcept {
    std::uint8_t severity = 0;
    for (const std::string_view issue : issues) severity = std::max(severity, severity_of_name(issue));
    return severity;
}

AggregateRow format_aggregate_row(const storage::WindowAggregateResponse& aggregate, std::string_view tag,
                                  std::string_view type, const std::optional<HealthVerdict>& verdict) {
    // Severity and loss_bp start at 0 and change only when a verdict supplies them.
    AggregateRow row{{}, std::string(tag), type, 0, 0};
    std::string& out = row.json;
    out.reserve(768);  // a client row with its counters is about 500 bytes
    // "counters" sorts before every other key, so the counters go first, through the canonical
    // writer. The ObjectText that follows is built with first false, so its first member gets a
    // comma.
    out += R"({"counters":)";
    json::write(out, aggregate.totals);
    ObjectText object(out, false);
    // Both timestamps are needed; when either is missing, both keys are left out.
    const bool timestamps = aggregate.earliest_timestamp && aggregate.latest_timestamp;
    if (timestamps) object.timestamp("earliest_timestamp", *aggregate.earliest_timestamp);
    // Members follow byte order: earliest_timestamp, expected_interval_ms, intervals, issues,
    // latest_timestamp, loss_bp, restarts, rtt_*, samples, silence_secs, tag, type.
    if (verdict && verdict->expected_interval_ms) object.uint("expected_interval_ms", *verdict->expected_interval_ms);
    object.uint("intervals", aggregate.intervals);
    if (verdict) {
        // The array is written by hand because ObjectText has no array member. A verdict with no
        // issues still writes "issues":[].
        out += R"(,"issues":[)";
        for (std::size_t i = 0; i < verdict->issues.size(); ++i) {
            if (i != 0) out += ',';
            json::append_string(out, verdict->issues[i]);
        }
        out += ']';
        row.severity = issues_severity(verdict->issues);
    }
    if (timestamps) object.timestamp("latest_timestamp", *aggregate.latest_timestamp);
    // Written whenever loss_bp is present, including 0. The row's sort key stays 0 when it is
    // absent.
    if (verdict && verdict->loss_bp) {
        object.uint("loss_bp", *verdict->loss_bp);
        row.loss_bp = *verdict->loss_bp;
    }
    object.uint("restarts", aggregate.restarts);
    // The default value is null, so every RTT field read from the newest record becomes 0 when
    // there is no newest record.
    if (type == kClientType && aggregate.samples >= 1) {
        const boost::json::value none;
        const boost::json::value& newest = aggregate.newest_json ? *aggregate.newest_json : none;
        // rtt_p99_max_ns comes from the window's gauge maximum; the other three come from the
        // newest record.
        object.uint("rtt_max_ns", uint_at(newest, "rtt_max_ns"))
            .uint("rtt_p50_ns", uint_at(newest, "rtt_p50_ns"))
            .uint("rtt_p99_max_ns", aggregate.gauge_max.value_or(0))
            .uint("rtt_p99_ns", uint_at(newest, "rtt_p99_ns"));
    }
    object.uint("samples", aggregate.samples)
        .uint("silence_secs", aggregate.silence_secs)
        .text("tag", tag)
        .text("type", type);
    object.close();
    return row;
}

// Example: severity 5 comes before 1. At equal severity, loss 30 comes before 15, and at equal
// loss the tag decides in byte order.
bool compare_health_rows(const AggregateRow& a, const AggregateRow& b) noexcept {
    if (a.severity != b.severity) return a.severity > b.severity;
    if (a.loss_bp != b.loss_bp) return a.loss_bp > b.loss_bp;
    return a.tag < b.tag;
}

// Compares type texts by content, so "client" rows come before "server" rows.
bool compare_overview_rows(const AggregateRow& a, const AggregateRow& b) noexcept {
    if (a.type != b.type) return a.type < b.type;
    return a.tag < b.tag;
}

// Higher severity comes first and unknown names (severity 0) come last. Equal severities compare
// false, so a stable sort keeps their order.
bool compare_issue_names(std::string_view a, std::string_view b) noexcept {
    return severity_of_name(a) > severity_of_name(b);
}

boost::json::object format_eviction_row(const storage::EvictionRecord& entry, std::string_view type) {
    boost::json::object row;
    // A last_timestamp of 0 is treated as unknown and the key is left out.
    if (entry.last_timestamp != 0) row["last_timestamp"] = models::format_timestamp(entry.last_timestamp);
    row["silence_secs"] = entry.silence_secs;
    row["tag"] = entry.tag;
    row["type"] = type;
    return row;
}

void collect_eviction_rows(const std::vector<storage::EvictionRecord>& log, std::optional<std::string_view> tag,
                           std::optional<std::string_view> tag_contains, std::string_view type,
                           std::vector<boost::json::object>& out) {
    // Keeps log order; a tag that fails the filter is skipped and gets no row.
    for (const auto& entry : log) {
        if (tag_matches_filter(entry.tag, tag, tag_contains)) out.push_back(format_eviction_row(entry, type));
    }
}

// A restart or final report gives its one timestamp as both start and end, its sequence as
// end_sequence, and a peak of 0.
EpisodeKeys episode_keys(const storage::Episode& episode) noexcept {
    struct Keys {
        EpisodeKeys operator()(const storage::episode::Counter& c) const noexcept {
            return {c.start_timestamp, c.end_timestamp, c.end_sequence, c.peak_delta};
        }
        EpisodeKeys operator()(const storage::episode::Gauge& g) const noexcept {
            return {g.start_timestamp, g.end_timestamp, g.end_sequence, g.peak};
        }
        EpisodeKeys operator()(const storage::episode::Restart& r) const noexcept {
            return {r.timestamp, r.timestamp, r.sequence, 0};
        }
        EpisodeKeys operator()(const storage::episode::Final& f) const noexcept {
            return {f.timestamp, f.timestamp, f.sequence, 0};
        }
    };
    return std::visit(Keys{}, episode);
}

void append_episode(std::string& out, const storage::Episode& episode, std::string_view tag,
                    std::string_view type, std::optional<std::string_view> field) {
    // Each branch adds members in byte order. "field" falls between end_timestamp and intervals
    // and is present only when a field was walked. "event" precedes "kind" and "uptime_ms" follows
    // "type".
    ObjectText object(out);
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, storage::episode::Counter> ||
                          std::is_same_v<E, storage::episode::Gauge>) {
                object.uint("end_sequence", e.end_sequence).timestamp("end_timestamp", e.end_timestamp);
                if (field) object.text("field", *field);
                object.uint("intervals", e.intervals);
                if constexpr (std::is_same_v<E, storage::episode::Counter>) {
                    object.text("kind", "counter").uint("peak_delta", e.peak_delta);
                } else {
                    object.text("kind", "gauge").uint("peak", e.peak);
                }
                object.uint("start_sequence", e.start_sequence).timestamp("start_timestamp", e.start_timestamp);
                if constexpr (std::is_same_v<E, storage::episode::Counter>) object.uint("sum_delta", e.sum_delta);
                object.text("tag", tag).text("type", type);
            } else if constexpr (std::is_same_v<E, storage::episode::Restart>) {
                // A point event repeats its sequence and timestamp as both start and end, so it
                // has the same shape as a span.
                object.uint("end_sequence", e.sequence)
                    .timestamp("end_timestamp", e.timestamp)
                    .text("event", models::event_text(e.event))
                    .text("kind", "restart")
                    .uint("previous_uptime_ms", e.previous_uptime_ms)
                    .uint("start_sequence", e.sequence)
                    .timestamp("start_timestamp", e.timestamp)
                    .text("tag", tag)
                    .text("type", type)
                    .uint("uptime_ms", e.uptime_ms);
            } else {
                object.uint("end_sequence", e.sequence)
                    .timestamp("end_timestamp", e.timestamp)
                    .text("kind", "final")
                    .uint("start_sequence", e.sequence)
                    .timestamp("start_timestamp", e.timestamp)
                    .text("tag", tag)
                    .text("type", type)
                    .uint("uptime_ms", e.uptime_ms);
            }
        },
        episode);
    object.close();
}

void sort_episodes(std::vector<EpisodeEntry>& entries) {
    // Fewer than two entries need no ordering.
    if (entries.size() < 2) return;
    const auto& first = entries.front();
    // Tag and type must both match, so one tag name listed under client and under server counts as
    // two tags.
    const bool one_tag = std::all_of(entries.begin(), entries.end(), [&](const EpisodeEntry& e) {
        return e.tag == first.tag && e.type == first.type;
    });
    if (one_tag) {
        std::stable_sort(entries.begin(), entries.end(), [](const EpisodeEntry& a, const EpisodeEntry& b) {
            return a.keys.end_sequence < b.keys.end_sequence;
        });
        return;
    }
    // Entries equal in end_timestamp, tag and end_sequence, such as the same tag name under both
    // types, keep their input order because the sort is stable.
    std::stable_sort(entries.begin(), entries.end(), [](const EpisodeEntry& a, const EpisodeEntry& b) {
        if (a.keys.end_timestamp != b.keys.end_timestamp) return a.keys.end_timestamp < b.keys.end_timestamp;
        if (a.tag != b.tag) return std::string_view(a.tag) < std::string_view(b.tag);
        return a.keys.end_sequence < b.keys.end_sequence;
    });
}

BucketSpanKeys bucket_span_keys(const storage::BucketSpan& span) noexcept {
    // Any span that is not a counter is read as a gauge, whose sum_delta is 0.
    if (const auto* counter = std::get_if<storage::bucket_span::Counter>(&span)) {
        return {counter->peak_delta, counter->sum_delta};
    }
    return {std::get<storage::bucket_span::Gauge>(span).peak, 0};
}

void append_bucket_span(std::string& out, const storage::BucketSpan& span, std::string_view tag,
                        std::string_view type, std::string_view field) {
    ObjectText object(out);
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            constexpr bool counter = std::is_same_v<S, storage::bucket_span::Counter>;
            // Same scheme as episodes: "buckets" sorts first, and "sum_delta" appears only for
            // counters, between start_timestamp and tag.
            object.uint("buckets", s.buckets)
                .uint("end_sequence", s.end_sequence)
                .timestamp("end_timestamp", s.end_timestamp)
                .text("field", field);
            if constexpr (counter) {
                object.text("kind", "counter").uint("peak_delta", s.peak_delta);
            } else {
                object.text("kind", "gauge").uint("peak", s.peak);
            }
            object.uint("start_sequence", s.start_sequence).timestamp("start_timestamp", s.start_timestamp);
            if constexpr (counter) object.uint("sum_delta", s.sum_delta);
            object.text("tag", tag).text("type", type);
        },
        span);
    object.close();
}

std::string format_correlated_result(std::string_view reference_tag, std::string_view type,
                                     std::string_view field, std::string_view kind, bool window_mode) {
    // The top-level keys (checked, match_count, matches, reference) and the reference's keys are
    // written in byte order, with empty counts and lists.
    std::string out = R"({"checked":0,"match_count":0,"matches":[],"reference":{"episodes":[],"field":)";
    json::append_string(out, field);
    out += R"(,"kind":)";
    json::append_string(out, kind);
    // "samples" is written only when window_mode is false; it falls between "kind" and "tag".
    if (!window_mode) out += R"(,"samples":0)";
    out += R"(,"tag":)";
    json::append_string(out, reference_tag);
    out += R"(,"type":)";
    json::append_string(out, type);
    // Closes the reference object and then the outer object.
    out += "}}";
    return out;
}

}  // namespace corvantis::service

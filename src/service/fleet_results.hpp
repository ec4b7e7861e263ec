// The answers of the fleet questions (overview, health, episodes, correlated episodes and bucket
// patterns): the aggregate row of one tag with its health verdict, eviction rows, episode and
// bucket-span objects, and the fixed orders in which every list is returned.
//
// Aggregate rows are JSON objects, because the orders read them by key and a health row is judged
// by what it carries. Episodes and bucket spans stay typed until the final cut: only the entries an
// answer keeps are written, straight into the answer text with their keys in byte order.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.hpp"
#include "storage/tasks/messages.hpp"

namespace corvantis::service {

inline constexpr std::string_view kClientType = models::RecordTraits<models::ClientStats>::type_text;
inline constexpr std::string_view kServerType = models::RecordTraits<models::ServerStats>::type_text;
// Storage keeps nanoseconds; the answers give durations in milliseconds.
inline constexpr std::uint64_t kNanosPerMilli = 1000000;

// ---- health verdict and aggregate rows -------------------------------------------------------

// The issue names in severity order: the position of each is its rank.
inline constexpr std::size_t kHealthIssueCount = 5;
inline constexpr std::string_view kHealthIssues[kHealthIssueCount] = {"silent", "loss", "errors", "rtt",
                                                                       "restarts"};

// The position of an issue name (exact bytes), or nothing for any other text.
std::optional<std::size_t> issue_rank(std::string_view name) noexcept;

// The judgement of one tag's window aggregate.
struct HealthVerdict {
    std::optional<std::uint64_t> loss_bp;               // lost per 10,000 sent, client tags with traffic
    std::optional<std::uint64_t> expected_interval_ms;  // typical spacing of the tag's records
    std::vector<std::string_view> issues;               // names from kHealthIssues, in rank order
};

// The client rules (loss, the client error counters, rtt) apply when `type` is exactly "client".
HealthVerdict derive_health_verdict(const storage::WindowAggregateResponse& aggregate, std::string_view type,
                                    std::optional<std::uint64_t> rtt_warn_ns);

// One tag's row of the overview or health answer: the row's JSON object, written in key order, and
// the keys the answers are ordered by.
struct AggregateRow {
    std::string json;
    std::string tag;
    std::string_view type;      // kClientType or kServerType
    std::uint8_t severity = 0;  // with a verdict: 5 for a silent tag down to 1 for restarts only; else 0
    std::uint64_t loss_bp = 0;  // the verdict's loss_bp, 0 when it has none
};

// Severity of an issue list: 5 minus the best rank among its names, 0 without a known name.
std::uint8_t issues_severity(const std::vector<std::string_view>& issues) noexcept;

// The row: counters, sample and interval counts, silence, timestamps, on client rows with a sample
// the newest record's RTT gauges (0 when missing or not a non-negative integer), and with a verdict
// its keys ("issues" always, "loss_bp" and "expected_interval_ms" when present).
AggregateRow format_aggregate_row(const storage::WindowAggregateResponse& aggregate, std::string_view tag,
                                  std::string_view type, const std::optional<HealthVerdict>& verdict);

// Strict "comes before" tests for a stable sort.
// Health: severity descending, loss_bp descending, tag ascending (bytes).
bool compare_health_rows(const AggregateRow& a, const AggregateRow& b) noexcept;
// Overview: type ascending (every "client" before every "server"), then tag ascending.
bool compare_overview_rows(const AggregateRow& a, const AggregateRow& b) noexcept;
// Issue names by severity, unknown names last.
bool compare_issue_names(std::string_view a, std::string_view b) noexcept;

// ---- eviction rows -----------------------------------------------------------------------------

// {"last_timestamp" (left out when 0),"silence_secs","tag","type"}.
boost::json::object format_eviction_row(const storage::EvictionRecord& entry, std::string_view type);

// Appends, in log order, the row of every entry whose tag passes the filter.
void collect_eviction_rows(const std::vector<storage::EvictionRecord>& log, std::optional<std::string_view> tag,
                           std::optional<std::string_view> tag_contains, std::string_view type,
                           std::vector<boost::json::object>& out);

// ---- episodes ------------------------------------------------------------------------------------

// The ordering keys of one episode: a restart or final report is a single point.
struct EpisodeKeys {
    std::int64_t start_timestamp = 0;
    std::int64_t end_timestamp = 0;
    std::uint64_t end_sequence = 0;
    std::uint64_t peak = 0;  // a counter's peak_delta, a gauge's peak, 0 otherwise
};
EpisodeKeys episode_keys(const storage::Episode& episode) noexcept;

// Appends the episode's object; `field` is the walked field, none for a session walk.
void append_episode(std::string& out, const storage::Episode& episode, std::string_view tag,
                    std::string_view type, std::optional<std::string_view> field);

// One episode with the tag and type it was found under, ready for ordering and output.
struct EpisodeEntry {
    std::string tag;
    std::string_view type;  // kClientType or kServerType
    storage::Episode episode;
    EpisodeKeys keys;
};

// Stable: one tag of one type by end_sequence; several by end_timestamp (signed), tag, end_sequence.
void sort_episodes(std::vector<EpisodeEntry>& entries);

// ---- bucket spans --------------------------------------------------------------------------------

// The ranking keys of a span: a gauge's peak or a counter's peak_delta, then a counter's sum_delta
// (0 for a gauge).
struct BucketSpanKeys {
    std::uint64_t peak = 0;
    std::uint64_t sum_delta = 0;
};
BucketSpanKeys bucket_span_keys(const storage::BucketSpan& span) noexcept;

void append_bucket_span(std::string& out, const storage::BucketSpan& span, std::string_view tag,
                        std::string_view type, std::string_view field);

// ---- correlated ----------------------------------------------------------------------------------

// The answer for a reference without episodes; "samples": 0 only when the window was not given by
// time.
std::string format_correlated_result(std::string_view reference_tag, std::string_view type,
                                     std::string_view field, std::string_view kind, bool window_mode);

}  // namespace corvantis::service

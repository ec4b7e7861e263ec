// The request and result vocabulary of the per-tag computations: which way a window is read, the
// walks of episodes and series, the episodes and bucket spans they find, and the reply payloads the
// computations and the tag actor fill. Storage's messages carry these unchanged, and the query
// layer reads them.
//
// Types that carry records are templates over the record type (ClientStats or ServerStats);
// everything else is shared by both stacks.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "models/records.hpp"
#include "storage/ring/record_blocks.hpp"

namespace corvantis::storage {

using models::BufferMetadata;
using models::EventKind;
using models::MetricKind;
using models::Record;
using models::StatsRecord;

// Which end of a window a limit keeps (and, for BySequence, which way from the anchor).
enum class Direction : std::uint8_t { Forward = 0, Backward = 1 };

// ---- request and result vocabulary -------------------------------------------------------------

namespace episode_spec {
struct Counter {
    std::string field;  // a counter name
    std::uint64_t min_delta = 0;
    std::uint64_t gap = 0;
};
struct Gauge {
    std::string field;  // a gauge name
    std::uint64_t min_value = 0;
    std::uint64_t gap = 0;
};
struct Session {};
}  // namespace episode_spec

// The walk of FindEpisodes.
using EpisodeSpec = std::variant<episode_spec::Counter, episode_spec::Gauge, episode_spec::Session>;

namespace episode {
struct Counter {
    std::uint64_t start_sequence = 0;
    std::uint64_t end_sequence = 0;
    std::int64_t start_timestamp = 0;
    std::int64_t end_timestamp = 0;
    std::uint64_t intervals = 0;
    std::uint64_t sum_delta = 0;
    std::uint64_t peak_delta = 0;
};
struct Gauge {
    std::uint64_t start_sequence = 0;
    std::uint64_t end_sequence = 0;
    std::int64_t start_timestamp = 0;
    std::int64_t end_timestamp = 0;
    std::uint64_t intervals = 0;
    std::uint64_t peak = 0;
};
struct Restart {
    std::uint64_t sequence = 0;
    std::int64_t timestamp = 0;
    std::uint64_t previous_uptime_ms = 0;
    std::uint64_t uptime_ms = 0;
    EventKind event = EventKind::Stats;  // shown as its name, "stats" or "final"
};
struct Final {
    std::uint64_t sequence = 0;
    std::int64_t timestamp = 0;
    std::uint64_t uptime_ms = 0;
};
}  // namespace episode

// One found episode.
using Episode = std::variant<episode::Counter, episode::Gauge, episode::Restart, episode::Final>;

namespace bucket_span {
struct Counter {
    std::uint64_t start_sequence = 0;
    std::uint64_t end_sequence = 0;  // inclusive
    std::int64_t start_timestamp = 0;
    std::int64_t end_timestamp = 0;
    std::uint64_t buckets = 0;
    std::uint64_t sum_delta = 0;
    std::uint64_t peak_delta = 0;
};
struct Gauge {
    std::uint64_t start_sequence = 0;
    std::uint64_t end_sequence = 0;  // inclusive
    std::int64_t start_timestamp = 0;
    std::int64_t end_timestamp = 0;
    std::uint64_t buckets = 0;
    std::uint64_t peak = 0;
};
}  // namespace bucket_span

// One run of matching time buckets.
using BucketSpan = std::variant<bucket_span::Counter, bucket_span::Gauge>;

namespace series_mode {
// Read the newest `samples` records.
struct Samples {
    std::uint64_t samples = 0;
};
// Continue after `after` (exclusive) with at most `limit` points; `run` is the run id the
// caller's cursor was taken under, absent for a cursor that carries none.
struct Follow {
    std::uint64_t after = 0;
    std::uint64_t limit = 0;
    std::optional<std::uint64_t> run;
};
}  // namespace series_mode

// The walk of SeriesWalk.
using SeriesMode = std::variant<series_mode::Samples, series_mode::Follow>;

// One requested series column: a counter's per-interval delta or a gauge's value.
using SeriesField = std::pair<MetricKind, std::string>;

// ---- reply payloads -----------------------------------------------------------------------------

template <StatsRecord T>
struct ActorResponse {
    std::vector<Record<T>> records;  // ascending by sequence
    std::uint64_t count = 0;         // records in this reply; the ring's live count is metadata.count
    BufferMetadata metadata;
    // A Dump reply carries its records here instead of in `records`: copies of the ring's encoded
    // blocks, a sixth of the decoded size, which the answer writer decodes one block at a time.
    RecordBlocks<T> blocks{};
};

// A matching record and the counter's increase over its sequence predecessor.
template <StatsRecord T>
struct ChangeMatch {
    Record<T> record;
    std::uint64_t delta = 0;
};

template <StatsRecord T>
struct ChangesResponse {
    std::vector<ChangeMatch<T>> matches;  // ascending by sequence
    std::uint64_t count = 0;              // entries in `matches`
    BufferMetadata metadata;
};

struct StatusResponse {
    boost::json::value totals;  // the running counter totals, one key per counter
    BufferMetadata metadata;
};

struct WindowAggregateResponse {
    std::uint64_t samples = 0;
    std::uint64_t intervals = 0;
    std::uint64_t restarts = 0;
    boost::json::value totals;
    std::optional<std::int64_t> earliest_timestamp;
    std::optional<std::int64_t> latest_timestamp;
    std::optional<boost::json::value> newest_json;
    std::optional<std::uint64_t> gauge_max;
    std::uint64_t silence_secs = 0;
};

struct EpisodesResponse {
    std::vector<Episode> episodes;  // in the order of the walk
};

struct BucketPatternsResponse {
    std::vector<BucketSpan> spans;  // oldest first
};

struct SeriesWalkResponse {
    std::uint64_t run = 0;
    std::uint64_t cursor = 0;
    std::uint64_t min_sequence = 0;
    std::uint64_t max_sequence = 0;
    bool gap = false;
    bool truncated = false;
    bool reset = false;
    std::vector<std::uint64_t> sequence;
    std::vector<std::int64_t> timestamp;
    std::vector<bool> restart;
    std::vector<std::vector<std::optional<std::uint64_t>>> columns;
    std::uint64_t slots_read = 0;
};

}  // namespace corvantis::storage

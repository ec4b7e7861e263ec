// Request and result vocabulary of the per-tag computations over a ring: scan directions, episode
// walks and episodes, bucket spans, series modes and the computed answers. Shared by storage and the
// query layer; the records inside are the ring's own copies, owned by the answer.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "models/records.hpp"

namespace corvantis::storage {

using models::MetricKind;

// Which end of the matches a limit keeps; results are ascending by sequence either way.
enum class Direction : std::uint8_t { Forward = 0, Backward = 1 };

// A record whose per-interval delta of the asked counter reached the threshold.
template <models::StatsRecord T>
struct ChangeMatch {
    models::Record<T> record;
    std::uint64_t delta = 0;

    friend bool operator==(const ChangeMatch&, const ChangeMatch&) = default;
};

// What a window aggregate found. `totals` and `newest_json` are JSON objects.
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

    friend bool operator==(const WindowAggregateResponse&, const WindowAggregateResponse&) = default;
};

// The three episode walks.
struct CounterWalk {
    std::string field;
    std::uint64_t min_delta = 0;
    std::uint64_t gap = 0;
    friend bool operator==(const CounterWalk&, const CounterWalk&) = default;
};
struct GaugeWalk {
    std::string field;
    std::uint64_t min_value = 0;
    std::uint64_t gap = 0;
    friend bool operator==(const GaugeWalk&, const GaugeWalk&) = default;
};
struct SessionWalk {
    friend bool operator==(const SessionWalk&, const SessionWalk&) = default;
};
using EpisodeSpec = std::variant<CounterWalk, GaugeWalk, SessionWalk>;

struct CounterEpisode {
    std::uint64_t start_sequence = 0;
    std::uint64_t end_sequence = 0;
    std::int64_t start_timestamp = 0;
    std::int64_t end_timestamp = 0;
    std::uint64_t intervals = 0;
    std::uint64_t sum_delta = 0;
    std::uint64_t peak_delta = 0;
    friend bool operator==(const CounterEpisode&, const CounterEpisode&) = default;
};
struct GaugeEpisode {
    std::uint64_t start_sequence = 0;
    std::uint64_t end_sequence = 0;
    std::int64_t start_timestamp = 0;
    std::int64_t end_timestamp = 0;
    std::uint64_t intervals = 0;
    std::uint64_t peak = 0;
    friend bool operator==(const GaugeEpisode&, const GaugeEpisode&) = default;
};
struct RestartEpisode {
    std::uint64_t sequence = 0;
    std::int64_t timestamp = 0;
    std::uint64_t previous_uptime_ms = 0;
    std::uint64_t uptime_ms = 0;
    std::string_view event = "stats";  // "stats" or "final", always one of the two literals
    friend bool operator==(const RestartEpisode&, const RestartEpisode&) = default;
};
struct FinalEpisode {
    std::uint64_t sequence = 0;
    std::int64_t timestamp = 0;
    std::uint64_t uptime_ms = 0;
    friend bool operator==(const FinalEpisode&, const FinalEpisode&) = default;
};
using Episode = std::variant<CounterEpisode, GaugeEpisode, RestartEpisode, FinalEpisode>;

// One run of consecutive matching time buckets; end_sequence is inclusive.
struct CounterSpan {
    std::uint64_t start_sequence = 0;
    std::uint64_t end_sequence = 0;
    std::int64_t start_timestamp = 0;
    std::int64_t end_timestamp = 0;
    std::uint64_t buckets = 0;
    std::uint64_t sum_delta = 0;
    std::uint64_t peak_delta = 0;
    friend bool operator==(const CounterSpan&, const CounterSpan&) = default;
};
struct GaugeSpan {
    std::uint64_t start_sequence = 0;
    std::uint64_t end_sequence = 0;
    std::int64_t start_timestamp = 0;
    std::int64_t end_timestamp = 0;
    std::uint64_t buckets = 0;
    std::uint64_t peak = 0;
    friend bool operator==(const GaugeSpan&, const GaugeSpan&) = default;
};
using BucketSpan = std::variant<CounterSpan, GaugeSpan>;

// Series walk modes: the newest `samples` records, or the points after a follower's cursor.
struct SamplesMode {
    std::uint64_t samples = 0;
    friend bool operator==(const SamplesMode&, const SamplesMode&) = default;
};
struct FollowMode {
    std::uint64_t after = 0;
    std::uint64_t limit = 0;
    std::optional<std::uint64_t> run;  // absent for a cursor of the older form without a run
    friend bool operator==(const FollowMode&, const FollowMode&) = default;
};
using SeriesMode = std::variant<SamplesMode, FollowMode>;

// One requested series column: a counter's per-interval delta or a gauge's value.
using SeriesField = std::pair<MetricKind, std::string>;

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

    friend bool operator==(const SeriesWalkResponse&, const SeriesWalkResponse&) = default;
};

}  // namespace corvantis::storage

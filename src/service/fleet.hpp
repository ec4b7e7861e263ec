// The fleet questions: overview, health, episodes, correlated episodes and bucket patterns. Each
// checks its text arguments in a fixed order (the first refusal is the outcome), lists the live tags
// of the record types it needs (client before server; every listing is made before any is judged,
// and a busy listing wins over a failed one), keeps the tags its filter selects, reads them strictly
// one after another in listing order, and only then decides: a tag that vanished since the listing
// counts nowhere, and the first busy or failed tag in reading order fails the whole call. Every kept
// tag is read even after one has failed.
//
// The HTTP API and the MCP server call these with the texts they received and present the outcome
// their own way. Every operation is a coroutine with owned arguments; `spans` is the caller's span
// stack, into which the storage events go.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "service/app_state.hpp"
#include "service/contracts.hpp"
#include "service/fleet_results.hpp"
#include "service/outcomes.hpp"

namespace corvantis::service {

namespace fleet {
// The overview: one aggregate row per live tag, sorted by type then tag, and the eviction rows of
// the selected types in log order.
struct Overview {
    std::vector<AggregateRow> rows;
    std::vector<boost::json::object> evicted;
};
// The episodes kept after the order and the limit, in their final order.
struct Episodes {
    std::vector<EpisodeEntry> episodes;
    std::optional<std::string> field;  // the walked field; none for a session walk
    bool truncated = false;
};
// A finished answer (health, buckets, correlated).
struct Answer {
    std::string json;
};
}  // namespace fleet

using OverviewResult = std::variant<fleet::Overview, outcome::Busy, outcome::StorageError>;
using EpisodesResult = std::variant<fleet::Episodes, outcome::Busy, outcome::StorageError>;
using FleetAnswerResult = std::variant<fleet::Answer, outcome::Busy, outcome::StorageError>;

// `type` is "client", "server" or "both"; the window is `samples` or `from`/`to` (default the newest
// 60 records of each tag).
boost::asio::awaitable<Outcome<OverviewResult>> get_overview(SharedAppState state, OverviewArguments args,
                                                             logging::SpanStack spans = {});

// The tags with at least one issue, worst first, cut to `limit` (default 20), with per-issue counts
// over every evaluated tag. There is no time window: both front ends refuse `from` and `to` first
// (contract::health).
boost::asio::awaitable<Outcome<FleetAnswerResult>> get_health(SharedAppState state, HealthArguments args,
                                                              logging::SpanStack spans = {});

// Counter, gauge or session episodes of every selected tag, ordered, then cut to `limit` from the
// newest end (direction backward, the default) or the oldest (forward).
boost::asio::awaitable<Outcome<EpisodesResult>> get_episodes(SharedAppState state, EpisodesArguments args,
                                                             logging::SpanStack spans = {});

// The tags of one type whose episodes came within `skew_secs` of the reference tag's episodes,
// ranked by overlap.
boost::asio::awaitable<Outcome<FleetAnswerResult>> get_correlated(SharedAppState state, CorrelatedArguments args,
                                                                  logging::SpanStack spans = {});

// Runs of time buckets of every selected tag in which a field reached its threshold, strongest
// first, cut to `limit`, with counts of the tags evaluated and matched.
boost::asio::awaitable<Outcome<FleetAnswerResult>> get_buckets(SharedAppState state, BucketsArguments args,
                                                               logging::SpanStack spans = {});

// The outcome as the answer text or the ServiceError: an argument error becomes BadRequest, Busy
// "server overloaded" with `retry_after_secs`, StorageError stays.
// {"count","evicted","rows"}.
std::expected<std::string, ServiceError> format_overview_result(std::uint64_t retry_after_secs,
                                                                Outcome<OverviewResult> result);
// {"count","episodes"[,"truncated":true]}.
std::expected<std::string, ServiceError> format_episodes_result(std::uint64_t retry_after_secs,
                                                                Outcome<EpisodesResult> result);
std::expected<std::string, ServiceError> map_fleet_answer(std::uint64_t retry_after_secs,
                                                          Outcome<FleetAnswerResult> result);

}  // namespace corvantis::service

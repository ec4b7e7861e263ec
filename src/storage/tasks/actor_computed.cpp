// The computed queries of a tag actor: each logs that it was received, runs its computation over the
// actor's ring, logs what it found and builds the reply. None of them can fail on any input.
#include "storage/tasks/actor_computed.hpp"

#include <string_view>

#include "logging/log.hpp"
#include "storage/compute/bucket_patterns.hpp"
#include "storage/compute/episodes.hpp"
#include "storage/compute/scans.hpp"
#include "storage/compute/series_walk.hpp"
#include "storage/compute/window_aggregate.hpp"
#include "storage/tasks/debug_text.hpp"
#include "storage/tasks/log_target.hpp"

namespace corvantis::storage {
namespace {

// Widens a container size to the 64-bit width that the log fields and reply counts use, so each
// answer converts sizes the same way.
std::uint64_t size_of(std::size_t n) {
    return static_cast<std::uint64_t>(n);
}
}  // namespace

// Logs every request argument before the scan, so a reply can be matched to the exact arguments
// that produced it; the scan only reads the ring through the view.
template <StatsRecord T>
StorageResponse<T> answer_time_range(const ActorView<T>& actor, const request::TimeRange& args) {
    CV_DEBUG(kTarget, "TimeRange query received", {"tag", actor.tag}, {"from", debug_text(args.from)},
             {"to", debug_text(args.to)}, {"limit", args.limit}, {"direction", debug_text(args.direction)},
             {"event", debug_text(args.event)});
    // The scan applies the limit and direction itself, so the number of records here is what goes
    // back, not how many the range held.
    std::vector<Record<T>> records =
        time_range_scan(actor.ring, args.from, args.to, args.limit, args.direction, args.event);
    // The count is taken before the records are moved into the reply, because the vector is empty
    // after the move.
    const std::uint64_t count = size_of(records.size());
    CV_DEBUG(kTarget, "TimeRange scan complete", {"tag", actor.tag}, {"matches", count});
    // The ring's metadata goes back with every time range answer, whether or not any record
    // matched.
    return response::Ok<T>{ActorResponse<T>{std::move(records), count, actor.ring.metadata()}};
}

// Same shape as the time range answer, but each match carries the record together with its delta,
// and the reply is the Changes variant.
template <StatsRecord T>
StorageResponse<T> answer_find_changes(const ActorView<T>& actor, const request::FindChanges& args) {
    CV_DEBUG(kTarget, "FindChanges query received", {"tag", actor.tag}, {"field", args.field},
             {"min_delta", args.min_delta}, {"from", debug_text(args.from)}, {"to", debug_text(args.to)},
             {"limit", args.limit}, {"direction", debug_text(args.direction)});
    std::vector<ChangeMatch<T>> matches =
        find_changes(actor.ring, args.field, args.min_delta, args.from, args.to, args.limit, args.direction);
    // The count is read before the matches are moved, for the same reason as in the time range
    // answer.
    const std::uint64_t count = size_of(matches.size());
    CV_DEBUG(kTarget, "FindChanges scan complete", {"tag", actor.tag}, {"field", args.field},
             {"matches", count});
    return response::Changes<T>{ChangesResponse<T>{std::move(matches), count, actor.ring.metadata()}};
}

// The fold returns a finished response, so the sample, interval and restart counts in the log come
// from the result rather than from the request.
template <StatsRecord T>
StorageResponse<T> answer_window_aggregate(const ActorView<T>& actor, const request::WindowAggregate& args) {
    CV_DEBUG(kTarget, "WindowAggregate query received", {"tag", actor.tag},
             {"samples", debug_text(args.samples)}, {"from", debug_text(args.from)},
             {"to", debug_text(args.to)}, {"gauge_max", debug_text(args.gauge_max)});
    WindowAggregateResponse result =
        window_aggregate(actor.ring, args.samples, args.from, args.to, args.gauge_max);
    CV_DEBUG(kTarget, "WindowAggregate fold complete", {"tag", actor.tag}, {"samples", result.samples},
             {"intervals", result.intervals}, {"restarts", result.restarts});
    return response::WindowAggregate{std::move(result)};
}

// The reply holds only the episode list, with no count or metadata, so the number of episodes is
// logged but not sent.
template <StatsRecord T>
StorageResponse<T> answer_find_episodes(const ActorView<T>& actor, const request::FindEpisodes& args) {
    CV_DEBUG(kTarget, "FindEpisodes query received", {"tag", actor.tag}, {"walk", debug_text(args.walk)},
             {"samples", debug_text(args.samples)}, {"from", debug_text(args.from)},
             {"to", debug_text(args.to)});
    std::vector<Episode> episodes = find_episodes(actor.ring, args.walk, args.samples, args.from, args.to);
    CV_DEBUG(kTarget, "FindEpisodes walk complete", {"tag", actor.tag},
             {"episodes", size_of(episodes.size())});
    return response::Episodes{EpisodesResponse{std::move(episodes)}};
}

// Passes the metric kind and both thresholds through unchanged; the reply is just the list of
// spans found.
template <StatsRecord T>
StorageResponse<T> answer_bucket_patterns(const ActorView<T>& actor,
                                          const request::FindBucketPatterns& args) {
    CV_DEBUG(kTarget, "FindBucketPatterns query received", {"tag", actor.tag}, {"field", args.field},
             {"kind", debug_text(args.kind)}, {"min_delta", args.min_delta}, {"min_value", args.min_value},
             {"from", debug_text(args.from)}, {"to", debug_text(args.to)});
    std::vector<BucketSpan> spans = find_bucket_patterns(actor.ring, args.field, args.kind, args.min_delta,
                                                         args.min_value, args.from, args.to);
    CV_DEBUG(kTarget, "FindBucketPatterns fold complete", {"tag", actor.tag},
             {"spans", size_of(spans.size())});
    return response::BucketPatterns{BucketPatternsResponse{std::move(spans)}};
}

// The only answer that needs the actor's run id, which the walk carries into its response. The
// requested fields are logged by count only, since the list can be long.
template <StatsRecord T>
StorageResponse<T> answer_series_walk(const ActorView<T>& actor, const request::SeriesWalk& args) {
    CV_DEBUG(kTarget, "SeriesWalk query received", {"tag", actor.tag}, {"walk", debug_text(args.walk)},
             {"fields", size_of(args.fields.size())});
    SeriesWalkResponse result = series_walk(actor.ring, actor.run, args.walk, args.fields);
    // Points, slots read, gap and truncated are logged together so the log shows how far the walk
    // got and whether it stopped short.
    CV_DEBUG(kTarget, "SeriesWalk walk complete", {"tag", actor.tag},
             {"points", size_of(result.sequence.size())}, {"slots_read", result.slots_read},
             {"gap", result.gap}, {"truncated", result.truncated});
    return response::Series{std::move(result)};
}

// Defines all six answers for one record type. The header's extern declarations rely on these
// definitions, so a new record type must be added to both lists.
#define CORVANTIS_STORAGE_COMPUTED(T)                                                                       \
    template StorageResponse<T> answer_time_range<T>(const ActorView<T>&, const request::TimeRange&);       \
    template StorageResponse<T> answer_find_changes<T>(const ActorView<T>&, const request::FindChanges&);   \
    template StorageResponse<T> answer_window_aggregate<T>(const ActorView<T>&,                             \
                                                           const request::WindowAggregate&);                \
    template StorageResponse<T> answer_find_episodes<T>(const ActorView<T>&, const request::FindEpisodes&); \
    template StorageResponse<T> answer_bucket_patterns<T>(const ActorView<T>&,                              \
                                                          const request::FindBucketPatterns&);              \
    template StorageResponse<T> answer_series_walk<T>(const ActorView<T>&, const request::SeriesWalk&);

// Only these two record types exist for callers; any other type links against nothing.
CORVANTIS_STORAGE_COMPUTED(models::ClientStats)
CORVANTIS_STORAGE_COMPUTED(models::ServerStats)
#undef CORVANTIS_STORAGE_COMPUTED

}  // namespace corvantis::storage

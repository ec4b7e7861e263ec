// The six computed queries of a tag actor (time range, changes, window aggregate, episodes, bucket
// patterns, series walk): each runs over the actor's ring, never changes it, and builds the reply.
// The actor logs nothing around these itself; each answer logs its own received and complete events.
#pragma once

#include <cstdint>
#include <string>

#include "storage/ring/columnar.hpp"
#include "storage/tasks/messages.hpp"

namespace corvantis::storage {

// What a computed query sees of its actor: the tag (for log fields), the actor's run id (handed
// out with every series answer) and the ring, read only.
template <StatsRecord T>
struct ActorView {
    const std::string& tag;
    std::uint64_t run;
    const ColumnarBuffer<T>& ring;
};

template <StatsRecord T>
StorageResponse<T> answer_time_range(const ActorView<T>& actor, const request::TimeRange& args);
template <StatsRecord T>
StorageResponse<T> answer_find_changes(const ActorView<T>& actor, const request::FindChanges& args);
template <StatsRecord T>
StorageResponse<T> answer_window_aggregate(const ActorView<T>& actor, const request::WindowAggregate& args);
template <StatsRecord T>
StorageResponse<T> answer_find_episodes(const ActorView<T>& actor, const request::FindEpisodes& args);
template <StatsRecord T>
StorageResponse<T> answer_bucket_patterns(const ActorView<T>& actor, const request::FindBucketPatterns& args);
template <StatsRecord T>
StorageResponse<T> answer_series_walk(const ActorView<T>& actor, const request::SeriesWalk& args);

#define CORVANTIS_STORAGE_EXTERN_COMPUTED(T)                                                                 \
    extern template StorageResponse<T> answer_time_range<T>(const ActorView<T>&, const request::TimeRange&); \
    extern template StorageResponse<T> answer_find_changes<T>(const ActorView<T>&,                           \
                                                              const request::FindChanges&);                  \
    extern template StorageResponse<T> answer_window_aggregate<T>(const ActorView<T>&,                       \
                                                                  const request::WindowAggregate&);          \
    extern template StorageResponse<T> answer_find_episodes<T>(const ActorView<T>&,                          \
                                                               const request::FindEpisodes&);                \
    extern template StorageResponse<T> answer_bucket_patterns<T>(const ActorView<T>&,                        \
                                                                 const request::FindBucketPatterns&);        \
    extern template StorageResponse<T> answer_series_walk<T>(const ActorView<T>&, const request::SeriesWalk&);

CORVANTIS_STORAGE_EXTERN_COMPUTED(models::ClientStats)
CORVANTIS_STORAGE_EXTERN_COMPUTED(models::ServerStats)
#undef CORVANTIS_STORAGE_EXTERN_COMPUTED

}  // namespace corvantis::storage

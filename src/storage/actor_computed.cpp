// Placeholder answers of the computed queries: until the computations over a ring exist, each of
// them is an internal fault, which the actor handles like any fault in a read (logged, reply
// dropped, the caller gets a storage error, the actor keeps serving).
#include "storage/actor_computed.hpp"

#include "util/internal_fault.hpp"

namespace corvantis::storage {
namespace {
[[noreturn]] void refuse(const char* query) {
    throw InternalFault(std::string(query) + " is not available yet");
}
}  // namespace

template <StatsRecord T>
StorageResponse<T> answer_time_range(const ActorView<T>&, const request::TimeRange&) {
    refuse("time range query");
}
template <StatsRecord T>
StorageResponse<T> answer_find_changes(const ActorView<T>&, const request::FindChanges&) {
    refuse("changes query");
}
template <StatsRecord T>
StorageResponse<T> answer_window_aggregate(const ActorView<T>&, const request::WindowAggregate&) {
    refuse("window aggregate");
}
template <StatsRecord T>
StorageResponse<T> answer_find_episodes(const ActorView<T>&, const request::FindEpisodes&) {
    refuse("episode walk");
}
template <StatsRecord T>
StorageResponse<T> answer_bucket_patterns(const ActorView<T>&, const request::FindBucketPatterns&) {
    refuse("bucket pattern walk");
}
template <StatsRecord T>
StorageResponse<T> answer_series_walk(const ActorView<T>&, const request::SeriesWalk&) {
    refuse("series walk");
}

#define CORVANTIS_STORAGE_COMPUTED(T)                                                                       \
    template StorageResponse<T> answer_time_range<T>(const ActorView<T>&, const request::TimeRange&);       \
    template StorageResponse<T> answer_find_changes<T>(const ActorView<T>&, const request::FindChanges&);   \
    template StorageResponse<T> answer_window_aggregate<T>(const ActorView<T>&,                             \
                                                           const request::WindowAggregate&);                \
    template StorageResponse<T> answer_find_episodes<T>(const ActorView<T>&, const request::FindEpisodes&); \
    template StorageResponse<T> answer_bucket_patterns<T>(const ActorView<T>&,                              \
                                                          const request::FindBucketPatterns&);              \
    template StorageResponse<T> answer_series_walk<T>(const ActorView<T>&, const request::SeriesWalk&);

CORVANTIS_STORAGE_COMPUTED(models::ClientStats)
CORVANTIS_STORAGE_COMPUTED(models::ServerStats)
#undef CORVANTIS_STORAGE_COMPUTED

}  // namespace corvantis::storage

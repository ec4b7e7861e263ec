// Every message that travels between the query layer and storage and inside storage: the
// requests and their replies, the commands a dispatcher hands to a tag actor, the actors' idle
// reports and the eviction log entries. The request and result vocabulary they carry is the
// per-tag computations' own (storage/compute/vocabulary.hpp).
//
// Types that carry records are templates over the record type (ClientStats or ServerStats);
// everything else is shared by both stacks. Variant alternatives are declared in the order the
// protocol lists them, so a variant's index is the kind's number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/records.hpp"
#include "runtime/oneshot.hpp"
#include "storage/compute/vocabulary.hpp"
#include "storage/ring/ring_clock.hpp"

namespace corvantis::storage {

// One entry of a dispatcher's log of its last idle evictions.
struct EvictionRecord {
    std::string tag;
    std::int64_t last_timestamp = 0;  // 0 when the ring was empty
    std::uint64_t silence_secs = 0;

    friend bool operator==(const EvictionRecord&, const EvictionRecord&) = default;
};

// ---- requests -----------------------------------------------------------------------------------

namespace request {
template <StatsRecord T>
struct Insert {
    T record;
};
struct Latest {
    std::uint64_t count = 0;
};
struct Oldest {
    std::uint64_t count = 0;
};
struct Dump {};
struct BySequence {
    std::uint64_t sequence = 0;
    std::uint64_t limit = 0;
    Direction direction = Direction::Forward;
};
struct ListTags {};
struct Evictions {};
struct Status {};
struct TimeRange {
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    std::uint64_t limit = 0;
    Direction direction = Direction::Forward;
    std::optional<std::string> event;  // "stats" or "final"
};
struct FindChanges {
    std::string field;
    std::uint64_t min_delta = 0;
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    std::uint64_t limit = 0;
    Direction direction = Direction::Forward;
};
struct WindowAggregate {
    std::optional<std::uint64_t> samples;
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    std::optional<std::string> gauge_max;
};
struct FindEpisodes {
    EpisodeSpec walk;
    std::optional<std::uint64_t> samples;
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
};
struct FindBucketPatterns {
    std::string field;
    MetricKind kind = MetricKind::Counter;
    std::uint64_t min_delta = 0;
    std::uint64_t min_value = 0;
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
};
struct SeriesWalk {
    SeriesMode walk;
    std::vector<SeriesField> fields;
};
}  // namespace request

template <StatsRecord T>
using StorageRequest =
    std::variant<request::Insert<T>, request::Latest, request::Oldest, request::Dump, request::BySequence,
                 request::ListTags, request::Evictions, request::Status, request::TimeRange,
                 request::FindChanges, request::WindowAggregate, request::FindEpisodes,
                 request::FindBucketPatterns, request::SeriesWalk>;

// ---- replies ------------------------------------------------------------------------------------

namespace response {
template <StatsRecord T>
struct Ok {
    ActorResponse<T> payload;
};
struct Inserted {
    std::uint64_t sequence = 0;
};
struct NotFound {};
template <StatsRecord T>
struct SequenceNotFound {
    ActorResponse<T> payload;  // no records, count 0, the ring's metadata
};
struct CapacityExceeded {};
struct Busy {};
struct Tags {
    std::vector<std::string> tags;
};
struct Evictions {
    std::vector<EvictionRecord> entries;  // oldest eviction first
};
struct Status {
    StatusResponse payload;
};
template <StatsRecord T>
struct Changes {
    ChangesResponse<T> payload;
};
struct WindowAggregate {
    WindowAggregateResponse payload;
};
struct Episodes {
    EpisodesResponse payload;
};
struct BucketPatterns {
    BucketPatternsResponse payload;
};
struct Series {
    SeriesWalkResponse payload;
};
}  // namespace response

template <StatsRecord T>
using StorageResponse =
    std::variant<response::Ok<T>, response::Inserted, response::NotFound, response::SequenceNotFound<T>,
                 response::CapacityExceeded, response::Busy, response::Tags, response::Evictions,
                 response::Status, response::Changes<T>, response::WindowAggregate, response::Episodes,
                 response::BucketPatterns, response::Series>;

// Where one request's answer goes; whoever answers consumes it.
template <StatsRecord T>
using ReplySender = runtime::OneshotSender<StorageResponse<T>>;

// ---- inside storage -----------------------------------------------------------------------------

// What travels on a dispatcher's request channel. `tag` is empty for ListTags and Evictions.
template <StatsRecord T>
struct DispatcherMessage {
    std::string tag;
    StorageRequest<T> request;
    ReplySender<T> reply;
    // Further requests that share this message's slot on the channel (a fleet walk asks many tags
    // at once): the dispatcher routes them after this one, in order, each exactly as if it had come
    // alone, with its own reply. Their own `batch` is empty.
    std::vector<DispatcherMessage> batch{};
};

// One actor command: the request of the same kind, unchanged, and the reply channel taken over
// from the dispatcher message. A command carries no tag: an actor serves one tag.
template <StatsRecord T, class Request>
struct Command {
    Request args;
    ReplySender<T> reply;
};

template <StatsRecord T>
using ActorCommand =
    std::variant<Command<T, request::Insert<T>>, Command<T, request::Latest>, Command<T, request::Oldest>,
                 Command<T, request::Dump>, Command<T, request::BySequence>, Command<T, request::Status>,
                 Command<T, request::TimeRange>, Command<T, request::FindChanges>,
                 Command<T, request::WindowAggregate>, Command<T, request::FindEpisodes>,
                 Command<T, request::FindBucketPatterns>, Command<T, request::SeriesWalk>>;

// What an actor offers its dispatcher once its tag has been silent for the idle timeout.
struct IdleReport {
    std::string tag;
    std::uint64_t epoch = 0;
    std::uint64_t processed = 0;      // Insert commands taken so far
    std::int64_t last_timestamp = 0;  // newest record's timestamp, 0 for an empty ring
    std::uint64_t silence_secs = 0;   // whole seconds since the ring's last append
};

// What an actor tells its dispatcher when a fault during an insert has ended it: its ring can no
// longer be trusted, so the dispatcher drops the tag's entry and the next insert starts afresh.
struct ActorFailed {
    std::string tag;
    std::uint64_t epoch = 0;
};

// What travels on the channel from a record type's actors to its dispatcher.
using ActorNotice = std::variant<IdleReport, ActorFailed>;

// The per-record-type numbers a dispatcher is started with.
struct DispatcherSettings {
    std::uint64_t max_tags = 0;
    std::uint64_t buffer_length = 0;
    std::uint64_t index_block_records = 0;
    std::uint64_t bucket_records = 0;
    std::uint64_t columnar_block_records = 0;
    std::uint64_t idle_timeout = 0;  // seconds; 0: never idle
    std::uint64_t handler_channel_size = 0;
    std::uint64_t actor_channel_size = 0;
    // What the actors' rings read the time from, and so what their silence and the idle timeout
    // are measured by: the steady clock, or a test's clock that moves only when the test moves it.
    RingClock clock = &steady_now;
};

// The outcome of send_request when storage cannot be reached.
struct DispatcherClosed {};

}  // namespace corvantis::storage

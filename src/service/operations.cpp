// The operation frame for one storage exchange: send, then classify the reply in a fixed order
// (channel closed, the expected reply, NotFound, Busy, anything else) with exactly one debug event
// per outcome under "corvantis::service".
#include "service/operations.hpp"

#include <fmt/format.h>

#include "models/collect.hpp"
#include "service/arguments.hpp"
#include "service/log_target.hpp"
#include "storage/tasks/debug_text.hpp"

namespace corvantis::service {
namespace {

namespace asio = boost::asio;
using logging::Level;
using models::ClientStats;
using models::ServerStats;
using storage::DispatcherHandle;

// The event texts of one record read.
struct ReadEvents {
    // Logged together with the tag and the reply's count when storage answers with the expected Ok
    // reply.
    std::string_view succeeded;
    // Logged when storage reports that the tag has no ring; the read then ends as
    // outcome::NotFound, which is not an error.
    std::string_view not_found;
    std::string_view busy;
    // Logged with the reply's debug text when the reply matches none of the expected kinds; the
    // read then ends as StorageError.
    std::string_view unexpected;
};

// There is one text set per read kind, so read_records stays the same for latest, oldest and dump,
// and only the logged words differ.
constexpr ReadEvents kLatestEvents{"Latest query succeeded", "Latest query: tag not found",
                                   "Latest query rejected: server overloaded",
                                   "Unexpected dispatcher result for latest"};
constexpr ReadEvents kOldestEvents{"Oldest query succeeded", "Oldest query: tag not found",
                                   "Oldest query rejected: server overloaded",
                                   "Unexpected dispatcher result for oldest"};
constexpr ReadEvents kDumpEvents{"Dump query succeeded", "Dump query: tag not found",
                                 "Dump query rejected: server overloaded",
                                 "Unexpected dispatcher result for dump"};

// Sends one request and classifies the reply in a fixed order: no reply means the channel closed,
// then Ok, NotFound and Busy are tried in turn, and anything left is unexpected. Each path logs
// exactly once and returns at once. When `cut` is set, only that many of the oldest records are
// kept once the answer is built.
template <models::StatsRecord T>
asio::awaitable<QueryResult> read_records(DispatcherHandle<T> dispatcher, std::string tag,
                                          storage::StorageRequest<T> request, ReadEvents events,
                                          std::optional<std::uint64_t> cut, logging::SpanStack spans) {
    auto reply = co_await storage::send_request<T>(dispatcher, tag, std::move(request));
    // An empty reply means the dispatcher channel closed, so there is nothing to classify and the
    // read becomes StorageError.
    if (!reply) {
        CV_LOG_IN(spans, Level::Debug, kTarget, kChannelClosed);
        co_return outcome::StorageError{};
    }
    if (auto* ok = std::get_if<storage::response::Ok<T>>(&*reply)) {
        auto& payload = ok->payload;
        // This event is logged before the tag is moved into the RecordList on the next line,
        // because the moved-from tag could not be logged.
        CV_LOG_IN(spans, Level::Debug, kTarget, events.succeeded, {"tag", tag}, {"count", payload.count});
        // The record list starts as the variant's first alternative, the decoded client records.
        // One of the two assignments below always replaces it, and that is what gives a
        // ServerStats read its own alternative.
        query::Records records{RecordList{std::move(tag), {}}, payload.count, payload.metadata};
        // A dump reply carries encoded block copies. When there are any, they are used; otherwise
        // the decoded records are used, so an empty reply ends up as an empty decoded list.
        if (payload.blocks.size() != 0) {
            records.records.records = std::move(payload.blocks);
        } else {
            records.records.records = std::move(payload.records);
        }
        // The clamp stops the conversion from wrapping where size_t is narrower than 64 bits. For
        // example, a dump of 500 records with a cut of 100 keeps the oldest 100, while count still
        // says 500.
        if (cut) records.records.truncate(static_cast<std::size_t>(std::min<std::uint64_t>(*cut, SIZE_MAX)));
        co_return records;
    }
    // The tag is still intact here, because only the Ok branch moved it.
    if (std::holds_alternative<storage::response::NotFound>(*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, events.not_found, {"tag", tag});
        co_return outcome::NotFound{};
    }
    if (std::holds_alternative<storage::response::Busy>(*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, events.busy, {"tag", tag});
        co_return outcome::Busy{};
    }
    CV_LOG_IN(spans, Level::Debug, kTarget, events.unexpected, {"tag", tag},
              {"other", storage::debug_text(*reply)});
    co_return outcome::StorageError{};
}

// Picks the dispatcher by the type text and runs one record read on it.
template <class MakeRequest>
asio::awaitable<Outcome<QueryResult>> read_by_type(SharedAppState state, std::string tag, std::string type,
                                                   MakeRequest make_request, ReadEvents events,
                                                   std::optional<std::uint64_t> cut,
                                                   logging::SpanStack spans) {
    // The match is exact and case-sensitive, so "Client" or "both" fall through to the argument
    // error that names the given text, and no request is sent.
    if (type == "client") {
        // The `.template` keyword is required because make_request's type is a template parameter;
        // the call builds the ClientStats form of the request.
        co_return co_await read_records<ClientStats>(state->client_dispatcher, std::move(tag),
                                                     make_request.template operator()<ClientStats>(), events,
                                                     cut, std::move(spans));
    }
    if (type == "server") {
        co_return co_await read_records<ServerStats>(state->server_dispatcher, std::move(tag),
                                                     make_request.template operator()<ServerStats>(), events,
                                                     cut, std::move(spans));
    }
    co_return std::unexpected(invalid_type_error(type));
}

// Wraps one request value so that read_by_type can turn it into a StorageRequest of whichever
// record type it picks; the same wrapper serves both types.
template <class Request>
struct RequestOf {
    Request request;
    template <models::StatsRecord T>
    storage::StorageRequest<T> operator()() const {
        return storage::StorageRequest<T>(request);
    }
};

template <models::StatsRecord T>
asio::awaitable<TagsResult> list_tags_on(DispatcherHandle<T> dispatcher, logging::SpanStack spans) {
    // A listing does not concern one tag, so an empty tag string is sent.
    auto reply = co_await storage::send_request<T>(dispatcher, std::string(), storage::request::ListTags{});
    if (!reply) {
        CV_LOG_IN(spans, Level::Debug, kTarget, kChannelClosed);
        co_return outcome::StorageError{};
    }
    if (auto* tags = std::get_if<storage::response::Tags>(&*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, "GET /tags succeeded", {"count", tags->tags.size()});
        co_return tags::Tags{std::move(tags->tags)};
    }
    if (std::holds_alternative<storage::response::Busy>(*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, "List tags rejected: server overloaded");
        co_return outcome::Busy{};
    }
    // NotFound is not expected for a listing, so it lands here with any other reply and becomes
    // StorageError.
    CV_LOG_IN(spans, Level::Debug, kTarget,
              fmt::format("Unexpected dispatcher result for list_tags: {}", storage::debug_text(*reply)));
    co_return outcome::StorageError{};
}

template <models::StatsRecord T>
asio::awaitable<CollectResult> insert_record(DispatcherHandle<T> dispatcher, std::string tag, T record,
                                             logging::SpanStack spans) {
    // The tag is passed here without being moved, because it is still needed for the events and
    // for CapacityExceeded below.
    auto reply = co_await storage::send_request<T>(dispatcher, tag, storage::request::Insert<T>{record});
    if (!reply) {
        CV_LOG_IN(spans, Level::Debug, kTarget, kChannelClosed);
        co_return outcome::StorageError{};
    }
    if (const auto* inserted = std::get_if<storage::response::Inserted>(&*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, "Record inserted successfully", {"tag", tag},
                  {"sequence", inserted->sequence});
        co_return ingest::Inserted{inserted->sequence};
    }
    // An insert treats NotFound as unexpected and reports it as StorageError, not as
    // outcome::NotFound.
    if (std::holds_alternative<storage::response::NotFound>(*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, "Unexpected NotFound on insert", {"tag", tag});
        co_return outcome::StorageError{};
    }
    // This case is kept apart from Busy because it carries the tag, which lets the mapper name the
    // tag in its message.
    if (std::holds_alternative<storage::response::CapacityExceeded>(*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, "Rejecting insert: dispatcher at capacity", {"tag", tag});
        co_return ingest::CapacityExceeded{std::move(tag)};
    }
    if (std::holds_alternative<storage::response::Busy>(*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, "Insert rejected: server overloaded", {"tag", tag});
        co_return outcome::Busy{};
    }
    CV_LOG_IN(spans, Level::Debug, kTarget,
              fmt::format("Unexpected dispatcher response on insert: {}", storage::debug_text(*reply)),
              {"tag", tag});
    co_return outcome::StorageError{};
}

// The limit is parsed before the type is looked at, so a request with both a bad limit and a bad
// type is refused for the limit. Storage already bounds the count, so no cut is passed.
asio::awaitable<Outcome<QueryResult>> read_counted(SharedAppState state, TagLimitArguments args, bool newest,
                                                   logging::SpanStack spans) {
    // The limit is bounded by the shared state's max_query_limit, and a refusal carries the
    // parser's message unchanged.
    auto limit = parse_limit(view(args.limit), kRecordLimitDefault, state->max_query_limit);
    if (!limit) co_return std::unexpected(ArgumentError{std::move(limit.error())});
    if (newest) {
        co_return co_await read_by_type(std::move(state), std::move(args.tag), std::move(args.type),
                                        RequestOf<storage::request::Latest>{{*limit}}, kLatestEvents,
                                        std::nullopt, std::move(spans));
    }
    co_return co_await read_by_type(std::move(state), std::move(args.tag), std::move(args.type),
                                    RequestOf<storage::request::Oldest>{{*limit}}, kOldestEvents,
                                    std::nullopt, std::move(spans));
}

}  // namespace

// These are non-template entry points over list_tags_on, one for each record type.
asio::awaitable<TagsResult> list_tags(DispatcherHandle<ClientStats> dispatcher, logging::SpanStack spans) {
    return list_tags_on<ClientStats>(std::move(dispatcher), std::move(spans));
}

asio::awaitable<TagsResult> list_tags(DispatcherHandle<ServerStats> dispatcher, logging::SpanStack spans) {
    return list_tags_on<ServerStats>(std::move(dispatcher), std::move(spans));
}

// The same exact-text rule applies as in read_by_type; "both" is refused here because
// list_both_tags serves it.
asio::awaitable<Outcome<TagsResult>> list_tags_for_type(SharedAppState state, std::string type,
                                                        logging::SpanStack spans) {
    if (type == "client") co_return co_await list_tags(state->client_dispatcher, std::move(spans));
    if (type == "server") co_return co_await list_tags(state->server_dispatcher, std::move(spans));
    co_return std::unexpected(invalid_type_error(type));
}

// The two listings run one after the other, and the server is asked even when the client side
// failed; join_tag_lists then decides the combined outcome. `spans` is copied for the first call
// so that it can also go to the second.
asio::awaitable<BothTagsResult> list_both_tags(SharedAppState state, logging::SpanStack spans) {
    auto client = co_await list_tags(state->client_dispatcher, spans);
    auto server = co_await list_tags(state->server_dispatcher, spans);
    co_return join_tag_lists(std::move(client), std::move(server));
}

asio::awaitable<Outcome<QueryResult>> get_latest(SharedAppState state, TagLimitArguments args,
                                                 logging::SpanStack spans) {
    return read_counted(std::move(state), std::move(args), true, std::move(spans));
}

asio::awaitable<Outcome<QueryResult>> get_oldest(SharedAppState state, TagLimitArguments args,
                                                 logging::SpanStack spans) {
    return read_counted(std::move(state), std::move(args), false, std::move(spans));
}

// Unlike the counted reads, a missing limit here means no cut at all rather than the default, so
// only a limit that was given is parsed.
asio::awaitable<Outcome<QueryResult>> dump_tag(SharedAppState state, TagLimitArguments args,
                                               logging::SpanStack spans) {
    std::optional<std::uint64_t> cut;
    if (args.limit) {
        auto limit = parse_limit(*args.limit, kRecordLimitDefault, state->max_query_limit);
        if (!limit) co_return std::unexpected(ArgumentError{std::move(limit.error())});
        // The cut is applied in read_records after the full dump has come back from storage.
        cut = *limit;
    }
    co_return co_await read_by_type(std::move(state), std::move(args.tag), std::move(args.type),
                                    RequestOf<storage::request::Dump>{{}}, kDumpEvents, cut,
                                    std::move(spans));
}

asio::awaitable<Outcome<CollectResult>> collect(SharedAppState state, std::string body,
                                                logging::SpanStack spans) {
    // A body that fails to parse is refused with the parser's message before any dispatcher is
    // touched.
    auto payload = models::parse_collect_payload(body);
    if (!payload) co_return std::unexpected(ArgumentError{std::move(payload.error())});
    if (auto* client = std::get_if<models::CollectPayload::Client>(&payload->value)) {
        co_return co_await insert_record<ClientStats>(state->client_dispatcher, std::move(client->tag),
                                                      client->stats, std::move(spans));
    }
    // Any payload that is not the Client alternative is taken as the Server one.
    auto& server = std::get<models::CollectPayload::Server>(payload->value);
    co_return co_await insert_record<ServerStats>(state->server_dispatcher, std::move(server.tag),
                                                  server.stats, std::move(spans));
}

}  // namespace corvantis::service

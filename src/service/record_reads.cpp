// The keyed single-tag reads. Each storage exchange classifies its reply in the frame's order:
// channel closed, the replies the request expects, NotFound, Busy, anything else. Records stay
// typed in the outcome; a field projection only narrows the keys the answer's writer keeps.
#include "service/record_reads.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <type_traits>

#include "models/validation.hpp"
#include "service/log_target.hpp"
#include "service/operations.hpp"
#include "service/results.hpp"
#include "storage/tasks/debug_text.hpp"

namespace corvantis::service {
namespace {

namespace asio = boost::asio;
using logging::Level;
using logging::SpanStack;
using models::ClientStats;
using models::RecordKeys;
using models::ServerStats;
using models::StatsRecord;

// Every argument check below turns its error text into an ArgumentError through this, the error
// side of each Outcome.
ArgumentError refusal(std::string message) {
    return ArgumentError{std::move(message)};
}

// Chosen at compile time, so each read sends to the dispatcher of its own record type.
template <StatsRecord T>
const storage::DispatcherHandle<T>& dispatcher_of(const AppState& state) {
    if constexpr (std::is_same_v<T, ClientStats>) {
        return state.client_dispatcher;
    } else {
        return state.server_dispatcher;
    }
}

// The names parse_fields accepts in a projection of T, which differ between the two record types.
template <StatsRecord T>
std::span<const std::string_view> projectable_names() {
    if constexpr (std::is_same_v<T, ClientStats>) {
        return client_field_names();
    } else {
        return server_field_names();
    }
}

// The keys a parsed field set keeps in records of type T; every key without a set.
template <StatsRecord T>
RecordKeys keys_of(const std::optional<FieldSet>& fields) {
    if (!fields) return models::kEveryRecordKey;
    RecordKeys keys = 0;
    // Each name ORs in its bit for T; a name given twice sets the same bit again and changes
    // nothing.
    for (const auto& name : *fields) keys |= models::record_key_bit<T>(name);
    return keys;
}

// The event texts of one exchange for the replies every operation treats alike.
struct FrameEvents {
    // Event text for a NotFound reply; busy is for Busy and unexpected for any reply of another
    // kind.
    std::string_view not_found;
    std::string_view busy;
    std::string_view unexpected;
    std::optional<std::uint64_t> sequence;  // the requested sequence, shown in the not-found event
};

// The frame's tail for a reply the operation did not take: NotFound, Busy, or a reply of the wrong
// kind (a storage error whose debug text goes into the event).
template <class Result, StatsRecord T>
Result classify_other(const SpanStack& spans, const storage::StorageResponse<T>& reply, std::string_view tag,
                      const FrameEvents& events) {
    // NotFound is tested first, then Busy, then everything else; each of the three logs one debug
    // event and maps to an outcome with no payload.
    if (std::holds_alternative<storage::response::NotFound>(reply)) {
        // Only the sequence read passes a sequence, so only its not-found event carries one.
        if (events.sequence) {
            CV_LOG_IN(spans, Level::Debug, kTarget, events.not_found, {"tag", tag},
                      {"sequence", *events.sequence});
        } else {
            CV_LOG_IN(spans, Level::Debug, kTarget, events.not_found, {"tag", tag});
        }
        return outcome::NotFound{};
    }
    if (std::holds_alternative<storage::response::Busy>(reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, events.busy, {"tag", tag});
        return outcome::Busy{};
    }
    // Any remaining reply, including a success of a kind this request does not expect, becomes
    // StorageError with its debug text in the event.
    CV_LOG_IN(spans, Level::Debug, kTarget, events.unexpected, {"tag", tag},
              {"other", storage::debug_text(reply)});
    return outcome::StorageError{};
}

// ---- one exchange per operation ------------------------------------------------------------------

template <StatsRecord T>
asio::awaitable<QueryResult> read_sequence(SharedAppState state, std::string tag,
                                           storage::request::BySequence request, SpanStack spans) {
    // Kept for the log events of every branch below.
    const std::uint64_t sequence = request.sequence;
    auto reply = co_await storage::send_request<T>(dispatcher_of<T>(*state), tag, request);
    // An empty reply means the channel to the dispatcher closed before an answer; it is reported
    // as a storage error.
    if (!reply) {
        CV_LOG_IN(spans, Level::Debug, kTarget, kChannelClosed);
        co_return outcome::StorageError{};
    }
    if (auto* ok = std::get_if<storage::response::Ok<T>>(&*reply)) {
        auto& payload = ok->payload;
        CV_LOG_IN(spans, Level::Debug, kTarget, "Sequence query succeeded", {"tag", tag},
                  {"sequence", sequence}, {"count", payload.count});
        // The tag and records move into the answer; the sequence read takes no projection, so no
        // keys are given.
        co_return query::Records{RecordList{std::move(tag), std::move(payload.records)}, payload.count,
                                 payload.metadata};
    }
    // An anchor outside the ring comes back as its own reply carrying only the ring's metadata.
    if (auto* missing = std::get_if<storage::response::SequenceNotFound<T>>(&*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, "Sequence query: out of range", {"tag", tag},
                  {"sequence", sequence});
        co_return query::SequenceNotFound{missing->payload.metadata};
    }
    co_return classify_other<QueryResult>(
        spans, *reply, tag,
        FrameEvents{"Sequence query: tag not found", "Sequence query rejected: server overloaded",
                    "Unexpected dispatcher result for sequence", sequence});
}

template <StatsRecord T>
asio::awaitable<QueryResult> read_range(SharedAppState state, std::string tag,
                                        storage::request::TimeRange request, RecordKeys keys,
                                        SpanStack spans) {
    auto reply = co_await storage::send_request<T>(dispatcher_of<T>(*state), tag, std::move(request));
    if (!reply) {
        CV_LOG_IN(spans, Level::Debug, kTarget, kChannelClosed);
        co_return outcome::StorageError{};
    }
    if (auto* ok = std::get_if<storage::response::Ok<T>>(&*reply)) {
        auto& payload = ok->payload;
        // No records while the ring holds some means nothing matched the window or event. An empty
        // ring, with metadata count 0, falls through to Records with an empty list.
        if (payload.records.empty() && payload.metadata.count != 0) {
            CV_LOG_IN(spans, Level::Debug, kTarget, "Time range query: no matches inside window",
                      {"tag", tag});
            co_return query::NoMatches{payload.metadata};
        }
        CV_LOG_IN(spans, Level::Debug, kTarget, "Time range query succeeded", {"tag", tag},
                  {"count", payload.count});
        // keys is the projection parsed in range_of.
        co_return query::Records{RecordList{std::move(tag), std::move(payload.records), keys}, payload.count,
                                 payload.metadata};
    }
    co_return classify_other<QueryResult>(
        spans, *reply, tag,
        FrameEvents{"Time range query: tag not found", "Time range query rejected: server overloaded",
                    "Unexpected dispatcher result for time range", std::nullopt});
}

template <StatsRecord T>
asio::awaitable<StatusResult> read_status(SharedAppState state, std::string tag, SpanStack spans) {
    // The status request carries nothing but the tag it is sent for.
    auto reply = co_await storage::send_request<T>(dispatcher_of<T>(*state), tag, storage::request::Status{});
    if (!reply) {
        CV_LOG_IN(spans, Level::Debug, kTarget, kChannelClosed);
        co_return outcome::StorageError{};
    }
    if (auto* status = std::get_if<storage::response::Status>(&*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, "Status query succeeded", {"tag", tag});
        co_return status::Status{std::move(status->payload.totals), status->payload.metadata};
    }
    co_return classify_other<StatusResult>(
        spans, *reply, tag,
        FrameEvents{"Status query: tag not found", "Status query rejected: server overloaded",
                    "Unexpected dispatcher result for status", std::nullopt});
}

template <StatsRecord T>
asio::awaitable<ChangesResult> read_changes(SharedAppState state, std::string tag,
                                            storage::request::FindChanges request, RecordKeys keys,
                                            SpanStack spans) {
    // Copied before the request is moved into send_request, because the success event still needs
    // them.
    const std::string field = request.field;
    const std::uint64_t min_delta = request.min_delta;
    auto reply = co_await storage::send_request<T>(dispatcher_of<T>(*state), tag, std::move(request));
    if (!reply) {
        CV_LOG_IN(spans, Level::Debug, kTarget, kChannelClosed);
        co_return outcome::StorageError{};
    }
    if (auto* found = std::get_if<storage::response::Changes<T>>(&*reply)) {
        auto& payload = found->payload;
        CV_LOG_IN(spans, Level::Debug, kTarget, "Changes query succeeded", {"tag", tag},
                  {"field", field}, {"min_delta", min_delta}, {"count", payload.count});
        // The projection passed here may name "delta", the extra per-match key the changes answer
        // has.
        co_return changes::Changes{ChangeList{std::move(tag), std::move(payload.matches), keys},
                                   payload.count, payload.metadata};
    }
    co_return classify_other<ChangesResult>(
        spans, *reply, tag,
        FrameEvents{"Changes query: tag not found", "Changes query rejected: server overloaded",
                    "Unexpected dispatcher result for changes", std::nullopt});
}

// ---- argument checks shared by range and changes -------------------------------------------------

// The optional bounds of a window, each read as RFC 3339; `from` later than `to` is refused with
// both texts as given (equal instants pass).
Parsed<TimeWindow> parse_bounds(const std::optional<std::string>& from,
                                const std::optional<std::string>& to) {
    // Each bound is parsed first; the order test runs only when both are present and parsed, so an
    // open window never fails it. Example: a from one second after to is refused, equal instants
    // pass.
    auto window = parse_time_bounds(view(from), view(to));
    if (window && window->from && window->to && *window->from > *window->to) {
        // The message quotes the bounds as the caller wrote them, not the parsed instants.
        return std::unexpected(fmt::format("'from' ({}) must not be after 'to' ({})", *from, *to));
    }
    return window;
}

// An absent direction is forward.
Parsed<Direction> parse_optional_direction(const std::optional<std::string>& text) {
    // The forward text is parsed like a given one, so leaving direction out and giving forward
    // yield the same Direction.
    return parse_direction(view(text).value_or(kForward));
}

template <StatsRecord T>
Parsed<std::optional<FieldSet>> parse_fields_of(const std::optional<std::string>& text, bool delta_allowed) {
    // delta_allowed is true only for the changes read, whose answers have a delta key to project.
    return parse_fields(view(text), projectable_names<T>(), delta_allowed);
}

// The range read once the type is known: its fields, then the exchange.
template <StatsRecord T>
asio::awaitable<Outcome<QueryResult>> range_of(SharedAppState state, std::string tag,
                                               storage::request::TimeRange request,
                                               std::optional<std::string> fields, SpanStack spans) {
    // Fields can be checked only here, once T picks the valid names, which makes them the last
    // check of a range read.
    auto projection = parse_fields_of<T>(fields, false);
    if (!projection) co_return std::unexpected(refusal(std::move(projection.error())));
    co_return co_await read_range<T>(std::move(state), std::move(tag), std::move(request),
                                     keys_of<T>(*projection), std::move(spans));
}

// The changes read once the type is known: every remaining check in its order, then the exchange.
template <StatsRecord T>
asio::awaitable<Outcome<ChangesResult>> changes_of(SharedAppState state, ChangesArguments args,
                                                   SpanStack spans) {
    // The field must be one of T's counter names, checked before the window so a bad field is
    // reported first.
    const auto& counters = models::RecordTraits<T>::counter_names;
    if (std::find(counters.begin(), counters.end(), args.field) == counters.end()) {
        // The refusal lists every counter name of the type, joined by ", ".
        co_return std::unexpected(refusal(fmt::format("invalid field '{}': valid {} fields are: {}",
                                                      args.field, args.type, fmt::join(counters, ", "))));
    }
    auto window = parse_bounds(args.from, args.to);
    if (!window) co_return std::unexpected(refusal(std::move(window.error())));
    auto min_delta = parse_min_delta(view(args.min_delta));
    if (!min_delta) co_return std::unexpected(refusal(std::move(min_delta.error())));
    // parse_limit gets the default and the state's max_query_limit, so the same rules hold as for
    // the sequence and range reads.
    auto limit = parse_limit(view(args.limit), kRecordLimitDefault, state->max_query_limit);
    if (!limit) co_return std::unexpected(refusal(std::move(limit.error())));
    auto direction = parse_optional_direction(args.direction);
    if (!direction) co_return std::unexpected(refusal(std::move(direction.error())));
    auto projection = parse_fields_of<T>(args.fields, true);
    if (!projection) co_return std::unexpected(refusal(std::move(projection.error())));
    // Built only after every check has passed, so a refused call sends nothing to storage; either
    // window bound may be absent.
    storage::request::FindChanges request{
        std::move(args.field), *min_delta, window->from, window->to, *limit, *direction};
    co_return co_await read_changes<T>(std::move(state), std::move(args.tag), std::move(request),
                                       keys_of<T>(*projection), std::move(spans));
}

}  // namespace

asio::awaitable<Outcome<QueryResult>> get_sequence(SharedAppState state, SequenceArguments args,
                                                   SpanStack spans) {
    // seq alone is required; its absence is refused before any other argument is parsed.
    if (!args.seq) co_return std::unexpected(refusal("missing required argument: seq"));
    auto sequence = parse_seq(*args.seq);
    if (!sequence) co_return std::unexpected(refusal(std::move(sequence.error())));
    auto limit = parse_limit(view(args.limit), kRecordLimitDefault, state->max_query_limit);
    if (!limit) co_return std::unexpected(refusal(std::move(limit.error())));
    auto direction = parse_optional_direction(args.direction);
    if (!direction) co_return std::unexpected(refusal(std::move(direction.error())));
    // Built once and copied into whichever typed read the type selects.
    const storage::request::BySequence request{*sequence, *limit, *direction};
    // The type is checked after every argument, so a call with both a bad seq and a bad type is
    // refused for the seq.
    if (args.type == "client") {
        co_return co_await read_sequence<ClientStats>(std::move(state), std::move(args.tag), request,
                                                      std::move(spans));
    }
    if (args.type == "server") {
        co_return co_await read_sequence<ServerStats>(std::move(state), std::move(args.tag), request,
                                                      std::move(spans));
    }
    // Only the exact texts "client" and "server" are accepted.
    co_return std::unexpected(invalid_type_error(args.type));
}

asio::awaitable<Outcome<QueryResult>> get_range(SharedAppState state, RangeArguments args, SpanStack spans) {
    auto window = parse_bounds(args.from, args.to);
    if (!window) co_return std::unexpected(refusal(std::move(window.error())));
    auto limit = parse_limit(view(args.limit), kRecordLimitDefault, state->max_query_limit);
    if (!limit) co_return std::unexpected(refusal(std::move(limit.error())));
    auto direction = parse_optional_direction(args.direction);
    if (!direction) co_return std::unexpected(refusal(std::move(direction.error())));
    // The event is checked only when given; an absent event leaves the request without an event
    // filter.
    if (args.event) {
        if (auto valid = models::validate_event(*args.event); !valid) {
            co_return std::unexpected(refusal(std::move(valid.error())));
        }
    }
    storage::request::TimeRange request{window->from, window->to, *limit, *direction, std::move(args.event)};
    // The type picks T; range_of then checks the fields, which need T.
    if (args.type == "client") {
        co_return co_await range_of<ClientStats>(std::move(state), std::move(args.tag), std::move(request),
                                                 std::move(args.fields), std::move(spans));
    }
    if (args.type == "server") {
        co_return co_await range_of<ServerStats>(std::move(state), std::move(args.tag), std::move(request),
                                                 std::move(args.fields), std::move(spans));
    }
    co_return std::unexpected(invalid_type_error(args.type));
}

asio::awaitable<Outcome<StatusResult>> get_status(SharedAppState state, std::string tag, std::string type,
                                                  SpanStack spans) {
    // The type is the status read's only check.
    if (type == "client") {
        co_return co_await read_status<ClientStats>(std::move(state), std::move(tag), std::move(spans));
    }
    if (type == "server") {
        co_return co_await read_status<ServerStats>(std::move(state), std::move(tag), std::move(spans));
    }
    co_return std::unexpected(invalid_type_error(type));
}

asio::awaitable<Outcome<SnapshotResult>> get_snapshot(SharedAppState state, SnapshotArguments args,
                                                      SpanStack spans) {
    // Unlike the other reads the type is checked first, because the fields that follow cannot be
    // parsed without it.
    const bool client = args.type == "client";
    if (!client && args.type != "server") co_return std::unexpected(invalid_type_error(args.type));
    // Parsed here only so a bad limit is refused before either read; get_latest is given the raw
    // text.
    auto limit = parse_limit(view(args.limit), kRecordLimitDefault, state->max_query_limit);
    if (!limit) co_return std::unexpected(refusal(std::move(limit.error())));
    auto projection = client ? parse_fields_of<ClientStats>(args.fields, false)
                             : parse_fields_of<ServerStats>(args.fields, false);
    if (!projection) co_return std::unexpected(refusal(std::move(projection.error())));

    // Both reads are made whatever the first gives, so that a busy read wins over a failed one in
    // either order.
    const std::string& tag = args.tag;
    const std::string& type = args.type;
    // An error side here is a refusal; Busy and StorageError arrive on the success side, so they
    // do not stop the second read.
    Outcome<StatusResult> status = co_await get_status(state, tag, type, spans);
    if (!status) co_return std::unexpected(std::move(status.error()));
    // The tag, type and limit text are copied, since args stays in use after this read.
    TagLimitArguments newest{tag, type, args.limit};
    Outcome<QueryResult> latest = co_await get_latest(state, std::move(newest), spans);
    if (!latest) co_return std::unexpected(std::move(latest.error()));

    const auto busy = [](const auto& result) { return std::holds_alternative<outcome::Busy>(result); };
    const auto failed = [](const auto& result) {
        return std::holds_alternative<outcome::StorageError>(result);
    };
    // Either read's Busy wins first, then either read's StorageError: status busy with latest
    // failed gives Busy, and so does the reverse.
    if (busy(*status) || busy(*latest)) co_return outcome::Busy{};
    if (failed(*latest) || failed(*status)) co_return outcome::StorageError{};

    // The projection is applied after the read because get_latest takes no fields; only a Records
    // result has keys to narrow.
    if (auto* records = std::get_if<query::Records>(&*latest)) {
        records->records.keys =
            client ? keys_of<ClientStats>(*projection) : keys_of<ServerStats>(*projection);
    }
    snapshot::Snapshot answer;
    // Called only after Busy and StorageError were excluded, as format_query_result requires.
    format_query_result(answer.latest, *latest);
    format_status_result(answer.status, *status, tag, type);
    co_return answer;
}

asio::awaitable<Outcome<ChangesResult>> get_changes(SharedAppState state, ChangesArguments args,
                                                    SpanStack spans) {
    // changes_of runs the remaining checks once the type has fixed T.
    if (args.type == "client") {
        co_return co_await changes_of<ClientStats>(std::move(state), std::move(args), std::move(spans));
    }
    if (args.type == "server") {
        co_return co_await changes_of<ServerStats>(std::move(state), std::move(args), std::move(spans));
    }
    co_return std::unexpected(invalid_type_error(args.type));
}

}  // namespace corvantis::service

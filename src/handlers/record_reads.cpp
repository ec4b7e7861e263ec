// The keyed single-tag read routes. A refused query string is answered before anything is logged;
// otherwise the request event comes first, then the handler's own checks (sequence and snapshot
// read their numbers here), the operation, and the answer.
#include "handlers/record_reads.hpp"

#include <fmt/format.h>

#include "handlers/handlers.hpp"
#include "handlers/log_target.hpp"
#include "handlers/request_values.hpp"
#include "http/responses.hpp"
#include "models/optional_text.hpp"
#include "service/arguments.hpp"
#include "service/contracts.hpp"
#include "service/record_reads.hpp"
#include "service/results.hpp"

namespace corvantis::handlers {
namespace {

namespace asio = boost::asio;
using logging::Level;
using service::SharedAppState;

// The range event shows its optional values as None or Some("text").
std::string shown_optional(const std::optional<std::string>& value) {
    // The text comes from models::debug_text, e.g. None for an absent value.
    return models::debug_text(value);
}

// A 400 for a refusal made by the handler itself, after its "GET /<route> error" event.
http::Response handler_refusal(const http::Request& request, std::string_view event, std::string message) {
    // The error event is logged before the 400, and the same message goes into both.
    CV_LOG_IN(request.spans(), Level::Debug, kTarget, event, {"error", message});
    return service_error_response(request.spans(), service::service_error::BadRequest{std::move(message)});
}

}  // namespace

asio::awaitable<http::Response> sequence_handler(SharedAppState state, http::Request& request) {
    auto args = query_record<service::SequenceArguments>(request, service::contract::sequence);
    // The refusal is already a full response and is returned as it is.
    if (!args) co_return std::move(args.error());
    const auto& spans = request.spans();
    CV_LOG_IN(spans, Level::Debug, kTarget, "GET /sequence request", {"tag", args->tag}, {"type", args->type},
              {"sequence", shown(args->seq)}, {"limit", shown(args->limit)},
              {"params.direction", shown(args->direction)});

    // The route's own order: direction, seq (an empty one counts as missing), limit.
    if (args->direction) {
        // Only whether the direction parses matters here; the operation still receives the text
        // held in args.
        auto parsed = service::parse_direction(*args->direction);
        if (!parsed) co_return handler_refusal(request, "GET /sequence error", std::move(parsed.error()));
    }
    // "seq=" is refused like a missing seq, with the same fixed message, before parse_seq is ever
    // called.
    if (!args->seq || args->seq->empty()) {
        CV_LOG_IN(spans, Level::Debug, kTarget, "GET /sequence error: missing seq");
        co_return service_error_response(
            spans, service::service_error::BadRequest{"missing required query parameter: seq"});
    }
    // These checks refuse bad numbers before the operation runs; get_sequence is given the texts
    // in args, not the parsed values.
    auto sequence = service::parse_seq(*args->seq);
    if (!sequence) co_return handler_refusal(request, "GET /sequence error", std::move(sequence.error()));
    // Unlike the counted routes, this overload also takes kRecordLimitDefault, so an absent limit
    // passes the check.
    auto limit = service::parse_limit(args->limit, service::kRecordLimitDefault, state->max_query_limit);
    if (!limit) co_return handler_refusal(request, "GET /sequence error", std::move(limit.error()));

    auto outcome = co_await service::get_sequence(state, std::move(*args), spans);
    const auto executor = co_await asio::this_coro::executor;
    co_return answer_records(request, state, std::move(outcome), executor);
}

asio::awaitable<http::Response> range_handler(SharedAppState state, http::Request& request) {
    // The range route makes no checks of its own; every value is judged by get_range.
    auto args = query_record<service::RangeArguments>(request, service::contract::range);
    if (!args) co_return std::move(args.error());
    const auto& spans = request.spans();
    CV_LOG_IN(spans, Level::Debug, kTarget, "GET /range request", {"tag", args->tag}, {"type", args->type},
              {"from", shown_optional(args->from)}, {"to", shown_optional(args->to)},
              {"limit", shown_optional(args->limit)}, {"direction", shown_optional(args->direction)},
              {"event", shown_optional(args->event)}, {"fields", shown_optional(args->fields)});
    auto outcome = co_await service::get_range(state, std::move(*args), spans);
    const auto executor = co_await asio::this_coro::executor;
    co_return answer_records(request, state, std::move(outcome), executor);
}

asio::awaitable<http::Response> status_handler(SharedAppState state, http::Request& request) {
    auto args = query_record<service::TagArguments>(request, service::contract::status);
    if (!args) co_return std::move(args.error());
    const auto& spans = request.spans();
    CV_LOG_IN(spans, Level::Debug, kTarget, "GET /status request", {"tag", args->tag}, {"type", args->type});
    // Tag and type are passed without a move because format_status_result needs them again for the
    // body.
    auto outcome = co_await service::get_status(state, args->tag, args->type, spans);
    auto mapped = service::map_status_result(state->retry_after_secs, std::move(outcome));
    if (!mapped) co_return service_error_response(spans, std::move(mapped.error()));
    std::string body;
    service::format_status_result(body, *mapped, args->tag, args->type);
    co_return http::json_response(200, std::move(body));
}

asio::awaitable<http::Response> snapshot_handler(SharedAppState state, http::Request& request) {
    auto args = query_record<service::SnapshotArguments>(request, service::contract::snapshot);
    if (!args) co_return std::move(args.error());
    const auto& spans = request.spans();
    CV_LOG_IN(spans, Level::Debug, kTarget, "GET /snapshot request", {"tag", args->tag}, {"type", args->type},
              {"limit", shown(args->limit)}, {"fields", shown(args->fields)});
    // Snapshot's limit is checked here as in sequence; the rest is judged by get_snapshot.
    auto limit = service::parse_limit(args->limit, service::kRecordLimitDefault, state->max_query_limit);
    if (!limit) co_return handler_refusal(request, "GET /snapshot error", std::move(limit.error()));
    auto outcome = co_await service::get_snapshot(state, std::move(*args), spans);
    // One step maps the outcome and formats it, giving either the finished JSON body or the error
    // to answer.
    auto answer = service::format_snapshot_result(state->retry_after_secs, std::move(outcome));
    if (!answer) co_return service_error_response(spans, std::move(answer.error()));
    co_return http::json_response(200, std::move(*answer));
}

asio::awaitable<http::Response> changes_handler(SharedAppState state, http::Request& request) {
    auto args = query_record<service::ChangesArguments>(request, service::contract::changes);
    if (!args) co_return std::move(args.error());
    const auto& spans = request.spans();
    CV_LOG_IN(spans, Level::Debug, kTarget, "GET /changes request", {"tag", args->tag}, {"type", args->type},
              {"field", args->field}, {"min_delta", shown(args->min_delta)}, {"from", shown(args->from)},
              {"to", shown(args->to)}, {"limit", shown(args->limit)}, {"direction", shown(args->direction)},
              {"fields", shown(args->fields)});
    auto outcome = co_await service::get_changes(state, std::move(*args), spans);
    // Errors go through the same mapping with retry-after seconds as the other reads.
    auto mapped = service::map_changes_result(state->retry_after_secs, std::move(outcome));
    if (!mapped) co_return service_error_response(spans, std::move(mapped.error()));
    std::string body;
    service::format_changes_result(body, *mapped);
    co_return http::json_response(200, std::move(body));
}

void register_record_read_routes(http::Router& router, SharedAppState state) {
    using Fn = asio::awaitable<http::Response> (*)(SharedAppState, http::Request&);
    const auto add = [&](std::string path, Fn fn) {
        // Every route here is GET; each closure copies state and the handler pointer.
        router.add("GET", std::move(path),
                   [state, fn](http::Request& request) { return fn(state, request); });
    };
    add("/api/v1/sequence", &sequence_handler);
    add("/api/v1/range", &range_handler);
    add("/api/v1/status", &status_handler);
    add("/api/v1/snapshot", &snapshot_handler);
    add("/api/v1/changes", &changes_handler);
}

}  // namespace corvantis::handlers

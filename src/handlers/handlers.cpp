// The main-road handlers. Record answers are written straight from the typed records into the
// response body, piece by piece as the connection sends them.
#include "handlers/handlers.hpp"

#include <fmt/format.h>

#include "handlers/log_target.hpp"
#include "handlers/query_string.hpp"
#include "handlers/request_values.hpp"
#include "http/pieces_ahead.hpp"
#include "http/responses.hpp"
#include "runtime/strand.hpp"
#include "service/arguments.hpp"
#include "service/operations.hpp"
#include "service/record_pieces.hpp"
#include "service/results.hpp"
#include "text/utf8.hpp"

namespace corvantis::handlers {
namespace {

namespace asio = boost::asio;
using logging::Level;
using service::SharedAppState;

// A record answer as the connection's body pieces. Each piece is some 256 KiB of records: large
// enough that framing and writes cost nothing much, small enough that the pieces in flight are
// the only memory the answer takes beyond its records.
class RecordAnswerPieces final : public http::BodyPieces {
  public:
    // The size handed to the owned pieces on every call of next, so each piece the connection
    // sends is cut at about this many bytes of JSON text.
    static constexpr std::size_t kPieceBytes = 256 * 1024;

    // The pieces take the whole query result by move, so the records live exactly as long as this
    // body does.
    explicit RecordAnswerPieces(service::QueryResult result) : pieces_(std::move(result)) {}
    // The bool is passed through unchanged, so where the answer ends is decided by
    // OwnedQueryResultPieces alone.
    bool next(std::string& out) override { return pieces_.next(out, kPieceBytes); }

  private:
    service::OwnedQueryResultPieces pieces_;
};

// Answers of this many records or more are produced ahead on the other workers while the connection
// sends (a few pieces' worth and up); smaller ones are written as the connection sends them.
constexpr std::size_t kRecordsProducedAhead = 1024;
// Pieces produced ahead of the connection: enough to cover a send, few enough that an answer holds
// only about a megabyte of text at any time.
constexpr std::size_t kPiecesAhead = 3;

// Only the Records alternative is counted; every other alternative of QueryResult counts as 0, so
// records_response never produces it ahead.
std::size_t records_in(const service::QueryResult& result) {
    const auto* records = std::get_if<service::query::Records>(&result);
    return records == nullptr ? 0 : records->records.size();
}

// The latest and oldest routes differ only in their words and operation.
asio::awaitable<http::Response> read_counted(SharedAppState state, http::Request& request, bool newest) {
    // Both specs read the same three fields with tag and type required; only the route word and
    // the operation below differ.
    const auto& spec = newest ? query_records::latest : query_records::oldest;
    auto query = read_tag_type_limit_query(request.query(), spec);
    // A refused query string is answered before any event is logged.
    if (!query) co_return query_refusal_response(query.error());
    // The route word names the events, e.g. "GET /latest request" and "GET /latest error".
    const std::string_view route = newest ? "latest" : "oldest";
    CV_LOG_IN(request.spans(), Level::Debug, kTarget, fmt::format("GET /{} request", route),
              {"tag", query->tag}, {"type", query->type}, {"limit", shown(query->limit)});
    // The limit text is checked against state->max_query_limit before the operation runs; a
    // refusal is logged as the route's error event and answered as a BadRequest 400.
    auto limit = service::parse_limit(query->limit, state->max_query_limit);
    if (!limit) {
        CV_LOG_IN(request.spans(), Level::Debug, kTarget, fmt::format("GET /{} error", route),
                  {"error", limit.error()});
        co_return service_error_response(request.spans(), service::service_error::BadRequest{limit.error()});
    }
    // An if, not ?: -- g++ 12 mishandles temporaries with destructors in a co_await (docs/design.md).
    service::Outcome<service::QueryResult> outcome;
    if (newest) {
        // The tag and type strings are moved out of the query record, which is not read again
        // after this point.
        outcome = co_await service::get_latest(state, std::move(query->tag), std::move(query->type), *limit,
                                               request.spans());
    } else {
        outcome = co_await service::get_oldest(state, std::move(query->tag), std::move(query->type), *limit,
                                               request.spans());
    }
    // The coroutine's own executor is fetched after the operation has finished and passed on, so
    // that a large answer can be produced ahead on the pool behind it.
    const auto executor = co_await asio::this_coro::executor;
    co_return answer_records(request, state, std::move(outcome), executor);
}

}  // namespace

// map_query_result turns the outcome into either a QueryResult or a ServiceError, using the
// configured retry-after seconds; an error goes to service_error_response and a result to
// records_response.
http::Response answer_records(const http::Request& request, const SharedAppState& state,
                              service::Outcome<service::QueryResult> outcome,
                              const asio::any_io_executor& executor) {
    auto mapped = service::map_query_result(state->retry_after_secs, std::move(outcome));
    if (!mapped) return service_error_response(request.spans(), std::move(mapped.error()));
    return records_response(std::move(*mapped), executor);
}

// Three cases: BadRequest gives a 400 with its message, Busy a 503 with its message and seconds,
// and any other alternative the fixed 500 storage error.
http::Response service_error_response(const logging::SpanStack& spans, service::ServiceError error) {
    return std::visit(
        [&](auto& value) -> http::Response {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, service::service_error::BadRequest>) {
                return http::bad_request_response(spans, value.message);
            } else if constexpr (std::is_same_v<V, service::service_error::Busy>) {
                return http::busy_response(value.message, value.retry_after_secs);
            } else {
                return http::storage_error_response();
            }
        },
        error);
}

http::Response records_response(service::QueryResult result, const asio::any_io_executor& executor) {
    // Both conditions are needed: with 5000 records and the handler's executor the answer is
    // produced ahead; with 1023 records, or with the default empty executor, every piece is
    // produced as the connection sends it.
    const bool ahead = executor && records_in(result) >= kRecordsProducedAhead;
    std::unique_ptr<http::BodyPieces> pieces = std::make_unique<RecordAnswerPieces>(std::move(result));
    // The plain pieces are wrapped so that up to kPiecesAhead of them are made on
    // runtime::outside_strands(executor) while the connection is still sending earlier ones.
    if (ahead) pieces = http::produce_ahead(std::move(pieces), runtime::outside_strands(executor), kPiecesAhead);
    return http::json_pieces_response(200, std::move(pieces));
}

// Order of refusals: a failed body read, then a non-JSON Content-Type (415), then invalid UTF-8
// (400), then the service's own errors; only a successful insert answers 202.
asio::awaitable<http::Response> collect_handler(SharedAppState state, http::Request& request) {
    auto body = co_await request.read_body();
    // A failed body read already carries its own response, which is returned unchanged.
    if (!body) co_return std::move(body.error());
    const auto& spans = request.spans();
    CV_LOG_IN(spans, Level::Debug, kTarget,
              fmt::format("Received request in collect handler, body size: {}", body->size()));
    const std::string_view content_type = content_type_of(request);
    // The content type is checked before the bytes, so a non-JSON body gets 415 even if it is also
    // invalid UTF-8.
    if (!http::is_json_content_type(content_type)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, "Rejecting request: Content-Type must be application/json",
                  {"content_type", content_type});
        co_return http::json_error_response(415, "Content-Type must be application/json");
    }
    // Only the first UTF-8 fault is reported; its description goes into both the event and the 400
    // message.
    if (const auto fault = text::first_error(*body)) {
        const std::string detail = text::describe(*fault);
        CV_LOG_IN(spans, Level::Debug, kTarget,
                  fmt::format("Rejecting payload: body is not valid UTF-8: {}", detail));
        co_return http::json_error_response(400, fmt::format("request body is not valid UTF-8: {}", detail));
    }
    auto outcome = co_await service::collect(state, std::move(*body), spans);
    auto inserted = service::map_collect_result(state->retry_after_secs, std::move(outcome));
    if (!inserted) co_return service_error_response(spans, std::move(inserted.error()));
    co_return http::json_response(202, service::format_collect_result(*inserted));
}

asio::awaitable<http::Response> tags_handler(SharedAppState state, http::Request& request) {
    auto query = read_tags_query(request.query());
    if (!query) co_return query_refusal_response(query.error());
    const auto& spans = request.spans();
    CV_LOG_IN(spans, Level::Debug, kTarget, "GET /tags request", {"type", query->type});
    std::string body;
    // Only the exact text "both" takes this path; any other type text is passed to
    // list_tags_for_type unchanged, and the service decides whether it is valid.
    if (query->type == "both") {
        auto both = service::map_both_tags_result(state->retry_after_secs,
                                                  co_await service::list_both_tags(state, spans));
        if (!both) co_return service_error_response(spans, std::move(both.error()));
        CV_LOG_IN(spans, Level::Debug, kTarget, "GET /tags both succeeded", {"client", both->client.size()},
                  {"server", both->server.size()});
        service::format_both_tags_result(body, both->client, both->server);
        co_return http::json_response(200, std::move(body));
    }
    auto tags = service::map_tags_result(state->retry_after_secs,
                                         co_await service::list_tags_for_type(state, query->type, spans));
    if (!tags) co_return service_error_response(spans, std::move(tags.error()));
    CV_LOG_IN(spans, Level::Debug, kTarget, "GET /tags succeeded", {"count", tags->size()});
    service::format_tags_result(body, *tags, query->type);
    co_return http::json_response(200, std::move(body));
}

asio::awaitable<http::Response> latest_handler(SharedAppState state, http::Request& request) {
    // Forwards with newest set, so the latest spec, word and operation are used.
    return read_counted(std::move(state), request, true);
}

asio::awaitable<http::Response> oldest_handler(SharedAppState state, http::Request& request) {
    // Forwards with newest cleared, so the oldest spec, word and operation are used.
    return read_counted(std::move(state), request, false);
}

asio::awaitable<http::Response> dump_handler(SharedAppState state, http::Request& request) {
    auto query = read_tag_type_limit_query(request.query(), query_records::dump);
    if (!query) co_return query_refusal_response(query.error());
    const auto& spans = request.spans();
    CV_LOG_IN(spans, Level::Debug, kTarget, "GET /dump request", {"tag", query->tag}, {"type", query->type},
              {"limit", shown(query->limit)});
    // Unlike latest and oldest, a dump with no limit key never reaches parse_limit; the operation
    // receives nullopt.
    std::optional<std::uint64_t> limit;
    if (query->limit) {
        // A given limit is checked against the same state->max_query_limit ceiling as the counted
        // routes.
        auto parsed = service::parse_limit(query->limit, state->max_query_limit);
        if (!parsed) {
            CV_LOG_IN(spans, Level::Debug, kTarget, "GET /dump error", {"error", parsed.error()});
            co_return service_error_response(spans, service::service_error::BadRequest{parsed.error()});
        }
        limit = *parsed;
    }
    auto outcome =
        co_await service::dump_tag(state, std::move(query->tag), std::move(query->type), limit, spans);
    const auto executor = co_await asio::this_coro::executor;
    co_return answer_records(request, state, std::move(outcome), executor);
}

void register_main_routes(http::Router& router, SharedAppState state) {
    using Fn = asio::awaitable<http::Response> (*)(SharedAppState, http::Request&);
    // Each route's closure copies state and the function pointer, so a route keeps the state alive
    // after this call returns.
    const auto add = [&](std::string method, std::string path, Fn fn) {
        router.add(std::move(method), std::move(path),
                   [state, fn](http::Request& request) { return fn(state, request); });
    };
    add("POST", "/api/v1/collect", &collect_handler);
    add("GET", "/api/v1/tags", &tags_handler);
    add("GET", "/api/v1/latest", &latest_handler);
    add("GET", "/api/v1/oldest", &oldest_handler);
    // With state->dump false, /api/v1/dump is never added, so the router has no route for that
    // path at all.
    if (state->dump) add("GET", "/api/v1/dump", &dump_handler);
}

}  // namespace corvantis::handlers

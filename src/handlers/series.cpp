// The series handlers: read the arguments, log the request, call the operation, answer.
#include "handlers/series.hpp"

#include <fmt/format.h>

#include "handlers/handlers.hpp"
#include "handlers/log_target.hpp"
#include "handlers/request_values.hpp"
#include "http/responses.hpp"
#include "json/reader.hpp"
#include "service/contracts.hpp"
#include "service/series.hpp"

namespace corvantis::handlers {
namespace {

namespace asio = boost::asio;
using logging::Level;
using service::SharedAppState;

// Wrapping the message as a service BadRequest sends these 400s through the same error response as
// the operation's own failures.
http::Response bad_request(const http::Request& request, std::string message) {
    return service_error_response(request.spans(), service::service_error::BadRequest{std::move(message)});
}

// ["a", "b"] and [("tag", "rest")], for the request events.
std::string shown_tags(const std::vector<std::string>& tags) {
    // `{:?}` quotes and escapes each tag, so {"a", "b"} shows as ["a", "b"] and no tags as [].
    std::string out = "[";
    for (std::size_t i = 0; i < tags.size(); ++i)
        fmt::format_to(std::back_inserter(out), "{}{:?}", i ? ", " : "", tags[i]);
    return out + "]";
}
// Each cursor shows as a quoted pair, e.g. ("t1", "c9"); no cursors give [].
std::string shown_cursors(const std::vector<service::SeriesCursorText>& cursors) {
    std::string out = "[";
    for (std::size_t i = 0; i < cursors.size(); ++i) {
        fmt::format_to(std::back_inserter(out), "{}({:?}, {:?})", i ? ", " : "", cursors[i].tag,
                       cursors[i].cursor);
    }
    return out + "]";
}

// {"x", "y"} gives "x,y"; an empty list gives an empty text.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ',';
        out += items[i];
    }
    return out;
}

// The fields show as one text, joined again (for a query string, the text as received).
void log_request(const http::Request& request, std::string_view message, const service::SeriesRequest& args) {
    CV_LOG_IN(request.spans(), Level::Debug, kTarget, message, {"type", args.type},
              {"tag", shown_tags(args.tags)}, {"after", shown_cursors(args.cursors)},
              {"fields", joined(args.fields)}, {"samples", shown(args.samples)}, {"limit", shown(args.limit)},
              {"tag_contains", shown(args.tag_contains)}, {"time", shown(args.time)});
}

asio::awaitable<http::Response> answer_series(const http::Request& request, SharedAppState state,
                                              service::SeriesRequest args) {
    // The HTTP cell cap is passed here; the outcome is then mapped together with the state's
    // retry_after_secs.
    auto outcome =
        co_await service::get_series(state, std::move(args), service::SeriesCellCap::Http, request.spans());
    auto answer = service::map_series_result(state->retry_after_secs, std::move(outcome));
    // A mapping failure goes out through the common error response, a success as 200 JSON.
    if (!answer) co_return service_error_response(request.spans(), std::move(answer.error()));
    co_return http::json_response(200, std::move(*answer));
}

}  // namespace

asio::awaitable<http::Response> series_get_handler(SharedAppState state, http::Request& request) {
    // "tag" and "after" may repeat, each pair adding its tags or its cursor.
    auto values = query_arguments(request, service::contract::series);
    // A failed argument reading already carries its whole answer, which is returned unchanged.
    if (!values) co_return std::move(values.error());
    auto args = service::SeriesRequest::of(*values);
    // The typed conversion's message becomes the body of a 400.
    if (!args) co_return bad_request(request, std::move(args.error()));
    log_request(request, "GET /series request", *args);
    co_return co_await answer_series(request, std::move(state), std::move(*args));
}

asio::awaitable<http::Response> series_post_handler(SharedAppState state, http::Request& request) {
    // A failed read already carries its answer and is returned unchanged.
    auto body = co_await request.read_body();
    if (!body) co_return std::move(body.error());
    // Because the body is read first, a 415 answer leaves it consumed rather than unread on the
    // connection.
    const std::string_view content_type = content_type_of(request);
    if (!http::is_json_content_type(content_type)) {
        CV_LOG_IN(request.spans(), Level::Debug, kTarget,
                  "Rejecting request: Content-Type must be application/json", {"content_type", content_type});
        co_return http::json_error_response(415, "Content-Type must be application/json");
    }
    auto value = json::read_value(*body);
    // Any parse failure gets this one message; a value that is not an object reaches
    // read_series_request.
    if (!value) co_return bad_request(request, "request body must be a JSON object");
    // Swapping with an empty string gives back the body's storage, which clear() would keep,
    // before the query is awaited.
    std::string().swap(*body);
    auto args = service::read_series_request(*value);
    if (!args) co_return bad_request(request, std::move(args.error()));
    // The parsed tree is dropped once the arguments are read, so it is not held while the query
    // runs.
    value->emplace_null();
    log_request(request, "POST /series request", *args);
    co_return co_await answer_series(request, std::move(state), std::move(*args));
}

void register_series_routes(http::Router& router, SharedAppState state, std::size_t body_limit) {
    // Each lambda holds its own copy of the shared state pointer, and both methods get the same
    // body limit.
    router.add(
        "GET", "/api/v1/series",
        [state](http::Request& request) { return series_get_handler(state, request); }, body_limit);
    router.add(
        "POST", "/api/v1/series",
        [state](http::Request& request) { return series_post_handler(state, request); }, body_limit);
}

}  // namespace corvantis::handlers

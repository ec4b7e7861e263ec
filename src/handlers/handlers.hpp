// The HTTP routes of the main road: POST "/api/v1/collect", GET "/api/v1/tags", "/api/v1/latest",
// "/api/v1/oldest" and, when endpoints.dump is on, "/api/v1/dump". Each reads its input, calls the
// query operation and presents the outcome; the checks and messages live in the service layer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>

#include "http/message.hpp"
#include "http/router.hpp"
#include "service/app_state.hpp"
#include "service/argument_fields.hpp"
#include "service/outcomes.hpp"

namespace corvantis::handlers {

// 400 {"error"} (after the "request rejected" event), 503 {"error"} with Retry-After unless the
// seconds are 0, or 500 {"error":"internal storage error"}.
http::Response service_error_response(const logging::SpanStack& spans, service::ServiceError error);

// The 200 answer of a record query. A large one is written in pieces as the connection sends it,
// from the typed records (for a dump, from the encoded blocks, one block decoded at a time), so the
// whole JSON text never exists at once; a small one goes out whole. A large answer's pieces are
// produced ahead on the thread pool behind `executor` (the handler's own); without an executor they
// are all produced as the connection sends them.
http::Response records_response(service::QueryResult result, const boost::asio::any_io_executor& executor = {});

// The request's arguments read from its query string by the operation's contract, or the answer
// that refuses them: the plain-text 400 of a query string the record reader refuses, then the JSON
// 400 of an argument the operation never takes (the field's refusal).
std::expected<service::ArgumentValues, http::Response> query_arguments(const http::Request& request,
                                                                       service::ArgumentContract contract);

// The same, taken into the operation's argument record.
template <class Args>
std::expected<Args, http::Response> query_record(const http::Request& request,
                                                 service::ArgumentContract contract) {
    auto values = query_arguments(request, contract);
    if (!values) return std::unexpected(std::move(values.error()));
    return Args::of(*values);
}

// The outcome of a record read, mapped: records_response, or the error's answer.
http::Response answer_records(const http::Request& request, const service::SharedAppState& state,
                              service::Outcome<service::QueryResult> outcome,
                              const boost::asio::any_io_executor& executor = {});

boost::asio::awaitable<http::Response> collect_handler(service::SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> tags_handler(service::SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> latest_handler(service::SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> oldest_handler(service::SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> dump_handler(service::SharedAppState state, http::Request& request);

// Adds the routes above to `router`, each holding a reference to `state`; the dump route only when
// state->dump is true.
void register_main_routes(http::Router& router, service::SharedAppState state);

}  // namespace corvantis::handlers

// The HTTP routes of the keyed single-tag reads: GET "/api/v1/sequence", "/api/v1/range",
// "/api/v1/status", "/api/v1/snapshot" and "/api/v1/changes". Each reads its query string, logs the
// request, runs the query operation and answers 200 with its JSON or the mapped error; the
// argument checks and their messages live in the service layer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "service/app_state.hpp"

namespace corvantis::handlers {

boost::asio::awaitable<http::Response> sequence_handler(service::SharedAppState state,
                                                        http::Request& request);
boost::asio::awaitable<http::Response> range_handler(service::SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> status_handler(service::SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> snapshot_handler(service::SharedAppState state,
                                                        http::Request& request);
boost::asio::awaitable<http::Response> changes_handler(service::SharedAppState state, http::Request& request);

// Adds the routes above to `router`, each holding a reference to `state`.
void register_record_read_routes(http::Router& router, service::SharedAppState state);

}  // namespace corvantis::handlers

// The HTTP routes of the fleet questions: GET "/api/v1/overview", "/api/v1/health",
// "/api/v1/episodes", "/api/v1/correlated" and "/api/v1/buckets". Each reads its query record, logs
// the request, calls the fleet operation with the texts unchanged and presents the outcome.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "service/app_state.hpp"

namespace corvantis::handlers {

boost::asio::awaitable<http::Response> overview_handler(service::SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> health_handler(service::SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> episodes_handler(service::SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> correlated_handler(service::SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Response> buckets_handler(service::SharedAppState state, http::Request& request);

// Adds the routes above to `router`, each holding a reference to `state`.
void register_fleet_routes(http::Router& router, service::SharedAppState state);

}  // namespace corvantis::handlers

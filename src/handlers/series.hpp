// GET and POST "/api/v1/series": the series query over HTTP. GET reads its arguments from the query
// string (the repeatable "tag" and "after" from the raw pairs), POST from a JSON body; both hand
// the same arguments to the series operation and answer its outcome the same way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "http/message.hpp"
#include "http/router.hpp"
#include "service/app_state.hpp"

namespace corvantis::handlers {

boost::asio::awaitable<http::Response> series_get_handler(service::SharedAppState state,
                                                          http::Request& request);
boost::asio::awaitable<http::Response> series_post_handler(service::SharedAppState state,
                                                           http::Request& request);

// Adds both routes to `router`, each holding a reference to `state`, with `body_limit` as their
// request-body limit (the one route whose body may exceed the application's limit).
void register_series_routes(http::Router& router, service::SharedAppState state, std::size_t body_limit);

}  // namespace corvantis::handlers

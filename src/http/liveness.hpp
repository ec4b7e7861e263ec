// GET "/health": the liveness answer for load balancers, service monitors and senders.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace corvantis::http {

// 200 {"status":"ok","version":"<program version>"}, application/json. Reads nothing, logs nothing.
boost::asio::awaitable<Response> liveness_handler(Request& request);

}  // namespace corvantis::http

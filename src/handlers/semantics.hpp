// GET "/api/v1/semantics": the data-semantics document as plain text, for operators and tools. It
// reads neither the query string nor any shared state; the reader account guards it like every
// other "/api/v1" route.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace corvantis::handlers {

// 200 with the document, unchanged and whole, as "text/plain; charset=utf-8". Logs the debug event
// "GET /api/v1/semantics request".
boost::asio::awaitable<http::Response> semantics_handler(http::Request& request);

}  // namespace corvantis::handlers

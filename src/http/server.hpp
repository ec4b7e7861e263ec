// Serving an application on a listener: the accept loops, one coroutine per connection, and the
// graceful drain (stop accepting, close idle keep-alive connections and pending TLS handshakes,
// let requests in flight finish).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "http/router.hpp"
#include "listen/listener.hpp"

namespace corvantis::http {

// Completes when the server should stop (also when it throws).
using ShutdownSignal = std::function<boost::asio::awaitable<void>()>;

// Serves `app` over HTTP/1.1 on every socket of the listener until `shutdown` completes, then
// drains and returns once the last connection has ended. Cancelled while draining, it closes every
// connection at once and ends by the cancellation. Ignores SIGPIPE for the process.
boost::asio::awaitable<void> serve_listener(listen::ServerListener listener, std::shared_ptr<const App> app,
                                            ShutdownSignal shutdown);

// The status line and header block of an answer, ending in the empty line: the answer's own
// fields in order, then Content-Length (none for 1xx, 204 and 304; for a body in pieces
// "Transfer-Encoding: chunked" on HTTP/1.1 and nothing on HTTP/1.0), then "Connection: close" when
// an HTTP/1.1 connection ends with it or "Connection: keep-alive" when an HTTP/1.0 one stays.
// The answer's own Content-Length, Transfer-Encoding and Connection fields are replaced by these.
std::string response_head(const Response& response, unsigned version, bool keep_alive);

}  // namespace corvantis::http

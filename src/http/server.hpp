// Serving an application on a listener: the accept loops, one coroutine per connection, and the
// graceful drain (stop accepting, close idle keep-alive connections and pending TLS handshakes,
// let requests in flight finish).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "http/router.hpp"
#include "listen/listener.hpp"

namespace corvantis::http {

// Completes when the server should stop (also when it throws).
using ShutdownSignal = std::function<boost::asio::awaitable<void>()>;

// Serves `app` over HTTP/1.1 on every socket of the listener until `shutdown` completes, then
// drains and returns once the last connection has ended. Ignores SIGPIPE for the process.
boost::asio::awaitable<void> serve_listener(listen::ServerListener listener, std::shared_ptr<const App> app,
                                            ShutdownSignal shutdown);

}  // namespace corvantis::http

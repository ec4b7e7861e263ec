// Sending an answer whose body is a stream (an event stream, say): the head, then each piece as the
// stream produces it, until the stream ends, the peer hangs up or a write stalls. Internal to the
// server core (it brings in Beast's streams).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "http/message.hpp"
#include "listen/connection.hpp"

namespace corvantis::http {

// Sends `response` (its `stream` set) with chunked framing on HTTP/1.1 and bare pieces up to the
// close on HTTP/1.0; the head says that the connection closes. While the stream is open the peer's
// bytes are read and dropped, so a hang-up is noticed at once; a write that makes no progress for
// `stall_limit` ends the answer. A failure of the stream itself is logged at error level. The
// stream is destroyed before this returns.
template <class Stream>
boost::asio::awaitable<void> send_stream(Stream& stream, Response response, unsigned version, bool head,
                                         std::chrono::milliseconds stall_limit);

extern template boost::asio::awaitable<void> send_stream(listen::TcpStream&, Response, unsigned, bool,
                                                         std::chrono::milliseconds);
extern template boost::asio::awaitable<void> send_stream(listen::TlsStream&, Response, unsigned, bool,
                                                         std::chrono::milliseconds);

}  // namespace corvantis::http

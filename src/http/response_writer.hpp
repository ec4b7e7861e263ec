// Writing an answer on a connection: its head and a whole body in one gathered write, or a body in
// pieces sent piece by piece as it is produced. Internal to the server core (it brings in Beast's
// streams); the head itself is response_head (http/server.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>

#include "http/message.hpp"
#include "listen/connection.hpp"

namespace corvantis::http {

// Answers that never carry a body, so never a Content-Length either.
inline bool has_content_length(unsigned status) {
    return !(status < 200 || status == 204 || status == 304);
}

// What writing an answer gave: its error, and how many body bytes went out.
struct Written {
    boost::system::error_code ec;
    std::size_t body_bytes = 0;
};

// Writes `response` (its head for `version` and `keep_alive`; no body for HEAD or a status without
// one). A body in pieces follows its head piece by piece: chunked on HTTP/1.1, bare on HTTP/1.0 (the
// connection then closes); each piece must be taken by the peer within `piece_timeout`, so a client
// that stops reading does not hold the answer's memory for good. A piece that throws ends the
// answer unfinished (logged at error level, the error operation_aborted).
template <class Stream>
boost::asio::awaitable<Written> write_response(Stream& stream, Response response, unsigned version, bool keep_alive,
                                               bool head, std::chrono::milliseconds piece_timeout);

extern template boost::asio::awaitable<Written> write_response(listen::TcpStream&, Response, unsigned, bool, bool,
                                                               std::chrono::milliseconds);
extern template boost::asio::awaitable<Written> write_response(listen::TlsStream&, Response, unsigned, bool, bool,
                                                               std::chrono::milliseconds);

}  // namespace corvantis::http

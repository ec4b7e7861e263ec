// What a connection reads its request headers from and writes its whole answers to. Internal to
// the server core (it brings in Beast's streams).
#pragma once

#include <type_traits>

#include "listen/connection.hpp"

namespace corvantis::http {

// For a plain connection the socket itself, which skips the timeout bookkeeping of Beast's stream
// (those reads and writes use the connection's own deadlines, not the stream's timer); for TLS the
// TLS stream.
template <class Stream>
auto& transport(Stream& stream) {
    if constexpr (std::is_same_v<Stream, listen::TcpStream>) {
        return stream.socket();
    } else {
        return stream;
    }
}

}  // namespace corvantis::http

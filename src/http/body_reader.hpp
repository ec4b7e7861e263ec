// The body of the request in flight, read from the connection when its handler asks for it, and
// the drop of a body that no handler read, so that the connection can carry on. Internal to the
// server core (it brings in Beast's streams and parser).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "http/message.hpp"
#include "listen/connection.hpp"

namespace corvantis::http {

class Connection;

using HeaderParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// An unread request body up to this size is read and dropped so the connection can be reused;
// a longer one closes the connection instead.
inline constexpr std::uint64_t kDrainLimit = 1024 * 1024;

// Whether the request asks "Expect: 100-continue".
bool asks_continue(const HeaderParser& parser);

// The unread body of the request in flight, read on demand by the handler from the connection's
// read buffer and stream, under `read_timeout`.
template <class Stream>
class ConnectionBody final : public BodySource {
  public:
    enum class State { Unread, Read, Failed };

    ConnectionBody(Stream& stream, boost::beast::flat_buffer& buffer, HeaderParser& parser, Connection& connection,
                   std::chrono::milliseconds read_timeout)
        : stream_(stream), buffer_(buffer), parser_(parser), connection_(connection), read_timeout_(read_timeout) {}

    boost::asio::awaitable<std::expected<std::string, Response>> read_body(std::size_t limit) override;

    State state() const noexcept { return state_; }

  private:
    boost::asio::awaitable<void> abandon();

    Stream& stream_;
    boost::beast::flat_buffer& buffer_;
    HeaderParser& parser_;
    Connection& connection_;
    std::chrono::milliseconds read_timeout_;
    State state_ = State::Unread;
};

extern template class ConnectionBody<listen::TcpStream>;
extern template class ConnectionBody<listen::TlsStream>;

// Reads and drops the unread body of the request whose header `parser` holds (at most kDrainLimit
// bytes, within `timeout`), so that the next request can be read; false when that is not possible.
template <class Stream>
boost::asio::awaitable<bool> drain_body(Stream& stream, boost::beast::flat_buffer& buffer, HeaderParser& parser,
                                        std::chrono::milliseconds timeout);

extern template boost::asio::awaitable<bool> drain_body(listen::TcpStream&, boost::beast::flat_buffer&,
                                                        HeaderParser&, std::chrono::milliseconds);
extern template boost::asio::awaitable<bool> drain_body(listen::TlsStream&, boost::beast::flat_buffer&,
                                                        HeaderParser&, std::chrono::milliseconds);

}  // namespace corvantis::http

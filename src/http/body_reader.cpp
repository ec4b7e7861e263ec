// Request bodies: read whole under the route's limit when the handler asks (answering
// "Expect: 100-continue" first), or read and dropped after the answer when no handler did.
#include "http/body_reader.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/connection.hpp"
#include "http/responses.hpp"

namespace corvantis::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

Response read_failure() {
    return text_response(400, "Failed to buffer the request body");
}

// The peer sent bytes that are no body: it is still there to be told so. Any other failure (end of
// stream half-way, a reset, a closed or timed-out socket) means that it is not.
bool malformed(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
}

}  // namespace

bool asks_continue(const HeaderParser& parser) {
    const auto& header = parser.get();
    auto it = header.find(bhttp::field::expect);
    if (it == header.end()) return false;
    return beast::iequals(it->value(), "100-continue");
}

template <class Stream>
asio::awaitable<std::expected<std::string, Response>> ConnectionBody<Stream>::read_body(std::size_t limit) {
    // Until the body is read whole, the connection cannot be reused (the timeout may abandon this
    // read half-way).
    state_ = State::Failed;
    if (auto length = parser_.content_length(); length && *length > limit) {
        co_return std::unexpected(payload_too_large_response());
    }
    if (asks_continue(parser_)) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, parser_.get().version()};
        boost::system::error_code ec;
        co_await bhttp::async_write(stream_, go_on, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_await abandon();
    }
    bhttp::request_parser<bhttp::string_body> body_parser(std::move(parser_));
    body_parser.body_limit(limit);
    body_parser.eager(true);
    boost::system::error_code ec;
    // A body that arrived with its header (the usual case) is parsed from the buffer, without
    // another read operation and its timer.
    while (!body_parser.is_done() && buffer_.size() != 0 && !ec) {
        const std::size_t used = body_parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_more) {
            ec = {};
            break;
        }
        if (used == 0) break;
    }
    if (!ec && !body_parser.is_done()) {
        beast::get_lowest_layer(stream_).expires_after(read_timeout_);
        co_await bhttp::async_read(stream_, buffer_, body_parser, asio::redirect_error(asio::use_awaitable, ec));
        beast::get_lowest_layer(stream_).expires_never();
    }
    if (ec == bhttp::error::body_limit) co_return std::unexpected(payload_too_large_response());
    if (ec && !malformed(ec)) co_await abandon();
    if (ec) co_return std::unexpected(read_failure());
    state_ = State::Read;
    co_return std::move(body_parser.get().body());
}

// The read was cut off, by a cancellation of the connection's task (the request timeout) or because
// the peer has gone: either way the request is abandoned, like a handler cut off the same way, so
// it gets no answer of its own and the request log no completion. A departed peer is marked first,
// so that the connection closes without answering.
template <class Stream>
asio::awaitable<void> ConnectionBody<Stream>::abandon() {
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() == asio::cancellation_type::none) connection_.depart();
    throw boost::system::system_error(asio::error::operation_aborted);
}

template class ConnectionBody<listen::TcpStream>;
template class ConnectionBody<listen::TlsStream>;

template <class Stream>
asio::awaitable<bool> drain_body(Stream& stream, beast::flat_buffer& buffer, HeaderParser& parser,
                                 std::chrono::milliseconds timeout) {
    bhttp::request_parser<bhttp::string_body> body_parser(std::move(parser));
    body_parser.body_limit(kDrainLimit);
    beast::get_lowest_layer(stream).expires_after(timeout);
    boost::system::error_code ec;
    co_await bhttp::async_read(stream, buffer, body_parser, asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(stream).expires_never();
    co_return !ec;
}

template asio::awaitable<bool> drain_body(listen::TcpStream&, beast::flat_buffer&, HeaderParser&,
                                          std::chrono::milliseconds);
template asio::awaitable<bool> drain_body(listen::TlsStream&, beast::flat_buffer&, HeaderParser&,
                                          std::chrono::milliseconds);

}  // namespace corvantis::http

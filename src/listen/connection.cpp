// TLS handshakes of accepted connections.
#include "listen/connection.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "listen/listener.hpp"
#include "listen/log_target.hpp"
#include "logging/log.hpp"

namespace corvantis::listen {

namespace asio = boost::asio;

std::string handshake_error_text(const std::error_code& ec) {
    if (ec == std::errc::timed_out) return "tls handshake timed out";
    return ec.message();
}

boost::asio::awaitable<std::error_code> tls_handshake(TlsStream& stream, asio::ip::tcp::endpoint peer,
                                                      std::chrono::steady_clock::duration limit) {
    // The deadline sits on the TCP stream beneath TLS. When it passes, Beast reports
    // boost::beast::error::timeout, and that error is mapped to std::errc::timed_out below.
    stream.next_layer().expires_after(limit);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    // Clears the handshake deadline so it cannot cut off later reads on the same stream.
    stream.next_layer().expires_never();
    if (!ec) co_return std::error_code();
    std::error_code error = ec;
    if (ec == boost::beast::error::timeout) error = std::make_error_code(std::errc::timed_out);
    CV_DEBUG(kTarget, "tls handshake failed", {"peer", endpoint_text(peer)},
             {"error", handshake_error_text(error)});
    stream.next_layer().close();
    co_return error;
}

TcpStream& ServerConnection::tcp() noexcept {
    // Index 1 holds the TLS stream. Its TCP layer comes through next_layer, so a timeout set or a
    // close made here also ends the TLS connection.
    if (auto* tls = std::get_if<1>(&stream_)) return (*tls)->next_layer();
    return std::get<0>(stream_);
}

}  // namespace corvantis::listen

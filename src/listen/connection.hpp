// The byte stream of one accepted connection: plain TCP, or TLS over TCP once the handshake is
// done. The handshake runs in the connection's own task, under a 10-second limit, before the
// first request is read, so a slow or silent client never holds up the accept loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <system_error>
#include <variant>

namespace corvantis::listen {

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

inline constexpr std::chrono::seconds kTlsHandshakeLimit{10};

// Runs the server handshake on `stream` (a new TLS stream over the accepted TCP stream). On
// failure (including the time limit, whose error is std::errc::timed_out, text "tls handshake
// timed out") logs "tls handshake failed" with the peer and the error, closes the socket and
// returns the error. Closing the socket from the connection's strand abandons the handshake.
boost::asio::awaitable<std::error_code> tls_handshake(
    TlsStream& stream, boost::asio::ip::tcp::endpoint peer,
    std::chrono::steady_clock::duration limit = kTlsHandshakeLimit);

// The error text for a handshake failure, as logged.
std::string handshake_error_text(const std::error_code& ec);

// An admitted connection once its transport is ready. The TLS stream lives in its own allocation
// so that plain connections stay small.
class ServerConnection {
  public:
    explicit ServerConnection(TcpStream plain) : stream_(std::move(plain)) {}
    ServerConnection(std::unique_ptr<TlsStream> tls, std::shared_ptr<boost::asio::ssl::context> context)
        : stream_(std::move(tls)), context_(std::move(context)) {}

    bool is_tls() const noexcept { return stream_.index() == 1; }
    // The TCP stream underneath, for timeouts and closing.
    TcpStream& tcp() noexcept;
    // Calls f with the stream to read and write: TcpStream& or TlsStream&.
    template <class F>
    decltype(auto) visit(F&& f) {
        if (auto* tls = std::get_if<1>(&stream_)) return f(**tls);
        return f(std::get<0>(stream_));
    }

  private:
    std::variant<TcpStream, std::unique_ptr<TlsStream>> stream_;
    std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace corvantis::listen

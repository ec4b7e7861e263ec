// TCP listeners of the HTTP API and the MCP server: one configured address becomes one listening
// socket, or an IPv6-only socket plus an IPv4 socket on the same port for "[::]". Accepted peers
// are checked against the allow list before a byte is read; refused ones are closed at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "listen/allow_list.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvantis::listen {

// Whether a peer may connect. An empty function admits everyone.
using AdmitPeer = std::function<bool(const boost::asio::ip::address&)>;

struct BindError {
    std::error_code code;
    std::string text;
};

struct Accepted {
    boost::asio::ip::tcp::socket socket;
    boost::asio::ip::tcp::endpoint peer;  // exactly as the system reported it
};

// One listening socket for one address: IPv6 sockets are IPv6-only, SO_REUSEADDR lets a restart
// bind while old connections sit in TIME_WAIT, backlog 128, close-on-exec. The acceptor's
// executor is a strand of `executor`.
std::expected<boost::asio::ip::tcp::acceptor, std::error_code> bind_socket(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& address);

class ServerListener {
  public:
    ServerListener(ServerListener&&) noexcept;
    ServerListener& operator=(ServerListener&&) noexcept;
    ~ServerListener();

    // The address for logs: the configured address with the port actually bound ("[::]" with
    // that port for the dual-stack pair).
    const boost::asio::ip::tcp::endpoint& local_addr() const noexcept;
    bool dual_stack() const noexcept;
    std::size_t socket_count() const noexcept;

    void set_allow(AdmitPeer admit);
    // The configured allow list; an empty list admits everyone.
    void set_allow(AllowList list);
    const AdmitPeer& allow() const noexcept;
    // Absent: plain TCP.
    void set_tls(std::shared_ptr<boost::asio::ssl::context> context);
    const std::shared_ptr<boost::asio::ssl::context>& tls() const noexcept;

    // TCP keep-alive on every accepted socket (probes after 60 s idle, every 10 s, 6 tries), so a
    // peer that vanished without a word is noticed on connections that stay open and idle.
    void set_keepalive(bool on);
    bool keepalive() const noexcept;

    // The strand that accept(index) must run on.
    boost::asio::any_io_executor executor(std::size_t index) const;

    // The next admitted connection on socket `index`; nullopt once close() was called. Accept
    // errors never come out: an aborted connection is retried at once, any other error after one
    // debug line and a 1-second pause (so running out of descriptors cannot spin the loop). The
    // accepted socket gets a strand of its own. One call at a time per socket.
    boost::asio::awaitable<std::optional<Accepted>> accept(std::size_t index);

    // Stops accepting: pending and later accept() calls return nullopt. Safe from any thread.
    void close();

  private:
    struct State;
    explicit ServerListener(std::shared_ptr<State> state);
    friend std::expected<ServerListener, BindError> bind_listener(const boost::asio::any_io_executor&,
                                                                  const boost::asio::ip::tcp::endpoint&);
    std::shared_ptr<State> state_;
};

// Binds the address: the unspecified IPv6 address (whatever its port) gives the dual-stack pair,
// every other address one socket. Errors carry the system error's text, and for the pair the
// text names the half that failed; a failed IPv4 half releases the IPv6 socket.
std::expected<ServerListener, BindError> bind_listener(const boost::asio::any_io_executor& executor,
                                                       const boost::asio::ip::tcp::endpoint& address);

// "127.0.0.1:3000", "[::1]:3000", or "[::]:3000 (IPv4 and IPv6)" for the pair.
std::string listener_display_address(const ServerListener& listener);

// The allow list's view of an Asio address.
IpAddress to_ip_address(const boost::asio::ip::address& address);

// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace corvantis::listen

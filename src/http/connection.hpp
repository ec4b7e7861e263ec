// One accepted connection as one object: its transport (plain TCP, or TLS once the handshake is
// done), its read buffer and deadlines, the state that the registry's sweep and drain act on, and
// the loop that serves its requests one after another. Internal to the server core (it brings in
// Beast's streams).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "http/body_reader.hpp"
#include "http/router.hpp"
#include "listen/connection.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvantis::http {

class Registry;

// Shared by the connection's task and the registry (which reaches it from the sweep and the drain);
// every member is touched on the connection's strand only. A plain connection that waits for its
// next request may park: its task then hands the socket to the registry and ends, and this object
// goes with it (a new one serves the connection when bytes come).
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // `parkable`: a plain connection the sweep may park (never a TLS one: the TLS layer may hold
    // bytes already read from the socket).
    Connection(boost::asio::ip::tcp::socket socket, bool parkable);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts the task of a connection that the registry has admitted: with `tls`, the handshake
    // first; `resume_at` is the header deadline of a connection that comes back from parking (a new
    // connection's runs from now).
    static void start(std::shared_ptr<Registry> registry, std::shared_ptr<Connection> connection,
                      boost::asio::ip::tcp::endpoint peer, std::shared_ptr<boost::asio::ssl::context> tls,
                      std::optional<std::chrono::steady_clock::time_point> resume_at);

    const boost::asio::any_io_executor& strand() const noexcept { return strand_; }

    // The registry's sweep: a connection whose header read has waited
    // with an empty buffer since the last visit is parked; an answer to a request without a body
    // that has been in the making since the last visit gets the departure watch.
    void visit();
    // The drain: the request in flight is finished and the connection then closes; an idle one (or,
    // with `now`, any) is closed at once.
    void end(bool now);
    // The peer has gone: the work for its request is cancelled and its answer dropped.
    void depart();
    // Ends a connection that was never started (the registry did not admit it).
    void close() noexcept;

  private:
    class Membership;
    enum class Served { Parked, End };
    // After an answer: whether the connection carries on, and whether the body no handler read must
    // be dropped first.
    struct Reuse {
        bool keep_alive = false;
        bool drop_body = false;
    };

    static boost::asio::awaitable<void> run(std::shared_ptr<Connection> self, std::shared_ptr<Registry> registry,
                                            boost::asio::ip::tcp::endpoint peer,
                                            std::shared_ptr<boost::asio::ssl::context> tls,
                                            std::optional<std::chrono::steady_clock::time_point> resume_at);
    template <class Stream>
    boost::asio::awaitable<Served> serve_requests(Stream& stream, const App& app,
                                                  std::chrono::steady_clock::time_point first_deadline);
    template <class Stream>
    Reuse reuse_after(const HeaderParser& parser, const ConnectionBody<Stream>& body, bool has_body,
                      bool wants_keep_alive, bool expects_continue, bool in_pieces, unsigned version) const;
    // The header deadline closes the connection's socket when it passes.
    void start_header_deadline(std::chrono::steady_clock::time_point at);
    // A request without a body is watched by the sweep once its answer takes long.
    void begin_answer(bool has_body);
    void watch_departure();
    // The answer is ready (or abandoned): ends a pending peek.
    void end_watch();

    // The TCP stream underneath, for timeouts and closing: the plain one, or the TLS stream's.
    listen::TcpStream& tcp() noexcept { return tls_ ? tls_->next_layer() : plain_; }

    boost::asio::any_io_executor strand_;
    // The socket, until a TLS stream takes it over (in its own allocation, so that plain
    // connections stay small).
    listen::TcpStream plain_;
    std::unique_ptr<listen::TlsStream> tls_;
    // The request bytes read and not yet parsed. Beast reads at most the free space, and at least
    // 512 bytes: with 4 KiB reserved an ordinary request (a record of a few hundred bytes with its
    // header) arrives in one receive, not two.
    boost::beast::flat_buffer buffer_;
    // The header timeout and the request timeout, each one timer kept across requests (a timer set
    // and cancelled around every read cost more than the rest of the read).
    RequestDeadline header_deadline_;
    RequestDeadline request_deadline_;
    std::chrono::steady_clock::time_point header_at_;  // the header deadline last started
    // Cancels what the connection's task awaits: the request timeout, the sweep to park a
    // connection that waits for its next request, and the departure watch use it.
    boost::asio::cancellation_signal cancel_;

    const bool parkable_;
    bool open_ = false;      // the task works on the transport: the drain may close it
    bool serving_ = false;   // requests are served on the socket (after a TLS handshake)
    bool idle_ = false;      // waiting for a new request (or for the TLS handshake)
    bool draining_ = false;  // finish the request in flight, then close
    // Parking: a parkable connection whose header read has waited with an empty buffer since the
    // sweep's last visit is cancelled (`parking_`); its task then hands the socket to the registry
    // and ends.
    bool parking_ = false;
    bool partial_ = false;            // part of a header has come: never parked until it is whole
    std::uint64_t header_reads_ = 0;  // header reads started
    std::uint64_t swept_reads_ = 0;   // header_reads_ at the sweep's last visit
    // The departure watch: a request without a body whose answer has been in the making since the
    // sweep's last visit gets a one-byte peek on the socket; the peer's end of stream (or a
    // failure) then cancels the work and the connection closes without an answer. A quick answer
    // costs nothing (no peek, no second task); a client that leaves is noticed within one to two
    // sweeps.
    bool answering_ = false;           // a request without a body is being answered
    bool watching_ = false;            // the peek is pending
    bool departed_ = false;            // the peer has gone: the answer is dropped
    std::uint64_t answers_ = 0;        // requests without a body started
    std::uint64_t swept_answers_ = 0;  // answers_ at the sweep's last visit
    std::uint64_t watches_ = 0;        // tells a stale peek's completion from the current one's
    char peeked_ = 0;
};

// Logs the failure of a server task (accept loop, connection, sweep) at error level.
void report_task_failure(std::string_view what, std::exception_ptr failure);

}  // namespace corvantis::http

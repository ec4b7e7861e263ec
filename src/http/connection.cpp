// The connection's task: the TLS handshake when there is one, then request after request on the
// same transport (header, route, answer) until the client closes, keep-alive ends, the drain asks
// or the sweep parks it; and the sweep's and the drain's hold on it.
#include "http/connection.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "http/log_target.hpp"
#include "http/registry.hpp"
#include "http/response_writer.hpp"
#include "http/responses.hpp"
#include "http/stream_sender.hpp"
#include "http/transport.hpp"
#include "logging/log.hpp"
#include "platform/memory.hpp"

namespace corvantis::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kTlsCloseLimit{2};
constexpr std::size_t kReadBufferSize = 4096;
// After an answer at least this large, the allocator hands its free pages back to the system: the
// memory the answer took would otherwise stay with the process for good.
constexpr std::size_t kReleaseAfterBytes = 1024 * 1024;

Headers copy_headers(const bhttp::request_header<>& header) {
    Headers headers;
    headers.reserve(static_cast<std::size_t>(std::distance(header.begin(), header.end())));
    for (const auto& field : header)
        headers.add(std::string(field.name_string()), std::string(field.value()));
    return headers;
}

// Reads until the parser has a whole request header, as Beast's async_read_header does (the same
// parser calls, read sizes and errors: end_of_stream for a close before any byte, the parser's own
// error for a close inside a header), in one coroutine instead of two layers of composed
// operations. The stream, buffer and parser belong to the caller.
template <class ReadStream>
asio::awaitable<boost::system::error_code> read_header(ReadStream& in, beast::flat_buffer& buffer,
                                                       HeaderParser& parser) {
    boost::system::error_code ec;
    while (!parser.is_header_done()) {
        if (buffer.size() != 0) {
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec && ec != bhttp::error::need_more) co_return ec;
            const bool progress = !ec && used != 0;
            ec = {};
            if (progress) continue;
        }
        const std::size_t size = beast::read_size(buffer, 65536);
        if (size == 0) co_return bhttp::error::buffer_overflow;
        asio::mutable_buffer room;
        try {
            room = buffer.prepare(size);
        } catch (const std::length_error&) {
            co_return bhttp::error::buffer_overflow;
        }
        const std::size_t got = co_await in.async_read_some(room, asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(got);
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            ec = {};
            parser.put_eof(ec);
            co_return ec;
        }
        if (ec) co_return ec;
    }
    co_return ec;
}

// The answer to a request header that cannot be read, given before the router.
std::optional<Response> header_error_response(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit) return empty_response(431);
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        return empty_response(400);
    }
    return std::nullopt;
}

// Ends a plain connection: our side's end of stream, then the socket.
void close_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

asio::awaitable<void> close_tls(listen::TlsStream& stream) {
    stream.next_layer().expires_after(kTlsCloseLimit);
    boost::system::error_code ignored;
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    stream.next_layer().close();
}

}  // namespace

// Leaves the registry when the connection's coroutine ends, however it ends.
class Connection::Membership {
  public:
    Membership(std::shared_ptr<Registry> registry, Connection& connection)
        : registry_(std::move(registry)), connection_(connection) {}
    ~Membership() {
        connection_.open_ = false;
        connection_.serving_ = false;
        registry_->leave(&connection_);
    }
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;

  private:
    std::shared_ptr<Registry> registry_;
    Connection& connection_;
};

Connection::Connection(tcp::socket socket, bool parkable)
    : strand_(socket.get_executor()),
      plain_(std::move(socket)),
      header_deadline_(strand_),
      request_deadline_(strand_),
      parkable_(parkable) {}

void Connection::start(std::shared_ptr<Registry> registry, std::shared_ptr<Connection> connection,
                       tcp::endpoint peer, std::shared_ptr<asio::ssl::context> tls,
                       std::optional<std::chrono::steady_clock::time_point> resume_at) {
    auto cancel_slot = connection->cancel_.slot();
    auto strand = connection->strand_;
    asio::co_spawn(std::move(strand),
                   run(std::move(connection), std::move(registry), peer, std::move(tls), resume_at),
                   asio::bind_cancellation_slot(cancel_slot, [](std::exception_ptr failure) {
                       report_task_failure("connection task failed", failure);
                   }));
}

void Connection::visit() {
    const bool same_answer = swept_answers_ == answers_;
    swept_answers_ = answers_;
    if (answering_ && same_answer && !watching_ && !departed_ && serving_) watch_departure();
    const bool same_wait = swept_reads_ == header_reads_;
    swept_reads_ = header_reads_;
    if (!parkable_ || !idle_ || !same_wait || parking_ || partial_ || draining_) return;
    parking_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
}

void Connection::end(bool now) {
    draining_ = true;
    if ((now || idle_) && open_) tcp().close();
}

void Connection::depart() {
    departed_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
}

void Connection::close() noexcept {
    close_socket(tcp().socket());
}

void Connection::begin_answer(bool has_body) {
    // A request with a body notices a departed client by reading the body.
    if (has_body) return;
    answering_ = true;
    ++answers_;
}

void Connection::watch_departure() {
    watching_ = true;
    const std::uint64_t watch = ++watches_;
    // A peek leaves any data in place for the next request; unlike a readiness wait it also looks at
    // the socket before waiting, so a close that came first is not missed.
    tcp().socket().async_receive(
        asio::buffer(&peeked_, 1), tcp::socket::message_peek,
        [self = shared_from_this(), watch](const boost::system::error_code& ec, std::size_t n) {
            if (watch != self->watches_ || !self->watching_) return;
            self->watching_ = false;
            // Data (a pipelined request, TLS records): the peer is still there.
            if (ec == asio::error::operation_aborted || (!ec && n != 0)) return;
            self->depart();
        });
}

void Connection::end_watch() {
    answering_ = false;
    if (!watching_) return;
    watching_ = false;
    boost::system::error_code ignored;
    if (serving_) tcp().socket().cancel(ignored);  // the peek is its only operation now
}

void Connection::start_header_deadline(std::chrono::steady_clock::time_point at) {
    header_at_ = at;
    header_deadline_.start(at, [this] { tcp().close(); });
}

template <class Stream>
Connection::Reuse Connection::reuse_after(const HeaderParser& parser, const ConnectionBody<Stream>& body,
                                          bool has_body, bool wants_keep_alive, bool expects_continue,
                                          bool in_pieces, unsigned version) const {
    using State = typename ConnectionBody<Stream>::State;
    bool reusable = wants_keep_alive;
    Reuse reuse;
    if (has_body && body.state() == State::Failed) reusable = false;
    if (has_body && body.state() == State::Unread) {
        // A body no handler read is dropped before the next request, unless it is too long or the
        // client waits to be asked for it.
        const auto length = parser.content_length();
        if (expects_continue || (length && *length > kDrainLimit)) {
            reusable = false;
        } else {
            reuse.drop_body = true;
        }
    }
    // A body in pieces on HTTP/1.0 has no length: its end is the connection's.
    reuse.keep_alive = reusable && !draining_ && (!in_pieces || version >= 11);
    return reuse;
}

// Serves requests until the client closes, keep-alive ends or the drain asks (End). When the sweep
// cancels a header read that has waited with an empty buffer (a parkable connection waiting for
// its next request), it returns Parked, so that the wait goes on without the read buffer and the
// task (see Registry::park); the deadline of the parked read is then header_at_. Parking costs the
// busy path nothing: no extra operation per request, only a counter.
template <class Stream>
asio::awaitable<Connection::Served> Connection::serve_requests(Stream& stream, const App& app,
                                                              std::chrono::steady_clock::time_point first_deadline) {
    const auto& options = app.options;
    buffer_.reserve(kReadBufferSize);
    for (bool first = true; !draining_; first = false) {
        HeaderParser parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, UINT32_MAX)));
        parser.body_limit(boost::none);  // each route sets its own when its handler reads the body
        idle_ = buffer_.size() == 0;
        start_header_deadline(first ? first_deadline : std::chrono::steady_clock::now() + options.header_timeout);
        ++header_reads_;
        boost::system::error_code ec;
        for (;;) {
            ec = co_await read_header(transport(stream), buffer_, parser);
            if (!parking_) break;
            // The sweep's cancellation may also have raced a read that completed: either way the
            // task's cancellation state is cleared before anything else is awaited.
            parking_ = false;
            co_await asio::this_coro::reset_cancellation_state();
            if (ec != asio::error::operation_aborted || draining_) break;
            if (!parser.got_some() && buffer_.size() == 0) co_return Served::Parked;
            // Part of the header came meanwhile: read on with the same parser, under the same
            // deadline.
            partial_ = true;
            ec = {};
        }
        idle_ = false;
        partial_ = false;
        header_deadline_.stop();
        if (ec) {
            if (auto answer = header_error_response(ec); answer && !draining_) {
                co_await write_response(stream, std::move(*answer), 11, false, false, options.header_timeout);
            }
            break;
        }

        const auto& header = parser.get();
        const unsigned version = header.version();
        const bool head = header.method() == bhttp::verb::head;
        const bool wants_keep_alive = header.keep_alive();
        const bool expects_continue = asks_continue(parser);
        const bool has_body = !parser.is_done();
        ConnectionBody<Stream> body(stream, buffer_, parser, *this, options.header_timeout);
        Request request(std::string(header.method_string()), std::string(header.target()), copy_headers(header),
                        has_body ? &body : nullptr);
        request.set_deadline(&request_deadline_);
        request.set_task_cancel(&cancel_);  // answered on this task
        begin_answer(has_body);
        std::optional<Response> response;
        try {
            response = co_await app.respond(request);
        } catch (...) {
            if (!departed_) {
                end_watch();
                throw;
            }
        }
        end_watch();
        if (departed_) {
            // The work was abandoned for a client that has gone: nothing more is awaited for it.
            co_await asio::this_coro::reset_cancellation_state();
            break;
        }
        if (response->stream) {
            co_await send_stream(stream, std::move(*response), version, head, options.stream_stall_timeout);
            break;
        }

        // An answer that was large as a whole hands memory back, and so does one in pieces that broke
        // off (what it still held, a dump's block copies say, is free now). Releasing after every
        // answer in pieces would make each one of a few hundred kilobytes fault its buffers in anew.
        const bool in_pieces = response->more != nullptr;
        const Reuse reuse =
            reuse_after(parser, body, has_body, wants_keep_alive, expects_continue, in_pieces, version);
        const Written written = co_await write_response(stream, std::move(*response), version, reuse.keep_alive,
                                                        head, options.header_timeout);
        response.reset();
        if (written.body_bytes >= kReleaseAfterBytes || (in_pieces && written.ec)) {
            platform::release_free_memory();
        }
        if (written.ec || !reuse.keep_alive) break;
        if (reuse.drop_body && !co_await drain_body(stream, buffer_, parser, options.header_timeout)) break;
    }
    co_return Served::End;
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self, std::shared_ptr<Registry> registry,
                                      tcp::endpoint peer, std::shared_ptr<asio::ssl::context> tls,
                                      std::optional<std::chrono::steady_clock::time_point> resume_at) {
    Connection& c = *self;
    const Membership membership(registry, c);
    if (c.draining_) co_return;
    const App& app = *registry->app();
    listen::TcpStream& tcp_stream = c.tcp();
    if (!tls) {
        if (!resume_at) {
            // Answers to pipelined requests and the pieces of a streamed body go out as separate
            // writes; with Nagle's algorithm each would wait for the peer to acknowledge the one
            // before, which a client delays by up to 40 ms. (A parked socket keeps the option.)
            boost::system::error_code ignored;
            tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
        }
        c.open_ = true;
        c.serving_ = true;
        const Served served = co_await c.serve_requests(
            tcp_stream, app, resume_at.value_or(std::chrono::steady_clock::now() + app.options.header_timeout));
        c.header_deadline_.stop();
        c.open_ = false;
        c.serving_ = false;
        if (served == Served::Parked && !c.draining_) {
            registry->park(tcp_stream.release_socket(), c.header_at_);
        } else {
            close_socket(tcp_stream.socket());
        }
        co_return;
    }
    boost::system::error_code ignored;
    tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
    c.tls_ = std::make_unique<listen::TlsStream>(std::move(tcp_stream), *tls);
    listen::TlsStream& tls_stream = *c.tls_;
    c.open_ = true;
    c.idle_ = true;  // a drain abandons a handshake in progress
    const std::error_code handshake = co_await listen::tls_handshake(tls_stream, peer);
    c.idle_ = false;
    if (handshake || c.draining_) co_return;
    c.serving_ = true;
    co_await c.serve_requests(tls_stream, app, std::chrono::steady_clock::now() + app.options.header_timeout);
    c.open_ = false;
    c.serving_ = false;
    co_await close_tls(tls_stream);
}

void report_task_failure(std::string_view what, std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        CV_ERROR(kTarget, what, {"error", error.what()});
    } catch (...) {
        CV_ERROR(kTarget, what, {"error", "unknown exception"});
    }
}

}  // namespace corvantis::http

// The HTTP/1.1 connection loop on Beast, shared by plain and TLS transports, and the drain.
#include "http/server.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <csignal>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>

#include "http/responses.hpp"
#include "listen/connection.hpp"
#include "platform/memory.hpp"
#include "runtime/strand.hpp"

namespace corvantis::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using logging::Level;

namespace {

constexpr std::string_view kTarget = "corvantis::http";
// An unread request body up to this size is read and dropped so the connection can be reused;
// a longer one closes the connection instead.
constexpr std::uint64_t kDrainLimit = 1024 * 1024;
constexpr std::chrono::seconds kTlsCloseLimit{2};
constexpr std::size_t kReadBufferSize = 4096;
// After an answer at least this large, the allocator hands its free pages back to the system: the
// memory the answer took would otherwise stay with the process for good.
constexpr std::size_t kReleaseAfterBytes = 1024 * 1024;
// How often the registry looks for connections that have waited for their next request since its
// last look; those are parked (see Registry::park). A connection is parked after one to two of
// these periods of silence.
constexpr std::chrono::seconds kParkSweep{1};
// Once this many connections have parked since the last time, the sweep hands the allocator's free
// pages back to the system: each parked connection freed its read buffer and its task's frames
// (about 5 KiB), which would otherwise stay with the process.
constexpr std::uint64_t kReleaseAfterParked = 256;
constexpr unsigned kParkedPerCacheRelease = 16;

// Allocates exactly what is asked, from the global heap. Asio otherwise hands an operation one of
// the blocks it recycles per thread, which are sized for a request's largest operations: a wait
// that lasts as long as a connection idles would hold such a block all that time.
template <class T>
struct ExactAllocator {
    using value_type = T;
    ExactAllocator() noexcept = default;
    template <class U>
    ExactAllocator(const ExactAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
    friend bool operator==(const ExactAllocator&, const ExactAllocator&) noexcept { return true; }
};

// Ends a plain connection: our side's end of stream, then the socket.
void close_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// What the drain and the sweep need to reach a connection that has a task. Touched only on the
// connection's strand.
struct ConnectionControl : std::enable_shared_from_this<ConnectionControl> {
    asio::any_io_executor strand;
    bool idle = false;            // waiting for a new request (or for the TLS handshake)
    bool draining = false;        // finish the request in flight, then close
    std::function<void()> close;  // closes the socket; empty once the connection has ended
    // The TCP socket while the task serves requests on it (under TLS too); null otherwise.
    tcp::socket* socket = nullptr;
    // Cancels what the connection's task awaits: the request timeout, the sweep to park a
    // connection that waits for its next request, and the departure watch use it.
    asio::cancellation_signal cancel;
    // Parking: a plain connection (set before it is registered, then read-only) whose header read
    // has waited with an empty buffer since the sweep's last visit is cancelled (`parking`); its
    // task then hands the socket to the registry and ends.
    bool parkable = false;
    bool parking = false;
    bool partial = false;            // part of a header has come: never parked until it is whole
    std::uint64_t header_reads = 0;  // header reads started
    std::uint64_t swept_reads = 0;   // header_reads at the sweep's last visit
    // The departure watch: a request without a body whose answer has been in the making since the
    // sweep's last visit gets a one-byte peek on the socket; the peer's end of stream (or a
    // failure) then cancels the work and the connection closes without an answer. A quick answer
    // costs nothing (no peek, no second task); a client that leaves is noticed within one to two
    // sweeps.
    bool answering = false;            // a request without a body is being answered
    bool watching = false;             // the peek is pending
    bool departed = false;             // the peer has gone: the answer is dropped
    std::uint64_t answers = 0;         // requests without a body started
    std::uint64_t swept_answers = 0;   // answers at the sweep's last visit
    std::uint64_t watches = 0;         // tells a stale peek's completion from the current one's
    char peeked = 0;

    // Runs on the connection's strand for every sweep.
    void visit() {
        const bool same_answer = swept_answers == answers;
        swept_answers = answers;
        if (answering && same_answer && !watching && !departed && socket != nullptr) watch_departure();
        const bool same_wait = swept_reads == header_reads;
        swept_reads = header_reads;
        if (!parkable || !idle || !same_wait || parking || partial || draining) return;
        parking = true;
        cancel.emit(asio::cancellation_type::terminal);
    }

    void watch_departure() {
        watching = true;
        const std::uint64_t watch = ++watches;
        // A peek leaves any data in place for the next request; unlike a readiness wait it also
        // looks at the socket before waiting, so a close that came first is not missed.
        socket->async_receive(asio::buffer(&peeked, 1), tcp::socket::message_peek,
                              [self = shared_from_this(), watch](const boost::system::error_code& ec,
                                                                 std::size_t n) {
                                  if (watch != self->watches || !self->watching) return;
                                  self->watching = false;
                                  // Data (a pipelined request, TLS records): the peer is still there.
                                  if (ec == asio::error::operation_aborted || (!ec && n != 0)) return;
                                  self->depart();
                              });
    }

    // The peer has gone: the work for its request is cancelled and its answer dropped.
    void depart() {
        departed = true;
        cancel.emit(asio::cancellation_type::terminal);
    }

    // The answer is ready (or abandoned): ends a pending peek.
    void end_watch() {
        answering = false;
        if (!watching) return;
        watching = false;
        boost::system::error_code ignored;
        if (socket != nullptr) socket->cancel(ignored);  // the peek is its only operation now
    }
};

// A plain connection that waits for its next request without a task: its socket, peeking for one
// byte (the byte's room is here), and the header deadline that runs on from the read that was
// parked. Its socket is touched only on the socket's strand.
struct ParkedConnection {
    ParkedConnection(tcp::socket parked, std::chrono::steady_clock::time_point at)
        : socket(std::move(parked)), deadline(at) {}
    tcp::socket socket;
    std::chrono::steady_clock::time_point deadline;
    std::list<std::shared_ptr<ParkedConnection>>::iterator position;  // in the registry's list
    bool closing = false;  // a close is on its way (registry's mutex)
    char byte = 0;
};

class Registry;

// Starts the task of an admitted connection; `resume_at` is the header deadline of a connection
// that comes back from parking (a new connection's runs from now).
void spawn_connection(std::shared_ptr<Registry> registry, std::shared_ptr<ConnectionControl> control,
                      tcp::socket socket, tcp::endpoint peer, std::shared_ptr<asio::ssl::context> tls,
                      std::optional<std::chrono::steady_clock::time_point> resume_at);

// The set of live connections (and accept loops), so the drain can reach them and wait for them.
// A connection is either a member with a task or parked.
class Registry : public std::enable_shared_from_this<Registry> {
  public:
    Registry(const asio::any_io_executor& executor, std::shared_ptr<const App> app)
        : app_(std::move(app)), strand_(runtime::make_strand_over(executor)), empty_(strand_), sweep_timer_(strand_) {}

    // False once the drain has begun: the caller must not serve.
    bool enter(const std::shared_ptr<ConnectionControl>& control) {
        std::lock_guard lock(mutex_);
        if (draining_) return false;
        members_.emplace(control.get(), control);
        return true;
    }

    void leave(const ConnectionControl* control) {
        std::lock_guard lock(mutex_);
        members_.erase(control);
        wake_drain_if_empty();
    }

    // Takes over the socket of a plain connection whose task ends while it waits for its next
    // request; called on the socket's strand. The connection then holds no task, no frame and no
    // buffer, only the socket, a one-byte peek and its place in the list: the peek's completion
    // starts a new task (or closes the socket on the peer's end). The sweep closes it at its
    // header deadline, the drain at once. The peek rather than a readiness wait: it looks at the
    // socket before it waits, so a request that came while the header read was being cancelled
    // is not missed.
    void park(tcp::socket socket, std::chrono::steady_clock::time_point deadline) {
        auto entry = std::make_shared<ParkedConnection>(std::move(socket), deadline);
        bool earlier = false;
        {
            std::lock_guard lock(mutex_);
            if (draining_) {
                close_socket(entry->socket);
                return;
            }
            parked_.push_front(entry);
            entry->position = parked_.begin();
            earlier = deadline < next_expiry_;
            if (earlier) next_expiry_ = deadline;
        }
        // The sweep waits for the earliest deadline of a parked connection.
        if (earlier) asio::post(strand_, [self = shared_from_this()] { self->sweep_timer_.cancel(); });
        parked_since_release_.fetch_add(1, std::memory_order_relaxed);
        // The frames and buffers of the tasks that park stay in the allocator cache of the thread
        // that ran them, and every cached object keeps its page in use, so the sweep's release
        // could not give those pages back: a thread hands its cache back now and then as it parks.
        thread_local unsigned parked_on_this_thread = 0;
        if (++parked_on_this_thread >= kParkedPerCacheRelease) {
            parked_on_this_thread = 0;
            platform::release_thread_cache();
        }
        entry->socket.async_receive(
            asio::buffer(&entry->byte, 1), tcp::socket::message_peek,
            asio::bind_allocator(ExactAllocator<void>(),
                                 [self = shared_from_this(), entry](const boost::system::error_code& ec,
                                                                    std::size_t peeked) {
                                     self->unpark(*entry, ec, peeked);
                                 }));
    }

    void sweep() {
        if (parked_since_release_.load(std::memory_order_relaxed) >= kReleaseAfterParked) {
            parked_since_release_.store(0, std::memory_order_relaxed);
            platform::release_free_memory();
        }
        std::lock_guard lock(mutex_);
        if (draining_) return;
        for (const auto& [_, member] : members_) {
            asio::post(member->strand, [member] { member->visit(); });
        }
    }

    // Runs on the registry's strand until the drain begins: asks the members that may have waited
    // for their next request since the last visit to park, every kParkSweep, and closes parked
    // connections whose header deadline has passed.
    asio::awaitable<void> sweep_for_parking() {
        auto next_visit = std::chrono::steady_clock::now() + kParkSweep;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (draining_) co_return;
                sweep_timer_.expires_at(std::min(next_visit, next_expiry_));
            }
            boost::system::error_code ec;
            co_await sweep_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            const auto now = std::chrono::steady_clock::now();
            close_expired(now);
            if (now >= next_visit) {
                sweep();
                next_visit = now + kParkSweep;
            }
        }
    }

    // Idle connections close at once, the others after their request in flight.
    void drain() { end_members(false); }

    // Closes every connection's socket, whatever it is doing; their tasks then end.
    void close_all() { end_members(true); }

    // Runs on the registry's strand (see wait_empty_task).
    asio::awaitable<void> wait_empty() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (members_.empty() && parked_.empty()) co_return;
            }
            empty_.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ignored;
            co_await empty_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

    const asio::any_io_executor& strand() const noexcept { return strand_; }
    const std::shared_ptr<const App>& app() const noexcept { return app_; }

  private:
    // The peek of a parked connection has completed: bytes came (a new task serves them), the
    // peer ended, or the socket was closed (deadline, drain). Runs on the socket's strand.
    void unpark(ParkedConnection& entry, const boost::system::error_code& ec, std::size_t peeked) {
        std::shared_ptr<ConnectionControl> control;
        {
            std::lock_guard lock(mutex_);
            parked_.erase(entry.position);
            if (!ec && peeked != 0 && !draining_ && !entry.closing) {
                control = std::make_shared<ConnectionControl>();
                control->strand = entry.socket.get_executor();
                control->parkable = true;
                members_.emplace(control.get(), control);
            }
            wake_drain_if_empty();
        }
        if (!control) {
            close_socket(entry.socket);
            return;
        }
        spawn_connection(shared_from_this(), std::move(control), std::move(entry.socket), tcp::endpoint(), nullptr,
                         entry.deadline);
    }

    // Closes the parked connections whose header deadline has passed. Runs on the registry's
    // strand.
    void close_expired(std::chrono::steady_clock::time_point now) {
        std::lock_guard lock(mutex_);
        next_expiry_ = std::chrono::steady_clock::time_point::max();
        for (const auto& entry : parked_) {
            if (entry->closing) continue;
            if (entry->deadline <= now) {
                close_parked(entry);
            } else {
                next_expiry_ = std::min(next_expiry_, entry->deadline);
            }
        }
    }

    // Under the mutex.
    void close_parked(const std::shared_ptr<ParkedConnection>& entry) {
        entry->closing = true;
        // Ends the peek (its completion removes the entry); the socket belongs to its strand.
        asio::post(entry->socket.get_executor(), [entry] {
            boost::system::error_code ignored;
            entry->socket.close(ignored);
        });
    }

    // Under the mutex. The waiter may see the set empty and end before this runs: the posted
    // handler keeps the registry alive.
    void wake_drain_if_empty() {
        if (draining_ && members_.empty() && parked_.empty())
            asio::post(strand_, [self = shared_from_this()] { self->empty_.cancel(); });
    }

    void end_members(bool busy_too) {
        {
            std::lock_guard lock(mutex_);
            draining_ = true;
            for (const auto& [_, member] : members_) {
                asio::post(member->strand, [member, busy_too] {
                    member->draining = true;
                    if ((busy_too || member->idle) && member->close) member->close();
                });
            }
            for (const auto& entry : parked_) {
                if (!entry->closing) close_parked(entry);
            }
        }
        // After draining_ is set, so that the sweep sees it however its wait ends.
        asio::post(strand_, [self = shared_from_this()] { self->sweep_timer_.cancel(); });
    }

    std::shared_ptr<const App> app_;
    asio::any_io_executor strand_;
    asio::steady_timer empty_;
    asio::steady_timer sweep_timer_;
    std::atomic<std::uint64_t> parked_since_release_{0};
    std::mutex mutex_;
    bool draining_ = false;
    std::unordered_map<const ConnectionControl*, std::shared_ptr<ConnectionControl>> members_;
    std::list<std::shared_ptr<ParkedConnection>> parked_;
    // No parked connection's deadline is earlier (it may be earlier than all of them).
    std::chrono::steady_clock::time_point next_expiry_ = std::chrono::steady_clock::time_point::max();
};

// Leaves the registry when the connection's coroutine ends, however it ends.
class Membership {
  public:
    Membership(std::shared_ptr<Registry> registry, std::shared_ptr<ConnectionControl> control)
        : registry_(std::move(registry)), control_(std::move(control)) {}
    ~Membership() {
        control_->close = nullptr;
        control_->socket = nullptr;
        registry_->leave(control_.get());
    }
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;

  private:
    std::shared_ptr<Registry> registry_;
    std::shared_ptr<ConnectionControl> control_;
};

// Answers that never carry a body, so never a Content-Length either.
bool has_content_length(unsigned status) {
    return !(status < 200 || status == 204 || status == 304);
}

bool is_field(std::string_view name, std::string_view wanted) {
    return beast::iequals(name, wanted);
}

bool asks_continue(const bhttp::request_parser<bhttp::empty_body>& parser) {
    const auto& header = parser.get();
    auto it = header.find(bhttp::field::expect);
    if (it == header.end()) return false;
    return beast::iequals(it->value(), "100-continue");
}

// The unread body of the request in flight, read on demand by the handler.
template <class Stream>
class ConnectionBody final : public BodySource {
  public:
    enum class State { Unread, Read, Failed };

    ConnectionBody(Stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::empty_body>& parser,
                   ConnectionControl& control, std::chrono::seconds read_timeout)
        : stream_(stream), buffer_(buffer), parser_(parser), control_(control), read_timeout_(read_timeout) {}

    asio::awaitable<std::expected<std::string, Response>> read_body(std::size_t limit) override {
        // Until the body is read whole, the connection cannot be reused (the timeout may abandon
        // this read half-way).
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
            co_await bhttp::async_read(stream_, buffer_, body_parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
            beast::get_lowest_layer(stream_).expires_never();
        }
        if (ec == bhttp::error::body_limit) co_return std::unexpected(payload_too_large_response());
        if (ec && !malformed(ec)) co_await abandon();
        if (ec) co_return std::unexpected(read_failure());
        state_ = State::Read;
        co_return std::move(body_parser.get().body());
    }

    State state() const noexcept { return state_; }

  private:
    static Response read_failure() { return text_response(400, "Failed to buffer the request body"); }

    // The peer sent bytes that are no body: it is still there to be told so. Any other failure
    // (end of stream half-way, a reset, a closed or timed-out socket) means that it is not.
    static bool malformed(const boost::system::error_code& ec) {
        return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
    }

    // The read was cut off, by a cancellation of the connection's task (the request timeout) or
    // because the peer has gone: either way the request is abandoned, like a handler cut off the
    // same way, so it gets no answer of its own and the request log no completion. A departed peer
    // is marked first, so that the connection closes without answering.
    asio::awaitable<void> abandon() {
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() == asio::cancellation_type::none) control_.depart();
        throw boost::system::system_error(asio::error::operation_aborted);
    }

    Stream& stream_;
    beast::flat_buffer& buffer_;
    bhttp::request_parser<bhttp::empty_body>& parser_;
    ConnectionControl& control_;
    std::chrono::seconds read_timeout_;
    State state_ = State::Unread;
};

Headers copy_headers(const bhttp::request_header<>& header) {
    Headers headers;
    headers.reserve(static_cast<std::size_t>(std::distance(header.begin(), header.end())));
    for (const auto& field : header)
        headers.add(std::string(field.name_string()), std::string(field.value()));
    return headers;
}

// What a connection's requests are read from and its whole answers written to: for a plain
// connection the socket itself, which skips the timeout bookkeeping of Beast's stream (those reads
// and writes use the connection's own deadlines, not the stream's timer); for TLS the TLS stream.
template <class Stream>
auto& transport(Stream& stream) {
    if constexpr (std::is_same_v<Stream, listen::TcpStream>) {
        return stream.socket();
    } else {
        return stream;
    }
}

// Reads until the parser has a whole request header, as Beast's async_read_header does (the same
// parser calls, read sizes and errors: end_of_stream for a close before any byte, the parser's own
// error for a close inside a header), in one coroutine instead of two layers of composed
// operations. The stream, buffer and parser belong to the caller's frame.
template <class ReadStream>
asio::awaitable<boost::system::error_code> read_header(ReadStream& in, beast::flat_buffer& buffer,
                                                       bhttp::request_parser<bhttp::empty_body>& parser) {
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

// Sends the rest of a body piece by piece after the head and the first piece: chunked on HTTP/1.1,
// bare on HTTP/1.0 (the connection then closes). Each piece must be taken by the peer within
// `piece_timeout`, so a client that stops reading does not hold the answer's memory for good.
// What writing an answer gave: its error, and how many body bytes went out.
struct Written {
    boost::system::error_code ec;
    std::size_t body_bytes = 0;
};

// A piece goes to the socket in as few sends as the socket takes: async_write's own condition
// hands the socket at most 64 KiB per send, four or more system calls per piece.
constexpr auto whole_piece = [](const boost::system::error_code& ec, std::size_t) -> std::size_t {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
};

template <class Stream>
asio::awaitable<Written> write_pieces(Stream& stream, const std::string& head_text, std::string first,
                                      BodyPieces& more, bool chunked, std::chrono::seconds piece_timeout) {
    static constexpr std::string_view kCrlf = "\r\n";
    static constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";
    std::string piece = std::move(first);
    std::string next_piece;
    bool ended = false;
    bool head_sent = false;
    std::size_t body_bytes = 0;
    boost::system::error_code ec;
    auto& lowest = beast::get_lowest_layer(stream);
    while (!ec) {
        // The piece after this one is produced now, so that the chunk written below knows whether
        // it is the last.
        next_piece.clear();
        if (!ended) {
            try {
                ended = !more.next(next_piece);
            } catch (const std::exception& error) {
                // The head is out: the status cannot change any more. Ending the connection without
                // the body's end tells the peer that the answer is incomplete.
                CV_ERROR(kTarget, "Answer body failed, connection closed", {"error", error.what()});
                co_return Written{asio::error::make_error_code(asio::error::operation_aborted), body_bytes};
            }
        }
        const bool last = ended && next_piece.empty();
        std::string size_line;
        if (chunked && !piece.empty()) size_line = fmt::format("{:x}\r\n", piece.size());
        std::array<asio::const_buffer, 4> buffers{
            asio::buffer(head_sent ? std::string_view() : std::string_view(head_text)), asio::buffer(size_line),
            asio::buffer(piece), asio::const_buffer()};
        if (chunked) {
            if (last) {
                buffers[3] = asio::buffer(piece.empty() ? kLastChunk.substr(2) : kLastChunk);
            } else if (!piece.empty()) {
                buffers[3] = asio::buffer(kCrlf);
            }
        }
        lowest.expires_after(piece_timeout);
        co_await asio::async_write(stream, buffers, whole_piece, asio::redirect_error(asio::use_awaitable, ec));
        lowest.expires_never();
        head_sent = true;
        body_bytes += piece.size();
        if (last) break;
        piece.swap(next_piece);
    }
    co_return Written{ec, body_bytes};
}

// Head and body go out in one gathered write; a body in pieces follows its head piece by piece.
template <class Stream>
asio::awaitable<Written> write_response(Stream& stream, Response response, unsigned version, bool keep_alive,
                                        bool head, std::chrono::seconds piece_timeout) {
    const std::string head_text = response_head(response, version, keep_alive);
    const bool with_body = !head && has_content_length(response.status);
    if (response.more && with_body) {
        co_return co_await write_pieces(stream, head_text, std::move(response.body), *response.more,
                                        version >= 11, piece_timeout);
    }
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_text), asio::buffer(response.body)};
    if (!with_body) buffers[1] = asio::const_buffer();
    boost::system::error_code ec;
    co_await asio::async_write(transport(stream), buffers, asio::redirect_error(asio::use_awaitable, ec));
    co_return Written{ec, with_body ? response.body.size() : 0};
}

// Reads and drops an unread body so the next request can be read; false when that is not possible.
template <class Stream>
asio::awaitable<bool> drain_body(Stream& stream, beast::flat_buffer& buffer,
                                 bhttp::request_parser<bhttp::empty_body>& parser,
                                 std::chrono::seconds timeout) {
    bhttp::request_parser<bhttp::string_body> body_parser(std::move(parser));
    body_parser.body_limit(kDrainLimit);
    beast::get_lowest_layer(stream).expires_after(timeout);
    boost::system::error_code ec;
    co_await bhttp::async_read(stream, buffer, body_parser, asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(stream).expires_never();
    co_return !ec;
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

// The progress of a streamed body, shared by the branches of send_stream on the connection's strand.
struct StreamProgress {
    bool writing = false;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

// Writes the stream's pieces until it ends (then the last chunk), a write fails, or the branch is
// cancelled. Never throws: the race in send_stream waits for a branch that completes normally.
template <class Stream>
asio::awaitable<void> send_pieces(Stream& stream, BodyStream& body, bool chunked, StreamProgress& progress) {
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    static constexpr std::string_view kChunkEnd = "\r\n";
    try {
        for (;;) {
            std::optional<std::string> piece = co_await body.next();
            std::string frame;
            if (!piece) {
                if (!chunked) co_return;
                frame = kLastChunk;
            } else if (piece->empty()) {
                continue;  // an empty chunk would end the body
            } else if (chunked) {
                frame = fmt::format("{:x}\r\n", piece->size());
            }
            std::array<asio::const_buffer, 3> buffers{asio::buffer(frame), asio::const_buffer(),
                                                      asio::const_buffer()};
            if (piece) {
                buffers[1] = asio::buffer(*piece);
                if (chunked) buffers[2] = asio::buffer(kChunkEnd);
            }
            progress.writing = true;
            progress.last = std::chrono::steady_clock::now();
            const auto note_progress = [&progress](const boost::system::error_code& ec, std::size_t n) {
                progress.last = std::chrono::steady_clock::now();
                return asio::transfer_all()(ec, n);
            };
            boost::system::error_code ec;
            co_await asio::async_write(stream, buffers, note_progress, asio::redirect_error(asio::use_awaitable, ec));
            progress.writing = false;
            if (ec || !piece) co_return;
        }
    } catch (const boost::system::system_error& error) {
        // Cancelled: the peer left or a write stalled. Anything else is the stream's own failure.
        if (error.code() != asio::error::operation_aborted) CV_ERROR(kTarget, "stream failed", {"error", error.what()});
    } catch (const std::exception& error) {
        CV_ERROR(kTarget, "stream failed", {"error", error.what()});
    }
}

// Completes once the peer has hung up (or sent something unreadable). Whatever it sends while a
// stream is open is dropped: the connection closes after the stream anyway.
template <class Stream>
asio::awaitable<void> watch_peer(Stream& stream) {
    std::array<char, 512> scratch;
    for (;;) {
        boost::system::error_code ec;
        co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

// Completes when a write has made no progress for `limit`; never otherwise (until cancelled).
asio::awaitable<void> guard_stall(const StreamProgress& progress, std::chrono::seconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (progress.writing && now - progress.last >= limit) co_return;
        timer.expires_at((progress.writing ? progress.last : now) + limit);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;  // cancelled: another branch has won
    }
}

// Sends an answer whose body is a stream: the head, then the pieces until the stream ends, the
// peer hangs up or a write stalls. The stream is destroyed before this returns.
template <class Stream>
asio::awaitable<void> send_stream(Stream& stream, Response response, unsigned version, bool head,
                                  std::chrono::seconds stall_limit) {
    using namespace asio::experimental::awaitable_operators;
    const bool chunked = version >= 11;
    const std::string head_text = response_head(response, version, false);
    const std::shared_ptr<BodyStream> body = std::move(response.stream);
    StreamProgress progress;
    progress.writing = true;
    const auto note_progress = [&progress](const boost::system::error_code& ec, std::size_t n) {
        progress.last = std::chrono::steady_clock::now();
        return asio::transfer_all()(ec, n);
    };
    boost::system::error_code ec;
    co_await ((asio::async_write(stream, asio::buffer(head_text), note_progress,
                                 asio::redirect_error(asio::use_awaitable, ec))) ||
              guard_stall(progress, stall_limit));
    progress.writing = false;
    if (ec || head) co_return;
    co_await (send_pieces(stream, *body, chunked, progress) || watch_peer(stream) ||
              guard_stall(progress, stall_limit));
}

// The header timeout and the request timeout of one connection, each one timer kept across
// requests (a timer set and cancelled around every read cost more than the rest of the read).
struct ConnectionDeadlines {
    explicit ConnectionDeadlines(const asio::any_io_executor& executor) : header(executor), request(executor) {}
    RequestDeadline header;
    RequestDeadline request;
    std::chrono::steady_clock::time_point header_at;  // the header deadline last started
};

// The header deadline closes the connection's socket when it passes.
template <class Stream>
void start_header_deadline(Stream& stream, ConnectionDeadlines& deadlines, std::chrono::steady_clock::time_point at) {
    deadlines.header_at = at;
    deadlines.header.start(at, [&stream] { beast::get_lowest_layer(stream).close(); });
}

template <class Stream>
void start_header_deadline(Stream& stream, ConnectionDeadlines& deadlines, const AppOptions& options) {
    start_header_deadline(stream, deadlines, std::chrono::steady_clock::now() + options.header_timeout);
}

enum class Served { Parked, End };

// Serves requests on one connection until the client closes, keep-alive ends or the drain asks
// (End). When the sweep cancels a header read that has waited with an empty buffer (a parkable
// connection waiting for its next request), it returns Parked, so that the wait goes on without
// the read buffer and the task (see Registry::park). Parking costs the busy path nothing: no extra
// operation per request, only a counter. The header deadline of the first request is running when
// this is called; when it returns Parked, the deadline of the parked read is deadlines.header_at.
template <class Stream>
asio::awaitable<Served> serve_requests(Stream& stream, const App& app, ConnectionControl& control,
                                       ConnectionDeadlines& deadlines) {
    const auto& options = app.options;
    beast::flat_buffer buffer;
    // Beast reads at most the free space, and at least 512 bytes: an ordinary request (a record of
    // a few hundred bytes with its header) then arrives in one receive, not two.
    buffer.reserve(kReadBufferSize);
    RequestDeadline& header_deadline = deadlines.header;
    RequestDeadline& deadline = deadlines.request;
    bool deadline_running = true;  // the caller started it for the first request
    for (;;) {
        if (control.draining) break;
        bhttp::request_parser<bhttp::empty_body> parser;
        parser.header_limit(
            static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, UINT32_MAX)));
        parser.body_limit(boost::none);  // each route sets its own when its handler reads the body
        control.idle = buffer.size() == 0;
        if (!deadline_running) start_header_deadline(stream, deadlines, options);
        deadline_running = false;
        ++control.header_reads;
        boost::system::error_code ec;
        for (;;) {
            ec = co_await read_header(transport(stream), buffer, parser);
            if (!control.parking) break;
            // The sweep's cancellation may also have raced a read that completed: either way the
            // task's cancellation state is cleared before anything else is awaited.
            control.parking = false;
            co_await asio::this_coro::reset_cancellation_state();
            if (ec != asio::error::operation_aborted || control.draining) break;
            if (!parser.got_some() && buffer.size() == 0) co_return Served::Parked;
            // Part of the header came meanwhile: read on with the same parser, under the same
            // deadline.
            control.partial = true;
            ec = {};
        }
        control.idle = false;
        control.partial = false;
        header_deadline.stop();
        if (ec) {
            if (auto answer = header_error_response(ec); answer && !control.draining) {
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
        ConnectionBody<Stream> body(stream, buffer, parser, control, options.header_timeout);
        Request request(std::string(header.method_string()), std::string(header.target()),
                        copy_headers(header), has_body ? &body : nullptr);
        request.set_deadline(&deadline);
        request.set_task_cancel(&control.cancel);  // answered on this task
        // A request with a body notices a departed client by reading the body; one without is
        // watched by the sweep once its answer takes long (see ConnectionControl).
        if (!has_body) {
            control.answering = true;
            ++control.answers;
        }
        std::optional<Response> response;
        try {
            response = co_await app.respond(request);
        } catch (...) {
            if (!control.departed) {
                control.end_watch();
                throw;
            }
        }
        control.end_watch();
        if (control.departed) {
            // The work was abandoned for a client that has gone: nothing more is awaited for it.
            co_await asio::this_coro::reset_cancellation_state();
            break;
        }
        if (response->stream) {
            co_await send_stream(stream, std::move(*response), version, head, options.stream_stall_timeout);
            break;
        }

        bool reusable = wants_keep_alive;
        bool drain_after = false;
        if (has_body && body.state() == ConnectionBody<Stream>::State::Failed) reusable = false;
        if (has_body && body.state() == ConnectionBody<Stream>::State::Unread) {
            const auto length = parser.content_length();
            if (expects_continue || (length && *length > kDrainLimit)) {
                reusable = false;
            } else {
                drain_after = true;
            }
        }
        // A body in pieces on HTTP/1.0 has no length: its end is the connection's.
        const bool keep_alive = reusable && !control.draining && (!response->more || version >= 11);
        // An answer that was large as a whole hands memory back, and so does one in pieces that
        // broke off (what it still held, a dump's block copies say, is free now). Releasing after
        // every answer in pieces would make each one of a few hundred kilobytes fault its buffers
        // in anew.
        const bool in_pieces = response->more != nullptr;
        const Written written = co_await write_response(stream, std::move(*response), version, keep_alive,
                                                        head, options.header_timeout);
        ec = written.ec;
        response.reset();
        if (written.body_bytes >= kReleaseAfterBytes || (in_pieces && written.ec)) {
            platform::release_free_memory();
        }
        if (ec || !keep_alive) break;
        if (drain_after && !co_await drain_body(stream, buffer, parser, options.header_timeout)) break;
    }
    co_return Served::End;
}

asio::awaitable<void> close_tls(listen::TlsStream& stream) {
    stream.next_layer().expires_after(kTlsCloseLimit);
    boost::system::error_code ignored;
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    stream.next_layer().close();
}

asio::awaitable<void> run_connection(std::shared_ptr<Registry> registry, std::shared_ptr<ConnectionControl> control,
                                     tcp::socket socket, tcp::endpoint peer, std::shared_ptr<asio::ssl::context> tls,
                                     std::optional<std::chrono::steady_clock::time_point> resume_at) {
    Membership membership(registry, control);
    if (control->draining) co_return;
    const App& app = *registry->app();
    listen::TcpStream tcp_stream(std::move(socket));
    ConnectionDeadlines deadlines(tcp_stream.get_executor());
    if (!tls) {
        if (!resume_at) {
            // Answers to pipelined requests and the pieces of a streamed body go out as separate
            // writes; with Nagle's algorithm each would wait for the peer to acknowledge the one
            // before, which a client delays by up to 40 ms. (A parked socket keeps the option.)
            boost::system::error_code ignored;
            tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
        }
        control->close = [&tcp_stream] { tcp_stream.close(); };
        control->socket = &tcp_stream.socket();
        if (resume_at) {
            start_header_deadline(tcp_stream, deadlines, *resume_at);
        } else {
            start_header_deadline(tcp_stream, deadlines, app.options);
        }
        const Served served = co_await serve_requests(tcp_stream, app, *control, deadlines);
        deadlines.header.stop();
        control->close = nullptr;
        control->socket = nullptr;
        if (served == Served::Parked && !control->draining) {
            registry->park(tcp_stream.release_socket(), deadlines.header_at);
        } else {
            close_socket(tcp_stream.socket());
        }
        co_return;
    }
    boost::system::error_code ignored;
    tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
    auto tls_stream = std::make_unique<listen::TlsStream>(std::move(tcp_stream), *tls);
    control->close = [stream = tls_stream.get()] { stream->next_layer().close(); };
    control->idle = true;  // a drain abandons a handshake in progress
    const std::error_code handshake = co_await listen::tls_handshake(*tls_stream, peer);
    control->idle = false;
    if (handshake || control->draining) co_return;
    start_header_deadline(*tls_stream, deadlines, app.options);
    control->socket = &tls_stream->next_layer().socket();
    co_await serve_requests(*tls_stream, app, *control, deadlines);
    control->close = nullptr;
    control->socket = nullptr;
    co_await close_tls(*tls_stream);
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

void spawn_connection(std::shared_ptr<Registry> registry, std::shared_ptr<ConnectionControl> control,
                      tcp::socket socket, tcp::endpoint peer, std::shared_ptr<asio::ssl::context> tls,
                      std::optional<std::chrono::steady_clock::time_point> resume_at) {
    auto cancel_slot = control->cancel.slot();
    auto strand = control->strand;
    asio::co_spawn(std::move(strand),
                   run_connection(std::move(registry), std::move(control), std::move(socket), peer, std::move(tls),
                                  resume_at),
                   asio::bind_cancellation_slot(cancel_slot, [](std::exception_ptr failure) {
                       report_task_failure("connection task failed", failure);
                   }));
}

asio::awaitable<void> accept_connections(listen::ServerListener& listener, std::size_t index,
                                         std::shared_ptr<Registry> registry, std::shared_ptr<ConnectionControl> self) {
    Membership membership(registry, std::move(self));
    for (;;) {
        auto accepted = co_await listener.accept(index);
        if (!accepted) break;
        auto control = std::make_shared<ConnectionControl>();
        control->strand = accepted->socket.get_executor();
        control->parkable = !listener.tls();
        if (!registry->enter(control)) break;  // draining: the socket closes here
        spawn_connection(registry, std::move(control), std::move(accepted->socket), accepted->peer, listener.tls(),
                         std::nullopt);
    }
}

}  // namespace

std::string response_head(const Response& response, unsigned version, bool keep_alive) {
    std::string out;
    std::size_t size = 96;
    for (const auto& entry : response.headers.entries()) size += entry.name.size() + entry.value.size() + 4;
    out.reserve(size);
    out += "HTTP/";
    out += static_cast<char>('0' + version / 10 % 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += ' ';
    fmt::format_to(std::back_inserter(out), "{:03d}", response.status % 1000);
    out += ' ';
    const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(response.status));
    out += reason;
    out += "\r\n";
    for (const auto& entry : response.headers.entries()) {
        if (is_field(entry.name, "content-length") || is_field(entry.name, "connection") ||
            is_field(entry.name, "transfer-encoding"))
            continue;
        out += entry.name;
        out += ": ";
        out += entry.value;
        out += "\r\n";
    }
    // A body in pieces or a stream has no length known up front: chunked on HTTP/1.1; on HTTP/1.0
    // the connection's close ends it.
    const bool open_ended = response.more || response.stream;
    if (has_content_length(response.status) && !open_ended) {
        out += "Content-Length: ";
        fmt::format_to(std::back_inserter(out), "{}", response.body.size());
        out += "\r\n";
    } else if (has_content_length(response.status) && version >= 11) {
        out += "Transfer-Encoding: chunked\r\n";
    }
    if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
    if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

asio::awaitable<void> serve_listener(listen::ServerListener listener, std::shared_ptr<const App> app,
                                     ShutdownSignal shutdown) {
#ifdef SIGPIPE  // Windows has no such signal: a write to a closed socket fails with an error there
    std::signal(SIGPIPE, SIG_IGN);
#endif
    auto registry = std::make_shared<Registry>(co_await asio::this_coro::executor, std::move(app));
    asio::co_spawn(registry->strand(), registry->sweep_for_parking(), [registry](std::exception_ptr failure) {
        report_task_failure("connection sweep failed", failure);
    });
    for (std::size_t i = 0; i < listener.socket_count(); ++i) {
        auto control = std::make_shared<ConnectionControl>();
        control->strand = listener.executor(i);
        registry->enter(control);
        asio::co_spawn(
            listener.executor(i), accept_connections(listener, i, registry, control),
            [](std::exception_ptr failure) { report_task_failure("accept loop failed", failure); });
    }
    try {
        co_await shutdown();
    } catch (const std::exception& error) {
        CV_DEBUG(kTarget, "shutdown signal failed, draining", {"error", error.what()});
    }
    listener.close();
    registry->drain();
    try {
        co_await asio::co_spawn(registry->strand(), registry->wait_empty(), asio::use_awaitable);
    } catch (...) {
        // Cancelled while draining (the owner gave up waiting): end every connection now, so that
        // nothing it holds outlives the server.
        registry->close_all();
        throw;
    }
}

}  // namespace corvantis::http

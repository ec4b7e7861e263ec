// Streamed bodies: the writer of the pieces, the watch for a peer that hangs up and the guard
// against a write that stalls, raced against each other until the first of them ends.
#include "http/stream_sender.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/log_target.hpp"
#include "http/server.hpp"
#include "logging/log.hpp"

namespace corvantis::http {

namespace asio = boost::asio;

namespace {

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
asio::awaitable<void> guard_stall(const StreamProgress& progress, std::chrono::milliseconds limit) {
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

}  // namespace

template <class Stream>
asio::awaitable<void> send_stream(Stream& stream, Response response, unsigned version, bool head,
                                  std::chrono::milliseconds stall_limit) {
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

template asio::awaitable<void> send_stream(listen::TcpStream&, Response, unsigned, bool, std::chrono::milliseconds);
template asio::awaitable<void> send_stream(listen::TlsStream&, Response, unsigned, bool, std::chrono::milliseconds);

}  // namespace corvantis::http

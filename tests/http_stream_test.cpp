// Streamed answers of the HTTP server core: chunked pieces, close-delimited HTTP/1.0, a peer that
// hangs up or stops reading, the request timeout not covering the stream, and an abandoned request.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "http/responses.hpp"
#include "http_test_support.hpp"
#include "runtime/channel.hpp"

namespace corvantis::http {
namespace {

namespace asio = boost::asio;
using test::Client;
using test::get;
using test::TestServer;
using namespace std::chrono_literals;

// Yields its pieces with a short pause before each, then ends; or, with `endless`, repeats its
// last piece forever. Records its own destruction.
class Pieces final : public BodyStream {
  public:
    // The shared flag outlives the stream, so the test can still read it after the server has
    // dropped its last reference and the destructor has set it.
    Pieces(std::vector<std::string> pieces, std::shared_ptr<std::atomic<bool>> destroyed,
           bool endless = false)
        : pieces_(std::move(pieces)), destroyed_(std::move(destroyed)), endless_(endless) {}
    ~Pieces() override { destroyed_->store(true); }

    // Each call first waits 2 ms on a timer bound to the calling coroutine's executor, then hands
    // out the next piece. Once the list is used up it ends with nullopt. With `endless` it repeats
    // the last piece instead, so {"a","b"} gives a, b, b, b and so on. An empty list ends at once
    // even when endless, which keeps `back()` off an empty vector.
    asio::awaitable<std::optional<std::string>> next() override {
        asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
        co_await pause.async_wait(asio::use_awaitable);
        if (next_ == pieces_.size()) {
            if (!endless_ || pieces_.empty()) co_return std::nullopt;
            co_return pieces_.back();
        }
        co_return pieces_[next_++];
    }

  private:
    std::vector<std::string> pieces_;
    // Index of the next piece to hand out; it only grows while it is below the size, so it never
    // passes `pieces_.size()`.
    std::size_t next_ = 0;
    std::shared_ptr<std::atomic<bool>> destroyed_;
    bool endless_;
};

// Waits on a channel that only the test's end closes: the stream never yields by itself.
class Silent final : public BodyStream {
  public:
    explicit Silent(std::shared_ptr<std::atomic<bool>> destroyed) : destroyed_(std::move(destroyed)) {}
    ~Silent() override { destroyed_->store(true); }
    // Nothing in this class sends on the channel, so `receive` stays pending until it is ended
    // from outside. Whatever it then yields is passed on as the stream's result.
    asio::awaitable<std::optional<std::string>> next() override {
        auto item = co_await rx_.receive();
        co_return item;
    }

  private:
    // Both ends of a one-slot channel live inside the stream, so the sender stays alive as long as
    // the stream does. `rx_` binds to `channel_.second`, so it must stay declared after
    // `channel_`.
    std::pair<runtime::Sender<std::string>, runtime::Receiver<std::string>> channel_ =
        runtime::make_channel<std::string>(1);
    runtime::Receiver<std::string>& rx_ = channel_.second;
    std::shared_ptr<std::atomic<bool>> destroyed_;
};

// Yields one piece, then fails.
class Failing final : public BodyStream {
  public:
    // The first call yields one event piece and the second throws. The throw is what the
    // mid-stream failure test expects to see logged and cut short.
    asio::awaitable<std::optional<std::string>> next() override {
        if (yielded_) throw std::runtime_error("source broke");
        yielded_ = true;
        co_return std::string("data: 1\n\n");
    }

  private:
    bool yielded_ = false;
};

// The plain body is set as well so the tests can show it is never sent when a stream is present:
// their expected output holds only the streamed pieces.
Response streamed(std::shared_ptr<BodyStream> stream) {
    Response response;
    response.headers.add("Content-Type", "text/event-stream");
    response.body = "ignored";
    response.stream = std::move(stream);
    return response;
}

// Polls every 5 ms and returns false once `limit` has passed without the flag. With a short limit
// it also confirms that something has not happened yet.
bool wait_until(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Everything the server sends until it closes the connection.
std::string read_to_close(Client& client) {
    std::string all;
    boost::system::error_code ec;
    // Reads until any error, normally end of file or a reset, and ignores that error, so the
    // caller compares only the bytes that arrived.
    asio::read(client.socket(), asio::dynamic_buffer(all), ec);
    return all;
}

// `make` runs once per /stream request, so each connection gets its own stream object. The
// /abandon handler throws before answering; its `co_return` is what makes the lambda a coroutine
// returning an awaitable.
struct StreamServer {
    explicit StreamServer(std::function<std::shared_ptr<BodyStream>()> make, std::uint64_t timeout_secs = 0,
                          std::chrono::seconds stall = 30s) {
        auto app = std::make_shared<App>();
        app->options.request_timeout = std::chrono::seconds(timeout_secs);
        app->options.stream_stall_timeout = stall;
        app->router.add("GET", "/stream",
                        [make](Request&) -> asio::awaitable<Response> { co_return streamed(make()); });
        app->router.add("GET", "/abandon", [](Request&) -> asio::awaitable<Response> {
            throw RequestAbandoned("no answer possible");
            co_return empty_response(200);
        });
        // `start` binds port 0, so the port is the one the system picked.
        port = server.start(app);
    }
    TestServer server;
    unsigned short port = 0;
};

// Chunk sizes are hex byte counts: "data: a\n\n" is 9 bytes, so "9", and "data: bb\n\n" is 10, so
// "a". The empty middle piece produces no chunk, since a zero-size chunk would end the body.
// "0\r\n\r\n" then ends it.
TEST(HttpStream, PiecesGoOutChunkedAndTheConnectionClosesAtTheEnd) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    StreamServer s([destroyed] {
        return std::make_shared<Pieces>(std::vector<std::string>{"data: a\n\n", "", "data: bb\n\n"},
                                        destroyed);
    });
    Client client(s.port);
    client.send(get("/stream"));
    EXPECT_EQ(read_to_close(client),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
              "Connection: close\r\n\r\n9\r\ndata: a\n\n\r\na\r\ndata: bb\n\n\r\n0\r\n\r\n");
    // The stream is released once the body is done and the connection closes.
    EXPECT_TRUE(wait_until(*destroyed));

    // HTTP/1.0 has no chunks: the body runs until the connection closes.
    Client old(s.port);
    // An HTTP/1.0 request with no Host gets no Transfer-Encoding or Connection header; the pieces
    // are written back to back and the close marks the end.
    old.send("GET /stream HTTP/1.0\r\n\r\n");
    EXPECT_EQ(read_to_close(old),
              "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: a\n\ndata: bb\n\n");

    // HEAD gets the head alone.
    Client head(s.port);
    // The head matches the GET head exactly, chunked encoding and close included, and no bytes
    // follow it.
    head.send("HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(read_to_close(head),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
              "Connection: close\r\n\r\n");
}

// The request timeout is 1 s and the stream never ends. Still reading bytes 1.5 s after the head,
// with the stream not yet destroyed, shows the timeout stopped once the answer began.
TEST(HttpStream, RequestTimeoutCoversTheAnswerNotTheStream) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    StreamServer s(
        [destroyed] {
            return std::make_shared<Pieces>(std::vector<std::string>{"x"}, destroyed, /*endless=*/true);
        },
        /*timeout_secs=*/1);
    Client client(s.port);
    client.send(get("/stream"));
    // The parser is told to expect no body, so the read returns right after the head and the
    // chunks keep arriving on the socket.
    auto response = client.read_response(/*head=*/true);  // the head only
    EXPECT_EQ(response.result_int(), 200);
    std::this_thread::sleep_for(1500ms);
    std::array<char, 64> bytes;
    boost::system::error_code ec;
    EXPECT_GT(client.socket().read_some(asio::buffer(bytes), ec), 0u);  // still streaming
    EXPECT_FALSE(ec);
    EXPECT_FALSE(destroyed->load());
}

// The Silent stream never writes, so only noticing the peer's close can end it. The 100 ms wait
// shows it lives while the client stays connected; the 2 s wait shows it goes soon after the
// client's scope ends.
TEST(HttpStream, PeerThatHangsUpEndsAnIdleStreamAtOnce) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    StreamServer s([destroyed] { return std::make_shared<Silent>(destroyed); });
    {
        Client client(s.port);
        client.send(get("/stream"));
        EXPECT_EQ(client.read_response(true).result_int(), 200);
        EXPECT_FALSE(wait_until(*destroyed, 100ms));
    }
    EXPECT_TRUE(wait_until(*destroyed, 2000ms));
    EXPECT_TRUE(s.server.stop(2000ms));
}

// Each write is 256 KiB and the client never reads, so the server's writes stop making progress.
// With a 1 s stall limit the stream must be dropped well within the 6 s wait.
TEST(HttpStream, PeerThatStopsReadingIsCutOffAfterTheStallTimeout) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    const std::string big(256 * 1024, 'z');
    StreamServer s(
        [destroyed, big] { return std::make_shared<Pieces>(std::vector<std::string>{big}, destroyed, true); },
        0, /*stall=*/1s);
    Client client(s.port);
    // A small receive buffer, set before the request, makes the unread data fill the socket
    // sooner.
    client.socket().set_option(asio::socket_base::receive_buffer_size(4096));
    client.send(get("/stream"));  // and never read
    EXPECT_TRUE(wait_until(*destroyed, 6000ms));
}

// A stream that does not end holds up the drain; the owner can give up waiting by cancelling the
// server, which then closes every connection (and so lets go of the stream) at once.
TEST(HttpStream, CancelledDrainClosesConnectionsThatHoldItUp) {
    // This test runs its own io_context instead of TestServer so that it holds the cancellation
    // signal bound to `serve_listener`.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto app = std::make_shared<App>();
    app->router.add("GET", "/stream", [destroyed](Request&) -> asio::awaitable<Response> {
        co_return streamed(std::make_shared<Silent>(destroyed));
    });
    auto listener = listen::bind_listener(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(listener);
    const auto port = listener->local_addr().port();
    auto strand = asio::make_strand(io);
    // A timer set to the largest time point never fires by itself. Cancelling it ends the wait,
    // which is the shutdown signal, and `redirect_error` keeps that cancellation from being
    // thrown.
    auto stop = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
    asio::cancellation_signal abort;
    auto done = asio::co_spawn(
        strand,
        serve_listener(std::move(*listener), app,
                       [stop]() -> asio::awaitable<void> {
                           boost::system::error_code ec;
                           co_await stop->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                       }),
        asio::bind_cancellation_slot(abort.slot(), asio::use_future));
    Client client(port);
    client.send(get("/stream"));
    EXPECT_EQ(client.read_response(true).result_int(), 200);
    // Timer operations are posted to the strand that owns the timer and runs the coroutine, rather
    // than being run from the test thread.
    asio::post(strand, [stop] { stop->cancel(); });
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);  // the open stream holds the drain
    // The cancellation signal is emitted on the same strand that runs the coroutine it is bound
    // to.
    asio::post(strand, [&abort] { abort.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(done.wait_for(2000ms), std::future_status::ready);
    // Ending through cancellation makes the future rethrow a system_error.
    EXPECT_THROW(done.get(), boost::system::system_error);
    EXPECT_TRUE(wait_until(*destroyed, 2000ms));
    // The head was already read, so an empty result means the connection closed with nothing sent
    // after it.
    EXPECT_TRUE(read_to_close(client).empty());
    // Releasing the work guard lets `run` return once no work is left, so the join can finish.
    work.reset();
    runner.join();
}

// The expected tail is the head, then the single 9-byte chunk, with no terminating "0" chunk. A
// second connection still gets a normal 404, showing the failure closed only the first.
TEST(HttpStream, SourceFailingMidStreamClosesOnlyThatConnection) {
    test::LogCapture capture;
    StreamServer s([] { return std::make_shared<Failing>(); });
    Client client(s.port);
    client.send(get("/stream"));
    const std::string received = read_to_close(client);
    EXPECT_TRUE(received.ends_with("\r\n\r\n9\r\ndata: 1\n\n\r\n")) << received;  // no last chunk
    Client again(s.port);
    EXPECT_EQ(again.request(get("/nothing")).result_int(), 404);
    bool logged = false;
    // A single line must hold the ERROR level, the stream failure text and the thrown message
    // together.
    for (const auto& line : capture.lines()) {
        logged |= line.find(R"("level":"ERROR")") != std::string::npos &&
                  line.find("stream failed") != std::string::npos &&
                  line.find("source broke") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST(HttpStream, AbandonedRequestClosesTheConnectionWithoutAnswer) {
    // The factory returns an empty pointer because this test never requests /stream.
    StreamServer s([] { return std::shared_ptr<BodyStream>(); });
    Client client(s.port);
    client.send(get("/abandon"));
    // The client has read nothing yet, so this waits for the close and needs it to come with zero
    // bytes.
    EXPECT_TRUE(client.closed_without_bytes());
    Client again(s.port);  // the server goes on
    EXPECT_EQ(again.request(get("/nothing")).result_int(), 404);
}

}  // namespace
}  // namespace corvantis::http

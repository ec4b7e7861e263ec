// In-process server and a raw-socket client for the HTTP and listener tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "listen/listener.hpp"
#include "logging/log.hpp"

namespace corvantis::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// A one-shot latch between a handler and the test thread: set once (later sets do nothing), waited
// for with a limit so that a fault fails the test instead of hanging it.
class Latch {
  public:
    // `call_once` lets repeated sets do nothing; a second `set_value` on the promise would
    // otherwise throw.
    void set() {
        std::call_once(once_, [this] { promise_.set_value(); });
    }
    // Returns false when the limit passes first. It can be const because waiting on a
    // shared_future does not change it.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return future_.wait_for(limit) == std::future_status::ready;
    }

  private:
    std::promise<void> promise_;
    // Built from `promise_`, so `promise_` must stay declared first.
    std::shared_future<void> future_ = promise_.get_future().share();
    std::once_flag once_;
};

// An io_context with worker threads, serving one App on one listener until stop().
class TestServer {
  public:
    // Every worker runs `io_` until the work guard is released and the context is stopped.
    explicit TestServer(int threads = 4) : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // The drain runs first, with the default limit, while the workers still run. Then the guard
    // goes, `io_.stop` ends whatever is left, and the threads are joined.
    ~TestServer() {
        stop();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    asio::any_io_executor executor() { return io_.get_executor(); }

    // Binds `address` and serves; returns the bound port.
    unsigned short start(std::shared_ptr<const http::App> app, const std::string& address = "127.0.0.1",
                         std::function<void(listen::ServerListener&)> configure = {}) {
        // Port 0 lets the system pick a free port, which is read back from the listener.
        auto listener =
            listen::bind_listener(io_.get_executor(), tcp::endpoint(asio::ip::make_address(address), 0));
        // The listener result carries an error whose text becomes the exception message on
        // failure.
        if (!listener) throw std::runtime_error(listener.error().text);
        if (configure) configure(*listener);
        const unsigned short port = listener->local_addr().port();
        display_ = listen::listener_display_address(*listener);
        // The timer and the serving coroutine share one strand, so `begin_stop`'s posted cancel
        // runs in order with the timer's waits.
        strand_ = asio::make_strand(io_);
        stop_timer_ = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
        auto timer = stop_timer_;
        // The signal completes only when the timer wait ends, and with the expiry at the largest
        // time point only a cancel ends it. The error is captured rather than thrown.
        http::ShutdownSignal signal = [timer]() -> asio::awaitable<void> {
            boost::system::error_code ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        };
        // `done_` becomes ready when `serve_listener` returns.
        done_ = asio::co_spawn(strand_, http::serve_listener(std::move(*listener), std::move(app), signal),
                               asio::use_future);
        running_ = true;
        return port;
    }

    // Starts the drain; true when serving ended within `limit`.
    bool stop(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        if (!running_) return true;
        begin_stop();
        running_ = false;
        return done_.wait_for(limit) == std::future_status::ready;
    }
    // Only posts the cancel; it does not wait for serving to end.
    void begin_stop() {
        asio::post(strand_, [timer = stop_timer_] { timer->cancel(); });
    }
    // Waits without starting a drain and clears `running_`, so the destructor will not start
    // another one. It is meant to follow `begin_stop`.
    bool finished_within(std::chrono::milliseconds limit) {
        running_ = false;
        return done_.wait_for(limit) == std::future_status::ready;
    }

    const std::string& display() const { return display_; }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    asio::any_io_executor strand_;
    std::shared_ptr<asio::steady_timer> stop_timer_;
    std::future<void> done_;
    bool running_ = false;
    std::string display_;
};

// A blocking client on its own io_context.
class Client {
  public:
    // Each client has its own context and blocking calls, so the tests use it from the test thread
    // without the server's threads. `connect` throws on failure.
    explicit Client(unsigned short port, const std::string& address = "127.0.0.1") : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address(address), port));
    }

    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

    // `skip(head)` tells the parser to expect no body, as for HEAD, so the read returns after the
    // head. The 64 MiB limit raises beast's default body limit. Bytes read past the message stay
    // in `buffer_` for the next call.
    bhttp::response<bhttp::string_body> read_response(bool head = false) {
        bhttp::response_parser<bhttp::string_body> parser;
        parser.skip(head);
        parser.body_limit(64 * 1024 * 1024);
        bhttp::read(socket_, buffer_, parser);
        return parser.release();
    }

    bhttp::response<bhttp::string_body> request(const std::string& bytes, bool head = false) {
        send(bytes);
        return read_response(head);
    }

    // True when the server closed the connection (reading yields end of file) with no bytes sent.
    bool closed_without_bytes() {
        // Bytes already buffered mean the server did send something.
        if (buffer_.size() != 0) return false;
        char byte;
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(&byte, 1), ec);
        // Either end of file or a reset counts as closed, as long as the read returned no byte.
        return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
    }

    tcp::socket& socket() { return socket_; }

  private:
    asio::io_context io_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// Captures the JSON log lines written while it lives.
class LogCapture {
  public:
    // Log output goes to an anonymous temporary file, in JSON, with debug level for the program's
    // own targets.
    LogCapture() : file_(std::tmpfile()) {
        logging::init(logging::Format::Json, false);
        logging::set_output_fd(fileno(file_));
        logging::set_filter("corvantis=debug");
    }
    // Sends output back to standard output and resets the filter to info before closing the file.
    ~LogCapture() {
        logging::set_output_fd(1);
        logging::set_filter("info");
        std::fclose(file_);
    }
    // Flushes and rewinds, then rereads the whole file. `fgets` pieces of up to 4095 bytes are
    // joined until a newline, and a last line without a newline is dropped.
    std::vector<std::string> lines() {
        std::fflush(file_);
        std::rewind(file_);
        std::vector<std::string> out;
        char buffer[4096];
        std::string line;
        while (std::fgets(buffer, sizeof buffer, file_) != nullptr) {
            line += buffer;
            if (line.back() == '\n') {
                out.push_back(line);
                line.clear();
            }
        }
        return out;
    }

  private:
    std::FILE* file_;
};

// `extra` is inserted as raw header lines, so each must end with "\r\n". The final "\r\n" ends the
// head.
inline std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

}  // namespace corvantis::test

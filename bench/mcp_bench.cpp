// Costs of the MCP server over loopback: ping and initialize over Streamable HTTP on 1 and 64
// keep-alive connections, and the round trip of one SSE message (the POST answered 200, then the
// answer event read from the session's stream) with 1 and 1,024 live sessions. The server runs
// in process on 4 threads; clients are blocking sockets, one per benchmark thread.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "mcp/server.hpp"
#include "platform/file_limit.hpp"

namespace asio = boost::asio;
using namespace corvantis;

namespace {

// The MCP router over real (empty) storage, served until stop().
class McpBenchServer {
  public:
    // The work guard keeps the four io_.run() threads from returning while idle; io_ is declared
    // before work_, so it is built first. The constructor sets up empty storage and MCP state,
    // binds a listener, starts serve_mcp, and only then starts the threads.
    McpBenchServer() : work_(asio::make_work_guard(io_)) {
        storage::DispatcherSettings settings;
        settings.max_tags = 25;
        settings.buffer_length = 1024;
        settings.index_block_records = 64;
        settings.bucket_records = 64;
        settings.columnar_block_records = 64;
        settings.idle_timeout = 0;
        settings.handler_channel_size = 1024;
        settings.actor_channel_size = 256;
        auto app = std::make_shared<const service::AppState>(service::AppState{
            storage::spawn_dispatcher<models::ClientStats>(io_.get_executor(), settings),
            storage::spawn_dispatcher<models::ServerStats>(io_.get_executor(), settings),
            service::SeriesGate(4, 500000, 10000), 5, 1000000, 360, 4096, 8, true, std::nullopt});
        // The sender is kept in shutdown_ so stop() can signal the server; attach_shutdown is
        // handed that same sender.
        auto [tx, rx] = runtime::make_watch(false);
        shutdown_ = std::move(tx);
        mcp::McpState state = mcp::attach_shutdown(mcp::new_mcp_state(std::move(app), false), shutdown_);
        state.request_timeout_secs = 10;
        mcp::spawn_session_reaper(io_.get_executor(), state.sessions, state.shutdown_rx);
        // Copied here because state is moved into the router on the next line.
        mcp::ShutdownReceiver serve_shutdown = state.shutdown_rx;
        auto router = mcp::build_mcp_router(std::make_shared<const mcp::McpState>(std::move(state)));
        // Port 0 lets the system choose a free port; the chosen port is read back for the clients.
        auto listener = listen::bind_listener(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
        if (!listener) throw std::runtime_error(listener.error().text);
        port = listener->local_addr().port();
        // use_future makes done_ ready when serve_mcp returns, and stop() waits for that.
        done_ = asio::co_spawn(
            io_, mcp::serve_mcp(std::move(*listener), std::move(router), std::move(serve_shutdown)),
            asio::use_future);
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    // Order matters: signal shutdown, wait for the serve coroutine to end, drop the sender, then
    // release the work guard so run() can return once no work is left; joining while the guard is
    // held would block forever.
    void stop() {
        shutdown_.send(true);
        done_.wait();
        shutdown_.reset();
        work_.reset();
        for (auto& t : threads_) t.join();
    }

    unsigned short port = 0;

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    // The default pair is only a placeholder; the constructor replaces it.
    mcp::ShutdownSender shutdown_ = runtime::make_watch(false).first;
    std::future<void> done_;
    std::vector<std::thread> threads_;
};

// Points at the server in main; it is set before any benchmark runs.
McpBenchServer* g_server = nullptr;

// A blocking keep-alive client that reads exactly one answer (Content-Length bodies) or stream
// events (chunked) at a time.
class Connection {
  public:
    explicit Connection(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect");
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(const std::string& bytes) {
        // ::write may accept only part of the buffer, so the loop resumes at the first unsent
        // byte; a zero or negative result throws.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("write");
            done += static_cast<std::size_t>(n);
        }
    }

    // One answer with a Content-Length body; its status.
    int read_answer() {
        std::size_t head_end;
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
        const auto length_at = buffer_.find("Content-Length: ");
        // The header counts only if it is found inside the head, and it must match this exact
        // spelling; otherwise the length is 0. The offset 16 skips "Content-Length: ", and stoul
        // stops at the CR that follows. With the head ending at 100 and a length of 42, the loop
        // waits for 146 bytes.
        const std::size_t length = length_at < head_end ? std::stoul(buffer_.substr(length_at + 16)) : 0;
        while (buffer_.size() < head_end + 4 + length) fill();
        // Offset 9 skips "HTTP/1.1 ", leaving the three status digits.
        const int status = std::stoi(buffer_.substr(9, 3));
        // Only this answer is removed; bytes of a following answer stay in the buffer.
        buffer_.erase(0, head_end + 4 + length);
        return status;
    }

    // The head of a streamed answer.
    void read_stream_head() {
        std::size_t head_end;
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
        // Bytes after the head, such as the first chunk, stay in the buffer for read_chunk().
        buffer_.erase(0, head_end + 4);
    }

    // One chunk of a streamed answer (one event); its data.
    std::string read_chunk() {
        std::size_t line_end;
        while ((line_end = buffer_.find("\r\n")) == std::string::npos) fill();
        // The size line is hexadecimal, so "1a" means 26 data bytes; the loop waits for the size
        // line, the data and the closing CRLF, and only the data is returned.
        const std::size_t size = std::stoul(buffer_.substr(0, line_end), nullptr, 16);
        while (buffer_.size() < line_end + 2 + size + 2) fill();
        std::string data = buffer_.substr(line_end + 2, size);
        buffer_.erase(0, line_end + 2 + size + 2);
        return data;
    }

  private:
    void fill() {
        char chunk[16384];
        // A result of 0 (the peer closed) or an error throws instead of looping forever on a dead
        // socket.
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("read");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }

    int fd_ = -1;
    std::string buffer_;
};

// Content-Length is taken from the body, so each request string can be built once and resent
// unchanged.
std::string post(const std::string& target, const std::string& body) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n" +
           "MCP-Protocol-Version: 2025-06-18\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

void streamable(benchmark::State& state, const std::string& body) {
    // Each benchmark thread runs this function and opens its own connection, so Threads(64) means
    // 64 keep-alive connections.
    Connection connection(g_server->port);
    const std::string request = post("/mcp", body);
    for (auto _ : state) {
        connection.send(request);
        if (connection.read_answer() != 200) state.SkipWithError("not 200");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StreamablePing(benchmark::State& state) {
    streamable(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
}
// Real time is reported because the client threads mostly block waiting for the server, and their
// CPU time would not count that wait.
BENCHMARK(BM_StreamablePing)->Threads(1)->Threads(64)->UseRealTime();

void BM_StreamableInitialize(benchmark::State& state) {
    streamable(state,
               R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
               R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
}
BENCHMARK(BM_StreamableInitialize)->Threads(1)->Threads(64)->UseRealTime();

// An SSE session: its stream connection and the path its messages go to.
struct SseSession {
    explicit SseSession(unsigned short port) : stream(port) {
        // The first chunk of the stream carries the path to post to: for "data: /p\n" the path is
        // "/p", the text between "data: " and the next newline.
        stream.send("GET /mcp/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        stream.read_stream_head();
        const std::string endpoint = stream.read_chunk();
        const auto at = endpoint.find("data: ");
        path = endpoint.substr(at + 6, endpoint.find('\n', at) - at - 6);
    }
    Connection stream;
    std::string path;
};

// Arg: live sessions in all; the first one is measured, the others stay open and idle.
void BM_SseRoundTrip(benchmark::State& state) {
    // Sessions are opened before the timed loop, so only the round trip is measured.
    std::vector<std::unique_ptr<SseSession>> sessions;
    for (std::int64_t i = 0; i < state.range(0); ++i)
        sessions.push_back(std::make_unique<SseSession>(g_server->port));
    SseSession& measured = *sessions.front();
    // The POST needs its own connection because the measured session's connection stays taken by
    // its open event stream.
    Connection poster(g_server->port);
    const std::string request = post(measured.path, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    for (auto _ : state) {
        poster.send(request);
        if (poster.read_answer() != 200) state.SkipWithError("not 200");
        // The ping's answer arrives as an event on the session stream; reading it completes the
        // round trip and keeps unread events from piling up.
        benchmark::DoNotOptimize(measured.stream.read_chunk());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SseRoundTrip)->Arg(1)->Arg(1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    platform::raise_open_file_limit();  // 1,024 sessions on both ends
    McpBenchServer server;
    g_server = &server;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stopping before main returns joins the threads before the server's io_context is destroyed.
    server.stop();
    return 0;
}

// The serving half's decisions that no running program shows cheaply: the series body limit, the
// open-account warnings, the dispatcher settings, and the bounded wait for the MCP task.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "app/drain.hpp"
#include "app/serving.hpp"
#include "logging/log.hpp"

namespace corvantis::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The limit works out to input × 112 + 1024, saturating at the largest uint64_t. For example, 4096
// gives 4096 × 112 + 1024 = 459,776 and zero gives the bare 1024. For 2^60 the product lies past
// 2^64, so the result is the maximum instead of a wrapped value.
TEST(ProgramServing, SeriesBodyLimitSaturates) {
    EXPECT_EQ(series_body_limit(4096), 459'776u);
    EXPECT_EQ(series_body_limit(0), 1024u);
    EXPECT_EQ(series_body_limit(std::uint64_t{1} << 60), std::numeric_limits<std::uint64_t>::max());
    // This is the largest input whose product plus 1024 still fits. One more must overflow and so
    // saturate, which pins the boundary on both sides.
    const std::uint64_t largest_exact = (std::numeric_limits<std::uint64_t>::max() - 1024) / 112;
    EXPECT_EQ(series_body_limit(largest_exact), largest_exact * 112 + 1024);
    EXPECT_EQ(series_body_limit(largest_exact + 1), std::numeric_limits<std::uint64_t>::max());
}

// Builds a configuration with only the addresses set: HTTP on port 3000 and, when given, MCP on
// 3101. The dereference assumes each string parses as an IP address.
config::ValidatedConfig config_on(const char* http_ip, std::optional<const char*> mcp_ip) {
    config::ValidatedConfig cfg;
    cfg.listen_addr = config::SocketAddress{*listen::parse_ip_address(http_ip), 3000};
    if (mcp_ip) cfg.mcp_addr = config::SocketAddress{*listen::parse_ip_address(*mcp_ip), 3101};
    return cfg;
}

TEST(ProgramServing, OpenAccountsOnListenersBeyondLoopback) {
    struct Case {
        const char* http_ip;
        std::optional<const char*> mcp_ip;
        bool sender, reader, mcp;
        std::vector<std::string_view> http_open, mcp_open;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.2", false, false, false, {}, {}},
        {"::1", std::nullopt, false, false, false, {}, {}},
        {"0.0.0.0", std::nullopt, false, false, false, {"ostravane", "vornask"}, {}},
        {"::", "::", true, false, false, {"vornask"}, {"mcp"}},
        {"192.0.2.7", "10.1.2.3", false, true, true, {"ostravane"}, {}},
        {"::ffff:127.0.0.1", std::nullopt, true, true, false, {}, {}},
        {"::ffff:127.0.0.1", std::nullopt, true, false, false, {"vornask"}, {}},
    };
    for (const Case& c : cases) {
        config::ValidatedConfig cfg = config_on(c.http_ip, c.mcp_ip);
        if (c.sender) cfg.ostravane_secret = "s";
        if (c.reader) cfg.vornask_secret = "r";
        if (c.mcp) cfg.mcp_secret = "m";
        EXPECT_EQ(open_accounts(cfg, "http"), c.http_open) << c.http_ip;
        EXPECT_EQ(open_accounts(cfg, "mcp"), c.mcp_open) << c.http_ip;
    }
}

// Every field gets a distinct value so that a swapped mapping shows up. Client fields must come
// from the client_ settings and server fields from server_, while both share the handler and actor
// channel sizes 21 and 22.
TEST(ProgramServing, DispatcherSettingsTakeTheirRecordTypesSection) {
    config::ValidatedConfig cfg;
    cfg.client_count = 1;
    cfg.client_buffer_length = 2;
    cfg.client_index_block_records = 3;
    cfg.client_bucket_records = 4;
    cfg.client_columnar_block_records = 5;
    cfg.client_idle_timeout = 6;
    cfg.server_count = 11;
    cfg.server_buffer_length = 12;
    cfg.server_index_block_records = 13;
    cfg.server_bucket_records = 14;
    cfg.server_columnar_block_records = 15;
    cfg.server_idle_timeout = 16;
    cfg.handler_channel_size = 21;
    cfg.actor_channel_size = 22;
    const storage::DispatcherSettings client = client_dispatcher_settings(cfg);
    const storage::DispatcherSettings server = server_dispatcher_settings(cfg);
    EXPECT_EQ(
        (std::vector<std::uint64_t>{client.max_tags, client.buffer_length, client.index_block_records,
                                    client.bucket_records, client.columnar_block_records, client.idle_timeout,
                                    client.handler_channel_size, client.actor_channel_size}),
        (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 21, 22}));
    EXPECT_EQ(
        (std::vector<std::uint64_t>{server.max_tags, server.buffer_length, server.index_block_records,
                                    server.bucket_records, server.columnar_block_records, server.idle_timeout,
                                    server.handler_channel_size, server.actor_channel_size}),
        (std::vector<std::uint64_t>{11, 12, 13, 14, 15, 16, 21, 22}));
}

// Captures the pretty log lines written while it lives.
class LogCapture {
  public:
    // Sends pretty output at info level into an unnamed temporary file, so the lines can be read
    // back later.
    LogCapture() : file_(std::tmpfile()) {
        logging::init(logging::Format::Pretty, false);
        logging::set_output_fd(fileno(file_));
        logging::set_filter("info");
    }
    // Points logging back at descriptor 1 before closing the file, so no later log line goes to a
    // closed descriptor.
    ~LogCapture() {
        logging::set_output_fd(1);
        std::fclose(file_);
    }
    // Rewinds and reads everything written so far. fgets takes at most 4095 characters at a time,
    // but the pieces are appended in order, so long lines arrive whole.
    std::string text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, file_) != nullptr) out += buffer;
        return out;
    }

  private:
    std::FILE* file_;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds time) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(asio::use_awaitable);
}

// Throws after 10 ms of running, so the drain sees a task that ended with an exception.
asio::awaitable<void> fail_soon() {
    co_await sleep_for(10ms);
    throw std::runtime_error("broken");
}

// Runs the drain of a task made by `body` and returns the log it wrote.
template <class Body>
std::string drain_log(Body body, std::chrono::milliseconds deadline) {
    // The capture is created first so that the whole run, including the drain's own report, lands
    // in it.
    LogCapture capture;
    // A no-op handler takes the failing task's exception for the length of the run; it is reset to
    // nullptr before returning.
    runtime::set_task_failure_handler([](std::exception_ptr) {});
    asio::io_context io;
    auto task = runtime::spawn(io.get_executor(), body());
    auto done = asio::co_spawn(io, drain_mcp_task(std::move(task), deadline), asio::use_future);
    // run_for bounds the run at five seconds. The ready check below then proves the drain ended
    // within that time rather than hanging on a task that never ends.
    io.run_for(5s);
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
    runtime::set_task_failure_handler(nullptr);
    return capture.text();
}

// Three endings are checked. A 10 ms task within a 2 s deadline stops normally. A failing task
// logs the error line and then "stopped", in that order. A task sleeping an hour outlives the 50
// ms deadline and is reported aborted, with no "stopped" line.
TEST(ProgramServing, McpTaskDrainReportsHowItEnded) {
    const std::string stopped = drain_log([] { return sleep_for(10ms); }, 2s);
    EXPECT_NE(stopped.find("MCP server stopped"), std::string::npos) << stopped;
    EXPECT_EQ(stopped.find("MCP server task failed"), std::string::npos);

    const std::string failed = drain_log([] { return fail_soon(); }, 2s);
    const std::size_t error = failed.find("ERROR corvantis: MCP server task failed error=");
    ASSERT_NE(error, std::string::npos) << failed;
    EXPECT_GT(failed.find("MCP server stopped"), error);

    const std::string aborted = drain_log([] { return sleep_for(1h); }, 50ms);
    EXPECT_NE(aborted.find("MCP server aborted"), std::string::npos) << aborted;
    EXPECT_EQ(aborted.find("MCP server stopped"), std::string::npos);
}

}  // namespace
}  // namespace corvantis::app

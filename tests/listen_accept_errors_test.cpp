// Accept errors: running out of file descriptors pauses the accept loop instead of spinning it,
// and accepting resumes once descriptors are free again.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "listen/listener.hpp"
#include "logging/log.hpp"

namespace corvantis::listen {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

int count_lines_with(std::FILE* file, const std::string& needle) {
    std::fflush(file);
    std::rewind(file);
    int count = 0;
    char line[2048];
    while (std::fgets(line, sizeof line, file) != nullptr)
        count += std::string(line).find(needle) != std::string::npos;
    return count;
}

TEST(ListenAcceptErrors, OutOfDescriptorsPausesOneSecondPerFailure) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime opens pipes to check memory; without descriptors it reports false faults.
    GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
#endif
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    logging::init(logging::Format::Json, false);
    logging::set_output_fd(fileno(log));
    logging::set_filter("corvantis::listen=debug");

    asio::io_context io;
    auto listener = bind_listener(io.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(listener);
    tcp::socket client(io);
    client.connect(listener->local_addr());  // waits in the backlog

    std::optional<std::optional<Accepted>> result;
    asio::co_spawn(
        listener->executor(0), listener->accept(0),
        [&](std::exception_ptr, std::optional<Accepted> accepted) { result = std::move(accepted); });

    // No descriptor can be created from here on: the lowest free number is the limit.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    io.run_for(2500ms);
    ::setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_FALSE(result.has_value());
    const int failures = count_lines_with(log, "accept failed, retrying");
    EXPECT_GE(failures, 2);
    EXPECT_LE(failures, 4);  // one per second, not a spinning loop

    io.restart();
    io.run_for(1500ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());

    logging::set_output_fd(1);
    logging::set_filter("info");
    std::fclose(log);
}

}  // namespace
}  // namespace corvantis::listen

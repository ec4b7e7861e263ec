// POSIX signals as stop requests. The handlers are installed once per process and never removed:
// each writes one byte into a pipe, and a waiter reads the pipe through Asio. A signal set bound to
// a waiting task would restore the default action when the task ended, so a second Ctrl+C during
// the drain would kill the process; with handlers that stay, later stop requests land in a pipe
// nobody reads any more, and the process ends through its orderly path.
#ifndef _WIN32
#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

namespace corvantis::platform {

namespace {

constexpr unsigned char kCtrlCByte = 'I';
constexpr unsigned char kServiceStopByte = 'T';

std::atomic<int> signal_write_fd{-1};

// Async-signal-safe: one write, errno kept. A full pipe drops the byte; one pending stop is enough.
void on_stop_signal(int signal) {
    const int saved = errno;
    const unsigned char byte = signal == SIGINT ? kCtrlCByte : kServiceStopByte;
    [[maybe_unused]] const ssize_t written =
        ::write(signal_write_fd.load(std::memory_order_relaxed), &byte, 1);
    errno = saved;
}

struct SignalPipe {
    int read_fd = -1;
    std::string ctrl_c_error;  // empty when SIGINT is handled
};

std::string install_handler(int signal) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0) return std::strerror(errno);
    return {};
}

// The pipe and the handlers, made on first use and kept for the life of the process.
const SignalPipe& signal_pipe() {
    static const SignalPipe pipe = [] {
        SignalPipe made;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            made.ctrl_c_error = std::strerror(errno);
            return made;
        }
        made.read_fd = fds[0];
        signal_write_fd.store(fds[1], std::memory_order_relaxed);
        made.ctrl_c_error = install_handler(SIGINT);
        install_handler(SIGTERM);  // without it only Ctrl+C stops a console run
        return made;
    }();
    return pipe;
}

}  // namespace

struct StopSignals::Impl {
    explicit Impl(const boost::asio::any_io_executor& executor) : never(executor) {}
    // A copy of the pipe's read end, so that closing it with the runtime leaves the pipe open.
    std::optional<boost::asio::posix::stream_descriptor> reader;
    boost::asio::steady_timer never;  // what a wait waits on when there is no pipe
    std::string ctrl_c_error;
};

StopSignals::StopSignals(const boost::asio::any_io_executor& executor)
    : impl_(std::make_unique<Impl>(executor)) {
    const SignalPipe& pipe = signal_pipe();
    impl_->ctrl_c_error = pipe.ctrl_c_error;
    if (pipe.read_fd < 0) return;
    const int copy = ::fcntl(pipe.read_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        impl_->ctrl_c_error = std::strerror(errno);
        return;
    }
    impl_->reader.emplace(executor, copy);
}

StopSignals::~StopSignals() = default;

const std::string& StopSignals::ctrl_c_error() const noexcept {
    return impl_->ctrl_c_error;
}

boost::asio::awaitable<StopKind> StopSignals::wait() {
    if (!impl_->reader) {
        impl_->never.expires_at(boost::asio::steady_timer::time_point::max());
        co_await impl_->never.async_wait(boost::asio::use_awaitable);
        co_return StopKind::ServiceStop;  // not reached unless the wait is cancelled
    }
    unsigned char byte = 0;
    co_await boost::asio::async_read(*impl_->reader, boost::asio::buffer(&byte, 1),
                                     boost::asio::use_awaitable);
    co_return byte == kCtrlCByte ? StopKind::CtrlC : StopKind::ServiceStop;
}

}  // namespace corvantis::platform

#endif

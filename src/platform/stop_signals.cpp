// POSIX signals as stop requests, through Asio's signal set (its handler only wakes the loop).
#ifndef _WIN32
#include "platform/stop_signals.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

namespace corvantis::platform {

struct StopSignals::Impl {
    explicit Impl(const boost::asio::any_io_executor& executor) : signals(executor) {}
    boost::asio::signal_set signals;
    std::string ctrl_c_error;
};

StopSignals::StopSignals(const boost::asio::any_io_executor& executor)
    : impl_(std::make_unique<Impl>(executor)) {
    boost::system::error_code ec;
    impl_->signals.add(SIGINT, ec);
    if (ec) impl_->ctrl_c_error = ec.message();
    impl_->signals.add(SIGTERM, ec);
}

StopSignals::~StopSignals() = default;

const std::string& StopSignals::ctrl_c_error() const noexcept {
    return impl_->ctrl_c_error;
}

boost::asio::awaitable<StopKind> StopSignals::wait() {
    const int signal = co_await impl_->signals.async_wait(boost::asio::use_awaitable);
    co_return signal == SIGINT ? StopKind::CtrlC : StopKind::ServiceStop;
}

}  // namespace corvantis::platform

#endif

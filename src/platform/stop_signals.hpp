// Stop requests from outside the process: Ctrl+C (SIGINT) and the service stop request (SIGTERM).
// Both lead to the same orderly shutdown.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace corvantis::platform {

enum class StopKind { CtrlC, ServiceStop };

class StopSignals {
  public:
    // Waits on `executor` for SIGINT and SIGTERM, whose handlers are installed on first use and
    // stay installed until the process ends. A signal that arrives before `wait` is kept and
    // completes the next wait at once.
    explicit StopSignals(const boost::asio::any_io_executor& executor);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Empty when Ctrl+C was registered; otherwise why not (only the service stop can then end a wait).
    const std::string& ctrl_c_error() const noexcept;

    // Completes at the first stop request and says which kind it was.
    boost::asio::awaitable<StopKind> wait();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvantis::platform

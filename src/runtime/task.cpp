// Task failure reporting.
#include "runtime/task.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>

namespace corvantis::runtime {
namespace {

// The default until someone installs a handler. The program installs its log before it starts any
// task, so this one serves the tests and tools only, and the runtime needs nothing of the platform
// layer above it.
void write_failure_to_stderr(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        fmt::print(stderr, "task failed: {}\n", e.what());
    } catch (...) {
        fmt::print(stderr, "task failed: unknown exception\n");
    }
}

std::atomic<TaskFailureHandler> failure_handler{&write_failure_to_stderr};

bool is_operation_aborted(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace

void set_task_failure_handler(TaskFailureHandler handler) noexcept {
    failure_handler.store(handler != nullptr ? handler : &write_failure_to_stderr);
}

namespace detail {

JoinError settle_task_failure(std::exception_ptr failure, bool abort_requested) {
    if (abort_requested && is_operation_aborted(failure)) return JoinError::Aborted;
    failure_handler.load()(std::move(failure));
    return JoinError::Failed;
}

}  // namespace detail
}  // namespace corvantis::runtime

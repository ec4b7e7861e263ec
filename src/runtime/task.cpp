// Task failure reporting.
#include "runtime/task.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/std_output.hpp"

namespace corvantis::runtime {
namespace {

void write_failure_to_stderr(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        platform::write_stderr(fmt::format("task failed: {}\n", e.what()));
    } catch (...) {
        platform::write_stderr("task failed: unknown exception\n");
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

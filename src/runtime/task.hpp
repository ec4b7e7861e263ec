// Spawned tasks and their join handles. spawn() runs a coroutine on its own strand of the
// given executor (so that aborting it is serialised with its own steps) and returns a handle
// to await its end or abort it. Dropping the handle detaches the task; it runs on.
//
// No exception escapes a task: a task that ends by an exception is reported through the task
// failure handler (set once at start-up, e.g. to log at ERROR) and its join yields Failed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/detail/wait_core.hpp"
#include "runtime/strand.hpp"

namespace corvantis::runtime {

enum class JoinError : std::uint8_t {
    Aborted,  // abort() ended it
    Failed,   // it ended by an exception
};

// Called, on the failed task's strand, with the exception of every task that fails (not of
// aborted ones). The default writes one line to standard error; start-up replaces it with one
// that logs at ERROR. nullptr restores the default.
using TaskFailureHandler = void (*)(std::exception_ptr failure);
void set_task_failure_handler(TaskFailureHandler handler) noexcept;

namespace detail {

// Classifies a task's exception; reports it unless the task was aborted.
JoinError settle_task_failure(std::exception_ptr failure, bool abort_requested);

template <class T>
class TaskState final : public WaitCore {
  public:
    explicit TaskState(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

    template <class... Value>
    void finish(Value&&... value) {
        auto held = lock();
        result_.emplace(std::forward<Value>(value)...);
        notify(std::move(held));
    }

    void fail(std::exception_ptr failure) {
        bool aborted;
        {
            auto held = lock();
            aborted = abort_requested_;
        }
        finish(std::unexpected(settle_task_failure(std::move(failure), aborted)));
    }

    boost::asio::any_io_executor strand_;
    boost::asio::cancellation_signal abort_signal_;  // touched only on strand_
    std::optional<std::expected<T, JoinError>> result_;
    bool abort_requested_ = false;
    bool taken_ = false;
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, boost::asio::awaitable<T> body) {
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            state->finish();
        } else {
            state->finish(co_await std::move(body));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) state->fail(std::move(failure));
}

}  // namespace detail

template <class T>
class JoinHandle {
  public:
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;

    bool is_finished() const {
        auto held = state_->lock();
        return state_->result_.has_value();
    }

    // Asks the task to stop: its current (or next) wait ends with operation_aborted, which
    // ends the task unless it catches it. Harmless after the task has ended.
    void abort() {
        {
            auto held = state_->lock();
            if (state_->result_) return;
            state_->abort_requested_ = true;
        }
        boost::asio::post(state_->strand_, [state = state_] {
            state->abort_signal_.emit(boost::asio::cancellation_type::terminal);
        });
    }

    // Completes (void(error_code)) once the task has ended; takes nothing.
    template <class Token>
    auto async_wait_finished(Token&& token) {
        auto state = state_;
        return detail::async_wait_ready(
            std::move(state), [s = state_.get()] { return s->result_.has_value(); },
            std::forward<Token>(token));
    }

    // Waits for the task's end and takes its outcome (once per handle).
    boost::asio::awaitable<std::expected<T, JoinError>> join() {
        co_await async_wait_finished(boost::asio::use_awaitable);
        auto held = state_->lock();
        assert(!state_->taken_ && "join called twice");
        state_->taken_ = true;
        co_return std::move(*state_->result_);
    }

  private:
    template <class U>
    friend JoinHandle<U> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<U> body);
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `body` as a task on a new strand of `executor`. The task's first step runs later on
// its strand, never inline in the caller.
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
    // Its own strand, never one nested in a parent task's.
    auto strand = make_strand_over(executor);
    auto state = std::make_shared<detail::TaskState<T>>(strand);
    boost::asio::post(strand, [strand, state, body = std::move(body)]() mutable {
        // The completion handler keeps the state (and so the abort signal it is bound to)
        // alive until the task has fully completed.
        auto slot = state->abort_signal_.slot();
        boost::asio::co_spawn(strand, detail::run_task<T>(state, std::move(body)),
                              boost::asio::bind_cancellation_slot(
                                  slot, boost::asio::bind_executor(strand, [state](std::exception_ptr) {})));
    });
    return JoinHandle<T>(std::move(state));
}

}  // namespace corvantis::runtime

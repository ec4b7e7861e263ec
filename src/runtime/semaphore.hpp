// Counting semaphore for tasks: try_acquire() never waits (none free: std::nullopt), acquire()
// waits in FIFO order. Permits are RAII objects that give their permit back when dropped.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/detail/wait_core.hpp"

namespace corvantis::runtime {

namespace detail {
class SemaphoreState;
}

// One permit of a Semaphore; an empty permit (default or moved-from) holds nothing.
class SemaphorePermit {
  public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&& other) noexcept = default;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    ~SemaphorePermit();

    explicit operator bool() const noexcept { return state_ != nullptr; }
    // Gives the permit back now.
    void release();

  private:
    friend class detail::SemaphoreState;
    explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::SemaphoreState> state_;
};

namespace detail {
using AcquireHandler = boost::asio::any_completion_handler<void(boost::system::error_code, SemaphorePermit)>;
}

class Semaphore {
  public:
    // The largest number of permits a semaphore can hold.
    static constexpr std::size_t max_permits = (std::size_t{1} << 61) - 1;

    // Throws std::invalid_argument above max_permits.
    explicit Semaphore(std::size_t permits);
    Semaphore(Semaphore&&) noexcept = default;
    Semaphore& operator=(Semaphore&&) noexcept = default;
    ~Semaphore();

    // A permit if one is free right now (never jumps the queue of waiting acquirers).
    std::optional<SemaphorePermit> try_acquire();

    // Completion signature void(error_code, SemaphorePermit).
    template <class Token>
    auto async_acquire(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, SemaphorePermit)>(
            [](auto handler, std::shared_ptr<detail::SemaphoreState> state) {
                auto executor = detail::completion_executor(handler);
                start_acquire(std::move(state), detail::AcquireHandler(std::move(handler)),
                              std::move(executor));
            },
            token, state_);
    }

    // Waits for a permit; a cancelled wait throws operation_aborted and takes no permit.
    boost::asio::awaitable<SemaphorePermit> acquire() { return async_acquire(boost::asio::use_awaitable); }

    // Permits free right now.
    std::size_t available() const;

  private:
    static void start_acquire(std::shared_ptr<detail::SemaphoreState> state, detail::AcquireHandler handler,
                              boost::asio::any_io_executor executor);

    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace corvantis::runtime

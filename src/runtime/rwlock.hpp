// Read-write lock for tasks: readers share it, a writer holds it alone, and a task that cannot have
// it now waits without blocking its thread. Waiters are served in arrival order (a queued writer is
// not overtaken by later readers, so writers never starve); consecutive readers at the head of the
// queue enter together. A lock is held through a guard that gives it back when dropped, also when
// the guard dies inside a completion that never runs (its io_context destroyed).
//
//   RwLock<std::unordered_map<std::string, int>> map;
//   {
//       auto table = co_await map.write();
//       (*table)["a"] = 1;
//   }  // released here
//
// Hold a guard only for a short step of plain work: never await something else while holding it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/detail/wait_core.hpp"

namespace corvantis::runtime {

enum class LockMode : std::uint8_t { Shared, Exclusive };

namespace detail {
class RwLockState;
}

// One holding of a lock, in either mode; empty when default-constructed or moved from.
class LockPermit {
  public:
    LockPermit() = default;
    LockPermit(LockPermit&& other) noexcept = default;
    LockPermit& operator=(LockPermit&& other) noexcept;
    ~LockPermit();

    explicit operator bool() const noexcept { return state_ != nullptr; }
    LockMode mode() const noexcept { return mode_; }
    // Gives the lock back now.
    void release();

  private:
    friend class detail::RwLockState;
    LockPermit(std::shared_ptr<detail::RwLockState> state, LockMode mode)
        : state_(std::move(state)), mode_(mode) {}

    std::shared_ptr<detail::RwLockState> state_;
    LockMode mode_ = LockMode::Shared;
};

namespace detail {

using LockHandler = boost::asio::any_completion_handler<void(boost::system::error_code, LockPermit)>;

std::shared_ptr<RwLockState> make_rwlock_state();
// A permit when the lock can be had at once in `mode` without overtaking a waiter.
std::optional<LockPermit> try_lock(const std::shared_ptr<RwLockState>& state, LockMode mode);
void start_lock(std::shared_ptr<RwLockState> state, LockMode mode, LockHandler handler,
                boost::asio::any_io_executor executor);
// Readers holding the lock, and whether a writer holds it (diagnostics and tests).
std::size_t lock_readers(const RwLockState& state);
bool lock_writer(const RwLockState& state);

}  // namespace detail

// The lock without a guarded value: permits only.
class RawRwLock {
  public:
    RawRwLock() : state_(detail::make_rwlock_state()) {}

    std::optional<LockPermit> try_lock(LockMode mode) { return detail::try_lock(state_, mode); }

    // Completion signature void(error_code, LockPermit). A cancelled wait completes with
    // operation_aborted and an empty permit, and holds nothing.
    template <class Token>
    auto async_lock(LockMode mode, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, LockPermit)>(
            [](auto handler, std::shared_ptr<detail::RwLockState> state, LockMode m) {
                auto executor = detail::completion_executor(handler);
                detail::start_lock(std::move(state), m, detail::LockHandler(std::move(handler)),
                                   std::move(executor));
            },
            token, state_, mode);
    }

    // Waits for the lock; a cancelled wait throws operation_aborted.
    boost::asio::awaitable<LockPermit> lock(LockMode mode) {
        if (auto permit = try_lock(mode)) co_return std::move(*permit);
        LockPermit permit = co_await async_lock(mode, boost::asio::use_awaitable);
        co_return permit;
    }

    std::size_t readers() const { return detail::lock_readers(*state_); }
    bool writer() const { return detail::lock_writer(*state_); }

  private:
    std::shared_ptr<detail::RwLockState> state_;
};

// A value behind a read-write lock. The guards point into the RwLock, which must outlive them.
template <class T>
class RwLock {
  public:
    class ReadGuard {
      public:
        const T& operator*() const noexcept { return *value_; }
        const T* operator->() const noexcept { return value_; }
        void release() { permit_.release(); }

      private:
        friend class RwLock;
        ReadGuard(LockPermit permit, const T* value) : permit_(std::move(permit)), value_(value) {}
        LockPermit permit_;
        const T* value_;
    };

    class WriteGuard {
      public:
        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }
        void release() { permit_.release(); }

      private:
        friend class RwLock;
        WriteGuard(LockPermit permit, T* value) : permit_(std::move(permit)), value_(value) {}
        LockPermit permit_;
        T* value_;
    };

    RwLock() = default;
    explicit RwLock(T value) : value_(std::move(value)) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    boost::asio::awaitable<ReadGuard> read() {
        LockPermit permit = co_await lock_.lock(LockMode::Shared);
        co_return ReadGuard(std::move(permit), &value_);
    }
    boost::asio::awaitable<WriteGuard> write() {
        LockPermit permit = co_await lock_.lock(LockMode::Exclusive);
        co_return WriteGuard(std::move(permit), &value_);
    }
    std::optional<ReadGuard> try_read() {
        auto permit = lock_.try_lock(LockMode::Shared);
        if (!permit) return std::nullopt;
        return ReadGuard(std::move(*permit), &value_);
    }
    std::optional<WriteGuard> try_write() {
        auto permit = lock_.try_lock(LockMode::Exclusive);
        if (!permit) return std::nullopt;
        return WriteGuard(std::move(*permit), &value_);
    }

    RawRwLock& raw() noexcept { return lock_; }

  private:
    RawRwLock lock_;
    T value_{};
};

}  // namespace corvantis::runtime

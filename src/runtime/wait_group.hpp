// A count of running members that a task can wait to see reach zero: a dispatcher hands one
// member token to every actor it starts and, before it ends, waits until every actor has ended.
// A token is released when it is dropped; the wait completes at once when no token is held.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>

#include "runtime/detail/wait_core.hpp"

namespace corvantis::runtime {

namespace detail {

class WaitGroupState final : public WaitCore {
  public:
    std::size_t members_ = 0;
};

}  // namespace detail

// One member of a WaitGroup; an empty token (moved-from) holds nothing.
class WaitGroupToken {
  public:
    WaitGroupToken(WaitGroupToken&&) noexcept = default;
    WaitGroupToken& operator=(WaitGroupToken&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    WaitGroupToken(const WaitGroupToken&) = delete;
    WaitGroupToken& operator=(const WaitGroupToken&) = delete;
    ~WaitGroupToken() { release(); }

    // Leaves the group now (as dropping the token would).
    void release() {
        if (!state_) return;
        auto state = std::move(state_);
        auto held = state->lock();
        if (--state->members_ == 0) state->notify(std::move(held));
    }

  private:
    friend class WaitGroup;
    explicit WaitGroupToken(std::shared_ptr<detail::WaitGroupState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::WaitGroupState> state_;
};

class WaitGroup {
  public:
    WaitGroup() : state_(std::make_shared<detail::WaitGroupState>()) {}

    // A new member, counted until its token is dropped.
    WaitGroupToken join() {
        auto held = state_->lock();
        ++state_->members_;
        return WaitGroupToken(state_);
    }

    // Members holding a token now (may change at once).
    std::size_t members() const {
        auto held = state_->lock();
        return state_->members_;
    }

    // Completes (void(error_code)) once no member is left.
    template <class Token>
    auto async_wait_empty(Token&& token) {
        auto state = state_;
        return detail::async_wait_ready(
            std::move(state), [s = state_.get()] { return s->members_ == 0; }, std::forward<Token>(token));
    }

    // Waits until no member is left; a cancelled wait throws operation_aborted.
    boost::asio::awaitable<void> wait_empty() { return async_wait_empty(boost::asio::use_awaitable); }

  private:
    std::shared_ptr<detail::WaitGroupState> state_;
};

}  // namespace corvantis::runtime

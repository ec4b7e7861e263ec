// Parking, waking and cancelling waiters of the runtime primitives.
#include "runtime/detail/wait_core.hpp"

#include <algorithm>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/system_error.hpp>

namespace corvantis::runtime::detail {
namespace {

namespace asio = boost::asio;

// Installed in a parked waiter's cancellation slot. It holds only a weak reference and a key,
// so it stays harmless when it fires after the wait has already completed.
class CancelParked {
  public:
    CancelParked(std::weak_ptr<WaitCore> core, std::uint64_t key) : core_(std::move(core)), key_(key) {}

    void operator()(asio::cancellation_type_t type) const {
        constexpr auto handled = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                                 asio::cancellation_type::total;
        if ((type & handled) == asio::cancellation_type::none) return;
        if (auto core = core_.lock()) core->cancel(key_);
    }

  private:
    std::weak_ptr<WaitCore> core_;
    std::uint64_t key_;
};

void post_completion(ParkedWaiter waiter, boost::system::error_code ec) {
    auto executor = waiter.executor;
    asio::post(executor, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

}  // namespace

void WaitCore::wait(std::unique_lock<std::mutex> held, bool ready, WakeHandler handler,
                    asio::any_io_executor executor) {
    ParkedWaiter waiter{0, std::move(handler),
                        asio::prefer(executor, asio::execution::outstanding_work.tracked)};
    if (ready) {
        held.unlock();
        post_completion(std::move(waiter), {});
        return;
    }
    waiter.key = next_key_++;
    auto slot = waiter.handler.get_cancellation_slot();
    if (slot.is_connected()) slot.template emplace<CancelParked>(weak_from_this(), waiter.key);
    parked_.push_back(std::move(waiter));
}

void WaitCore::notify(std::unique_lock<std::mutex> held) {
    WokenWaiters woken;
    woken.swap(parked_);
    held.unlock();
    wake(std::move(woken));
}

void WaitCore::cancel(std::uint64_t key) {
    auto held = lock();
    auto it =
        std::find_if(parked_.begin(), parked_.end(), [key](const ParkedWaiter& w) { return w.key == key; });
    if (it == parked_.end()) return;
    ParkedWaiter waiter = std::move(*it);
    parked_.erase(it);
    held.unlock();
    post_completion(std::move(waiter), asio::error::operation_aborted);
}

void wake(WokenWaiters waiters, boost::system::error_code ec) {
    for (auto& waiter : waiters) post_completion(std::move(waiter), ec);
}

asio::awaitable<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace corvantis::runtime::detail

// The per-context service that abandons parked waits at shutdown.
#include "runtime/detail/parked_registry.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <mutex>

namespace corvantis::runtime::detail {
namespace {

namespace asio = boost::asio;

class ParkedRegistry : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;

    explicit ParkedRegistry(asio::execution_context& context) : service(context) {}

    void add(std::weak_ptr<Parkable> parkable) {
        std::lock_guard held(mutex_);
        // Entries of primitives that are gone are swept when the list has doubled, so the
        // list stays proportional to the live primitives at amortised O(1) per add.
        if (entries_.size() >= sweep_at_) {
            std::erase_if(entries_, [](const std::weak_ptr<Parkable>& p) { return p.expired(); });
            sweep_at_ = std::max<std::size_t>(64, 2 * entries_.size());
        }
        entries_.push_back(std::move(parkable));
    }

  private:
    void shutdown() override {
        std::vector<std::weak_ptr<Parkable>> entries;
        {
            std::lock_guard held(mutex_);
            entries.swap(entries_);
        }
        // No registry lock here: abandon_parked takes the primitive's lock, and parking takes
        // the primitive's lock before this registry's.
        for (auto& entry : entries) {
            if (auto parkable = entry.lock()) parkable->abandon_parked(context());
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<Parkable>> entries_;
    std::size_t sweep_at_ = 64;
};

asio::execution_context& context_of(const asio::any_io_executor& executor) {
    return asio::query(executor, asio::execution::context);
}

}  // namespace

void Parkable::track_context_locked(const asio::any_io_executor& executor) {
    auto& context = context_of(executor);
    if (std::find(tracked_.begin(), tracked_.end(), &context) != tracked_.end()) return;
    asio::use_service<ParkedRegistry>(context).add(weak_from_this());
    tracked_.push_back(&context);
}

void Parkable::forget_context_locked(asio::execution_context& context) {
    std::erase(tracked_, &context);
}

bool belongs_to(const asio::any_io_executor& executor, const asio::execution_context& context) {
    return &context_of(executor) == &context;
}

}  // namespace corvantis::runtime::detail

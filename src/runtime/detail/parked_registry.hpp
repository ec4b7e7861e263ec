// Clean-up of parked waits when an execution context shuts down.
//
// A parked handler owns its coroutine frame, which usually owns the primitive end that owns
// the handler: a cycle that nothing breaks when the io_context is destroyed while tasks still
// wait (Asio destroys only the operations it queues itself). Every primitive with parked
// waiters registers once with a service of each context its waiters run on; at shutdown the
// service makes it destroy, without running, the handlers that belong to that context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <memory>
#include <vector>

namespace corvantis::runtime::detail {

class Parkable : public std::enable_shared_from_this<Parkable> {
  public:
    Parkable(const Parkable&) = delete;
    Parkable& operator=(const Parkable&) = delete;

    // Destroys the parked handlers whose executor belongs to `context` and forgets it.
    virtual void abandon_parked(boost::asio::execution_context& context) = 0;

  protected:
    Parkable() = default;
    ~Parkable() = default;

    // With the owner's lock held: registers with the context of `executor` unless already done.
    void track_context_locked(const boost::asio::any_io_executor& executor);
    // With the owner's lock held, from abandon_parked().
    void forget_context_locked(boost::asio::execution_context& context);

  private:
    std::vector<boost::asio::execution_context*> tracked_;  // guarded by the owner's lock
};

bool belongs_to(const boost::asio::any_io_executor& executor, const boost::asio::execution_context& context);

}  // namespace corvantis::runtime::detail

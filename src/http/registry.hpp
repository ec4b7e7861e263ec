// The set of live connections and accept loops of one served listener, so that the drain can
// reach them and wait for them; and parking, which keeps a plain connection that waits for its
// next request without its task, read buffer and timers. Internal to the server core.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "http/router.hpp"

namespace corvantis::http {

class Connection;
struct ParkedConnection;

// A connection is either a member with a task or parked; the accept loops are counted beside them.
// Safe from any thread (a mutex guards the sets); its timers run on its own strand.
class Registry : public std::enable_shared_from_this<Registry> {
  public:
    Registry(const boost::asio::any_io_executor& executor, std::shared_ptr<const App> app);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // False once the drain has begun: the caller must not serve.
    bool enter(const std::shared_ptr<Connection>& connection);
    void leave(const Connection* connection);
    // An accept loop starts and ends; the drain waits for the loops as for connections.
    void enter_loop();
    void leave_loop();

    // Takes over the socket of a plain connection whose task ends while it waits for its next
    // request; called on the socket's strand. The connection then holds no task, no frame and no
    // buffer, only the socket, a one-byte peek and its place in the list: the peek's completion
    // starts a new task (or closes the socket on the peer's end). The sweep closes it at its
    // header deadline, the drain at once. The peek rather than a readiness wait: it looks at the
    // socket before it waits, so a request that came while the header read was being cancelled
    // is not missed.
    void park(boost::asio::ip::tcp::socket socket, std::chrono::steady_clock::time_point deadline);

    // Runs on the registry's strand until the drain begins: every AppOptions::park_sweep, asks the
    // members that may have waited for their next request since the last visit to park (and
    // watches answers in the making since then), and closes parked connections whose header
    // deadline has passed.
    boost::asio::awaitable<void> sweep_for_parking();

    // Idle connections close at once, the others after their request in flight.
    void drain();
    // Closes every connection's socket, whatever it is doing; their tasks then end.
    void close_all();
    // Completes once no connection, parked connection or accept loop is left. Runs on the
    // registry's strand.
    boost::asio::awaitable<void> wait_empty();

    const boost::asio::any_io_executor& strand() const noexcept { return strand_; }
    const std::shared_ptr<const App>& app() const noexcept { return app_; }

  private:
    void sweep();
    void unpark(ParkedConnection& entry, const boost::system::error_code& ec, std::size_t peeked);
    void close_expired(std::chrono::steady_clock::time_point now);
    void close_parked(const std::shared_ptr<ParkedConnection>& entry);
    void wake_drain_if_empty();
    void end_members(bool now);

    std::shared_ptr<const App> app_;
    boost::asio::any_io_executor strand_;
    boost::asio::steady_timer empty_;
    boost::asio::steady_timer sweep_timer_;
    std::atomic<std::uint64_t> parked_since_release_{0};
    std::mutex mutex_;
    bool draining_ = false;
    std::unordered_map<const Connection*, std::shared_ptr<Connection>> members_;
    std::size_t loops_ = 0;
    std::list<std::shared_ptr<ParkedConnection>> parked_;
    // No parked connection's deadline is earlier (it may be earlier than all of them).
    std::chrono::steady_clock::time_point next_expiry_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace corvantis::http

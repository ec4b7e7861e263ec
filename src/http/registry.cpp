// The registry of live connections: admission, parking and waking, the sweep, and the drain.
#include "http/registry.hpp"

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection.hpp"
#include "platform/memory.hpp"
#include "runtime/strand.hpp"

namespace corvantis::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Once this many connections have parked since the last time, the sweep hands the allocator's free
// pages back to the system: each parked connection freed its read buffer and its task's frames
// (about 5 KiB), which would otherwise stay with the process.
constexpr std::uint64_t kReleaseAfterParked = 256;
constexpr unsigned kParkedPerCacheRelease = 16;

// Allocates exactly what is asked, from the global heap. Asio otherwise hands an operation one of
// the blocks it recycles per thread, which are sized for a request's largest operations: a wait
// that lasts as long as a connection idles would hold such a block all that time.
template <class T>
struct ExactAllocator {
    using value_type = T;
    ExactAllocator() noexcept = default;
    template <class U>
    ExactAllocator(const ExactAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
    friend bool operator==(const ExactAllocator&, const ExactAllocator&) noexcept { return true; }
};

// Ends a parked connection that will not be served: our side's end of stream, then the socket.
void close_parked_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace

// A plain connection that waits for its next request without a task: its socket, peeking for one
// byte (the byte's room is here), and the header deadline that runs on from the read that was
// parked. Its socket is touched only on the socket's strand.
struct ParkedConnection {
    ParkedConnection(tcp::socket parked, std::chrono::steady_clock::time_point at)
        : socket(std::move(parked)), deadline(at) {}
    tcp::socket socket;
    std::chrono::steady_clock::time_point deadline;
    std::list<std::shared_ptr<ParkedConnection>>::iterator position;  // in the registry's list
    bool closing = false;  // a close is on its way (registry's mutex)
    char byte = 0;
};

Registry::Registry(const asio::any_io_executor& executor, std::shared_ptr<const App> app)
    : app_(std::move(app)), strand_(runtime::make_strand_over(executor)), empty_(strand_), sweep_timer_(strand_) {}

Registry::~Registry() = default;

bool Registry::enter(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    if (draining_) return false;
    members_.emplace(connection.get(), connection);
    return true;
}

void Registry::leave(const Connection* connection) {
    std::lock_guard lock(mutex_);
    members_.erase(connection);
    wake_drain_if_empty();
}

void Registry::enter_loop() {
    std::lock_guard lock(mutex_);
    ++loops_;
}

void Registry::leave_loop() {
    std::lock_guard lock(mutex_);
    --loops_;
    wake_drain_if_empty();
}

void Registry::park(tcp::socket socket, std::chrono::steady_clock::time_point deadline) {
    auto entry = std::make_shared<ParkedConnection>(std::move(socket), deadline);
    bool earlier = false;
    {
        std::lock_guard lock(mutex_);
        if (draining_) {
            close_parked_socket(entry->socket);
            return;
        }
        parked_.push_front(entry);
        entry->position = parked_.begin();
        earlier = deadline < next_expiry_;
        if (earlier) next_expiry_ = deadline;
    }
    // The sweep waits for the earliest deadline of a parked connection.
    if (earlier) asio::post(strand_, [self = shared_from_this()] { self->sweep_timer_.cancel(); });
    parked_since_release_.fetch_add(1, std::memory_order_relaxed);
    // The frames and buffers of the tasks that park stay in the allocator cache of the thread that
    // ran them, and every cached object keeps its page in use, so the sweep's release could not
    // give those pages back: a thread hands its cache back now and then as it parks.
    thread_local unsigned parked_on_this_thread = 0;
    if (++parked_on_this_thread >= kParkedPerCacheRelease) {
        parked_on_this_thread = 0;
        platform::release_thread_cache();
    }
    entry->socket.async_receive(
        asio::buffer(&entry->byte, 1), tcp::socket::message_peek,
        asio::bind_allocator(ExactAllocator<void>(),
                             [self = shared_from_this(), entry](const boost::system::error_code& ec,
                                                                std::size_t peeked) {
                                 self->unpark(*entry, ec, peeked);
                             }));
}

void Registry::sweep() {
    if (parked_since_release_.load(std::memory_order_relaxed) >= kReleaseAfterParked) {
        parked_since_release_.store(0, std::memory_order_relaxed);
        platform::release_free_memory();
    }
    std::lock_guard lock(mutex_);
    if (draining_) return;
    for (const auto& [_, member] : members_) {
        asio::post(member->strand(), [member] { member->visit(); });
    }
}

asio::awaitable<void> Registry::sweep_for_parking() {
    const std::chrono::milliseconds period = app_->options.park_sweep;
    auto next_visit = std::chrono::steady_clock::now() + period;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (draining_) co_return;
            sweep_timer_.expires_at(std::min(next_visit, next_expiry_));
        }
        boost::system::error_code ec;
        co_await sweep_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        const auto now = std::chrono::steady_clock::now();
        close_expired(now);
        if (now >= next_visit) {
            sweep();
            next_visit = now + period;
        }
    }
}

void Registry::drain() {
    end_members(false);
}

void Registry::close_all() {
    end_members(true);
}

asio::awaitable<void> Registry::wait_empty() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (members_.empty() && parked_.empty() && loops_ == 0) co_return;
        }
        empty_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await empty_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

// The peek of a parked connection has completed: bytes came (a new task serves them), the peer
// ended, or the socket was closed (deadline, drain). Runs on the socket's strand.
void Registry::unpark(ParkedConnection& entry, const boost::system::error_code& ec, std::size_t peeked) {
    // Built before the lock is taken, so that other threads do not wait for its allocations.
    std::shared_ptr<Connection> connection;
    if (!ec && peeked != 0) connection = std::make_shared<Connection>(std::move(entry.socket), true);
    bool admitted = false;
    {
        std::lock_guard lock(mutex_);
        parked_.erase(entry.position);
        admitted = connection && !draining_ && !entry.closing;
        if (admitted) members_.emplace(connection.get(), connection);
        wake_drain_if_empty();
    }
    if (!admitted) {
        if (connection) {
            connection->close();
        } else {
            close_parked_socket(entry.socket);
        }
        return;
    }
    Connection::start(shared_from_this(), std::move(connection), tcp::endpoint(), nullptr, entry.deadline);
}

// Closes the parked connections whose header deadline has passed. Runs on the registry's strand.
void Registry::close_expired(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    next_expiry_ = std::chrono::steady_clock::time_point::max();
    for (const auto& entry : parked_) {
        if (entry->closing) continue;
        if (entry->deadline <= now) {
            close_parked(entry);
        } else {
            next_expiry_ = std::min(next_expiry_, entry->deadline);
        }
    }
}

// Under the mutex.
void Registry::close_parked(const std::shared_ptr<ParkedConnection>& entry) {
    entry->closing = true;
    // Ends the peek (its completion removes the entry); the socket belongs to its strand.
    asio::post(entry->socket.get_executor(), [entry] {
        boost::system::error_code ignored;
        entry->socket.close(ignored);
    });
}

// Under the mutex. The waiter may see the set empty and end before this runs: the posted handler
// keeps the registry alive.
void Registry::wake_drain_if_empty() {
    if (draining_ && members_.empty() && parked_.empty() && loops_ == 0)
        asio::post(strand_, [self = shared_from_this()] { self->empty_.cancel(); });
}

void Registry::end_members(bool now) {
    {
        std::lock_guard lock(mutex_);
        draining_ = true;
        for (const auto& [_, member] : members_) {
            asio::post(member->strand(), [member, now] { member->end(now); });
        }
        for (const auto& entry : parked_) {
            if (!entry->closing) close_parked(entry);
        }
    }
    // After draining_ is set, so that the sweep sees it however its wait ends.
    asio::post(strand_, [self = shared_from_this()] { self->sweep_timer_.cancel(); });
}

}  // namespace corvantis::http

// Listening sockets, the dual-stack pair and the per-socket accept step with the allow-list check.
#include "listen/listener.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "listen/log_target.hpp"
#include "logging/log.hpp"
#include "platform/listen_socket.hpp"
#include "runtime/strand.hpp"

namespace corvantis::listen {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int kBacklog = 128;

// The address with its flow information and scope id cleared.
tcp::endpoint plain_endpoint(const asio::ip::address& address, unsigned short port) {
    // Rebuilding from the 16 raw bytes yields an address with scope id 0, so a link-local address
    // shows without its zone. IPv4 addresses pass through unchanged.
    if (address.is_v6()) return {asio::ip::address_v6(address.to_v6().to_bytes()), port};
    return {address, port};
}

bool is_unspecified_v6(const asio::ip::address& address) {
    return address.is_v6() && address.to_v6().is_unspecified();
}

}  // namespace

std::expected<tcp::acceptor, std::error_code> bind_socket(const asio::any_io_executor& executor,
                                                          const tcp::endpoint& address) {
    // The socket is opened, bound and put into listening by the platform layer, then handed to
    // Asio. Its error code is returned unchanged.
    auto fd = platform::open_listening_socket(address.data(), address.size(), kBacklog);
    if (!fd) return std::unexpected(fd.error());
    tcp::acceptor acceptor(runtime::make_strand_over(executor));
    boost::system::error_code ec;
    // When assign fails the acceptor has not taken the descriptor, so it is closed by hand here.
    acceptor.assign(address.protocol(), *fd, ec);
    if (ec) {
        platform::close_socket(*fd);
        return std::unexpected(std::error_code(ec));
    }
    return acceptor;
}

// Shared through a shared_ptr by the listener, every running accept coroutine and every posted
// close, so moving or destroying the ServerListener frees nothing still in use.
struct ServerListener::State {
    struct Slot {
        // pause is built from the acceptor's executor, which works only because acceptor is
        // declared first. Retry waits and close therefore run on the acceptor's strand.
        explicit Slot(tcp::acceptor a) : acceptor(std::move(a)), pause(acceptor.get_executor()) {}
        tcp::acceptor acceptor;
        asio::steady_timer pause;
    };

    asio::any_io_executor executor;
    std::vector<std::unique_ptr<Slot>> slots;
    tcp::endpoint local_addr;
    bool dual_stack = false;
    AdmitPeer allow;
    std::shared_ptr<asio::ssl::context> tls;
    bool keepalive = false;
    // Atomic because close() may run on any thread while accept coroutines read the flag on their
    // strands.
    std::atomic<bool> closed{false};
};

ServerListener::ServerListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
ServerListener::ServerListener(ServerListener&&) noexcept = default;
ServerListener& ServerListener::operator=(ServerListener&&) noexcept = default;
ServerListener::~ServerListener() = default;

const tcp::endpoint& ServerListener::local_addr() const noexcept {
    return state_->local_addr;
}
bool ServerListener::dual_stack() const noexcept {
    return state_->dual_stack;
}
std::size_t ServerListener::socket_count() const noexcept {
    return state_->slots.size();
}
void ServerListener::set_allow(AdmitPeer admit) {
    state_->allow = std::move(admit);
}

void ServerListener::set_allow(AllowList list) {
    // An empty list becomes an empty function, so accept skips the check instead of calling a
    // lambda that admits everyone.
    if (list.empty()) {
        state_->allow = nullptr;
        return;
    }
    state_->allow = [list = std::move(list)](const asio::ip::address& peer) {
        return allow_list_permits(list, to_ip_address(peer));
    };
}

IpAddress to_ip_address(const asio::ip::address& address) {
    // A mapped IPv6 address stays IPv6 here; unmapping is left to the allow-list check.
    if (address.is_v4()) return IpAddress::v4(address.to_v4().to_bytes());
    return IpAddress::v6(address.to_v6().to_bytes());
}
const AdmitPeer& ServerListener::allow() const noexcept {
    return state_->allow;
}
void ServerListener::set_tls(std::shared_ptr<asio::ssl::context> context) {
    state_->tls = std::move(context);
}
const std::shared_ptr<asio::ssl::context>& ServerListener::tls() const noexcept {
    return state_->tls;
}

void ServerListener::set_keepalive(bool on) {
    state_->keepalive = on;
}
bool ServerListener::keepalive() const noexcept {
    return state_->keepalive;
}

asio::any_io_executor ServerListener::executor(std::size_t index) const {
    // at() throws std::out_of_range for an index not below socket_count(): only 0 for one socket,
    // 0 or 1 for the pair.
    return state_->slots.at(index)->acceptor.get_executor();
}

asio::awaitable<std::optional<Accepted>> ServerListener::accept(std::size_t index) {
    auto state = state_;  // keeps the sockets alive even if the listener is moved meanwhile
    State::Slot& slot = *state->slots.at(index);
    for (;;) {
        if (state->closed.load()) co_return std::nullopt;
        boost::system::error_code ec;
        tcp::socket socket =
            co_await slot.acceptor.async_accept(runtime::make_strand_over(state->executor),
                                                asio::redirect_error(asio::use_awaitable, ec));
        // An accept cancelled by close() ends with an error. Checking the flag first turns that
        // into nullopt instead of a pause and retry.
        if (state->closed.load()) co_return std::nullopt;
        // The peer gave up before the connection was taken from the queue, so there is nothing to
        // wait for.
        if (ec == asio::error::connection_aborted) continue;
        if (ec) {
            CV_DEBUG(kTarget, "accept failed, retrying", {"error", ec.message()});
            // A persistent failure, such as running out of descriptors, is retried at most once a
            // second. close() cancels this timer, and the next pass then sees the closed flag.
            slot.pause.expires_after(std::chrono::seconds(1));
            co_await slot.pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec) continue;  // the peer is gone already; the socket closes with it
        // The refused socket is closed before any byte is read or written.
        if (state->allow && !state->allow(peer.address())) {
            CV_DEBUG(kTarget, "allow list dropped connection", {"peer", endpoint_text(peer)});
            socket.close(ec);
            continue;
        }
        if (state->keepalive) platform::enable_keepalive(socket.native_handle());
        co_return Accepted{std::move(socket), peer};
    }
}

void ServerListener::close() {
    // exchange makes every call after the first a no-op. The flag is set before the closes are
    // posted, so any accept that wakes afterwards sees it.
    if (state_->closed.exchange(true)) return;
    for (auto& slot : state_->slots) {
        // Each acceptor is closed on its own strand. The captured state keeps the slot alive until
        // the posted work runs, even if the listener is gone.
        asio::post(slot->acceptor.get_executor(), [state = state_, s = slot.get()] {
            boost::system::error_code ignored;
            // Closing cancels a pending async_accept, and cancelling the pause wakes a retry wait.
            // Both paths lead back to the closed check.
            s->acceptor.close(ignored);
            s->pause.cancel();
        });
    }
}

std::expected<ServerListener, BindError> bind_listener(const asio::any_io_executor& executor,
                                                       const tcp::endpoint& address) {
    auto state = std::make_shared<ServerListener::State>();
    state->executor = executor;
    // Port 0 lets the system choose a port, which is read back from local_endpoint.
    if (!is_unspecified_v6(address.address())) {
        auto acceptor = bind_socket(executor, address);
        if (!acceptor) return std::unexpected(BindError{acceptor.error(), acceptor.error().message()});
        boost::system::error_code ec;
        const auto bound = acceptor->local_endpoint(ec);
        if (ec) return std::unexpected(BindError{ec, ec.message()});
        state->local_addr = plain_endpoint(address.address(), bound.port());
        state->slots.push_back(std::make_unique<ServerListener::State::Slot>(std::move(*acceptor)));
        return ServerListener(std::move(state));
    }

    const unsigned short port = address.port();
    // The IPv6 half binds first with the requested port. If that port was 0, the system picks one.
    auto v6 = bind_socket(executor, tcp::endpoint(asio::ip::address_v6::any(), port));
    if (!v6) {
        return std::unexpected(BindError{
            v6.error(),
            fmt::format("cannot bind [::]:{} (IPv6 half of [::]:{}): {}", port, port, v6.error().message())});
    }
    boost::system::error_code ec;
    const unsigned short bound = v6->local_endpoint(ec).port();
    if (ec) return std::unexpected(BindError{ec, ec.message()});
    auto v4 = bind_socket(executor, tcp::endpoint(asio::ip::address_v4::any(), bound));
    if (!v4) {
        return std::unexpected(
            BindError{v4.error(), fmt::format("cannot bind 0.0.0.0:{} (IPv4 half of [::]:{}): {}", bound,
                                              bound, v4.error().message())});
    }
    state->local_addr = tcp::endpoint(asio::ip::address_v6::any(), bound);
    state->dual_stack = true;
    // Slot order is fixed: index 0 is the IPv6 socket and index 1 the IPv4 socket.
    state->slots.push_back(std::make_unique<ServerListener::State::Slot>(std::move(*v6)));
    state->slots.push_back(std::make_unique<ServerListener::State::Slot>(std::move(*v4)));
    return ServerListener(std::move(state));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6())
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string listener_display_address(const ServerListener& listener) {
    if (listener.dual_stack()) return endpoint_text(listener.local_addr()) + " (IPv4 and IPv6)";
    return endpoint_text(listener.local_addr());
}

}  // namespace corvantis::listen

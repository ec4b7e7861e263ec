// Serving an application on a listener: one accept loop per socket that admits each connection to
// the registry and starts its task, the sweep, and the drain in its order (stop accepting, close
// idle connections, wait for the rest).
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>

#include "http/connection.hpp"
#include "http/log_target.hpp"
#include "http/registry.hpp"
#include "logging/log.hpp"

namespace corvantis::http {

namespace asio = boost::asio;

namespace {

// Ends the registry's count of an accept loop however its coroutine ends.
class LoopMembership {
  public:
    explicit LoopMembership(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}
    ~LoopMembership() { registry_->leave_loop(); }
    LoopMembership(const LoopMembership&) = delete;
    LoopMembership& operator=(const LoopMembership&) = delete;

  private:
    std::shared_ptr<Registry> registry_;
};

// Admits the connections of one socket of the listener until the listener closes. The registry
// counted this loop before it was spawned.
asio::awaitable<void> accept_connections(listen::ServerListener& listener, std::size_t index,
                                         std::shared_ptr<Registry> registry) {
    const LoopMembership membership(registry);
    for (;;) {
        auto accepted = co_await listener.accept(index);
        if (!accepted) break;
        auto connection = std::make_shared<Connection>(std::move(accepted->socket), !listener.tls());
        if (!registry->enter(connection)) break;  // draining: the socket closes here
        Connection::start(registry, std::move(connection), accepted->peer, listener.tls(), std::nullopt);
    }
}

}  // namespace

asio::awaitable<void> serve_listener(listen::ServerListener listener, std::shared_ptr<const App> app,
                                     ShutdownSignal shutdown) {
#ifdef SIGPIPE  // Windows has no such signal: a write to a closed socket fails with an error there
    std::signal(SIGPIPE, SIG_IGN);
#endif
    auto registry = std::make_shared<Registry>(co_await asio::this_coro::executor, std::move(app));
    asio::co_spawn(registry->strand(), registry->sweep_for_parking(), [registry](std::exception_ptr failure) {
        report_task_failure("connection sweep failed", failure);
    });
    for (std::size_t i = 0; i < listener.socket_count(); ++i) {
        registry->enter_loop();
        asio::co_spawn(
            listener.executor(i), accept_connections(listener, i, registry),
            [](std::exception_ptr failure) { report_task_failure("accept loop failed", failure); });
    }
    try {
        co_await shutdown();
    } catch (const std::exception& error) {
        CV_DEBUG(kTarget, "shutdown signal failed, draining", {"error", error.what()});
    }
    listener.close();
    registry->drain();
    try {
        co_await asio::co_spawn(registry->strand(), registry->wait_empty(), asio::use_awaitable);
    } catch (...) {
        // Cancelled while draining (the owner gave up waiting): end every connection now, so that
        // nothing it holds outlives the server.
        registry->close_all();
        throw;
    }
}

}  // namespace corvantis::http

// The serving half of a run, in its fixed order: storage, summary lines, the shared state, the
// shutdown task, the MCP step, the HTTP application, the bind, serving, and the drain.
#include "app/serving.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>

#include "app/drain.hpp"
#include "app/log_target.hpp"
#include "app/service_stand_in.hpp"
#include "auth/basic_auth.hpp"
#include "config/listener.hpp"
#include "handlers/fleet.hpp"
#include "handlers/handlers.hpp"
#include "handlers/record_reads.hpp"
#include "handlers/semantics.hpp"
#include "handlers/series.hpp"
#include "http/access.hpp"
#include "http/liveness.hpp"
#include "http/server.hpp"
#include "listen/listener.hpp"
#include "logging/log.hpp"
#include "mcp/server.hpp"
#include "platform/exit.hpp"
#include "platform/std_output.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace corvantis::app {

namespace asio = boost::asio;

namespace {

// The body limit of every route except the series routes, and the base that series_body_limit adds
// to.
constexpr std::uint64_t kDefaultBodyLimit = 1024;
// Extra body bytes allowed for each tag a series request may name.
constexpr std::uint64_t kSeriesBytesPerTag = 112;
// A series GET names its tags in the query string: a follow cursor takes up to 113 bytes there
// ("after=", a 64-byte tag, 16 run digits, a sequence, the colons percent-encoded, "&"), so the
// header limit leaves 128 bytes per tag beside 64 KiB for the rest of the header.
constexpr std::uint64_t kSeriesQueryBytesPerTag = 128;
constexpr std::uint64_t kSeriesHeaderHeadroom = 64 * 1024;

using ShutdownSender = runtime::WatchSender<bool>;
using ShutdownReceiver = runtime::WatchReceiver<bool>;

// Prints the line exactly as given, with no frame prefix, then exits with code 1.
[[noreturn]] void fail_serving(const std::string& line) {
    platform::write_stderr(line + "\n");
    platform::exit_process(1);
}

// Converts the configured address. For IPv4 only the first four bytes are read; for IPv6 all 16
// bytes are copied. The port is kept unchanged.
asio::ip::tcp::endpoint to_endpoint(const config::SocketAddress& address) {
    const listen::IpAddress& ip = address.ip;
    if (ip.family == listen::IpFamily::V4) {
        const asio::ip::address_v4::bytes_type bytes{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]};
        return {asio::ip::address_v4(bytes), address.port};
    }
    asio::ip::address_v6::bytes_type bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = ip.bytes[i];
    return {asio::ip::address_v6(bytes), address.port};
}

// Logged after both dispatchers are spawned, and before the shared state is built.
void log_summaries(const config::ValidatedConfig& cfg) {
    CV_INFO(kTarget, "Storage configuration loaded", {"client_count", cfg.client_count},
            {"server_count", cfg.server_count}, {"client_buffer_length", cfg.client_buffer_length},
            {"server_buffer_length", cfg.server_buffer_length},
            {"client_idle_timeout", cfg.client_idle_timeout},
            {"server_idle_timeout", cfg.server_idle_timeout});
    CV_INFO(kTarget, "Backpressure configuration loaded", {"handler_channel_size", cfg.handler_channel_size},
            {"actor_channel_size", cfg.actor_channel_size}, {"retry_after_secs", cfg.retry_after_secs});
    // The MCP secret guards only the MCP listener and plays no part here.
    if (!cfg.ostravane_secret && !cfg.vornask_secret) {
        // With neither the sender nor the reader secret set, the HTTP routes need no credentials.
        // This is logged only at DEBUG, while any configured secret gets an INFO line naming which
        // one is set.
        CV_DEBUG(kTarget, "Auth: permit-all mode (no secrets configured)");
    } else {
        CV_INFO(kTarget, "Auth configuration loaded", {"ostravane_auth", cfg.ostravane_secret.has_value()},
                {"vornask_auth", cfg.vornask_secret.has_value()});
    }
}

// Waits for Ctrl+C or the service stop, then tells every watcher once. Keeps the signal set alive
// for as long as it waits.
asio::awaitable<void> shutdown_signal(std::shared_ptr<platform::StopSignals> signals, ShutdownSender sender) {
    // An empty error text means the Ctrl+C handler was installed. Otherwise the warning says that
    // only the other stop path remains.
    if (!signals->ctrl_c_error().empty()) {
        CV_WARN(kTarget, "Failed to install Ctrl+C handler — graceful shutdown via SIGTERM only",
                {"error", signals->ctrl_c_error()});
    }
    // Waits for the first stop request, which may have arrived during start-up, because the signal
    // set was registered first.
    co_await signals->wait();
    CV_INFO(kTarget, "Received shutdown signal, shutting down gracefully...");
    // The watch moves from false to true once. Sending when every receiver is gone is not an error
    // here.
    sender.send(true);  // nobody left to tell is fine
}

// Takes the receiver by value, so each wait uses its own copy and leaves the caller's receiver
// untouched.
asio::awaitable<void> wait_for_change(ShutdownReceiver receiver) {
    co_await receiver.changed();
}

// The MCP start step. A failure to start is a warning: the program runs on without MCP.
std::optional<runtime::JoinHandle<void>> run_mcp_step(const config::ValidatedConfig& cfg,
                                                      const service::SharedAppState& state,
                                                      const ShutdownSender& shutdown,
                                                      const asio::any_io_executor& executor,
                                                      const std::optional<tls::TlsSetup>& tls) {
    // MCP needs both the enabled flag and an address. If either is missing it is skipped with a
    // DEBUG line and no task.
    if (!cfg.mcp_enabled || !cfg.mcp_addr) {
        CV_DEBUG(kTarget, "MCP server disabled (set mcp.enabled=true in config to enable)");
        return std::nullopt;
    }
    const std::string addr = cfg.mcp_addr->to_string();
    // The address is logged wrapped as "Some(" + address + ")".
    CV_INFO(kTarget, "MCP server configuration loaded", {"mcp_addr", fmt::format("Some({})", addr)});
    mcp::McpServerSettings settings;
    settings.executor = executor;
    settings.app = state;
    settings.allow_collect = cfg.mcp_allow_collect;
    settings.request_timeout_secs = cfg.request_timeout_secs;
    settings.address = to_endpoint(*cfg.mcp_addr);
    settings.address_text = addr;
    settings.allow = cfg.mcp_allow;
    // The acceptor from the listener's TLS set-up is used when there is one; without one the MCP
    // listener gets no TLS acceptor.
    if (tls) settings.tls = tls->acceptor;
    // The MCP server receives the same shutdown sender that the shutdown task uses to end HTTP
    // serving.
    auto started = mcp::start_mcp_server(std::move(settings), shutdown);
    if (!started) {
        CV_WARN(kTarget, "Failed to start MCP server — continuing without MCP", {"error", started.error()});
        return std::nullopt;
    }
    CV_INFO(kTarget, "MCP SSE server started successfully", {"mcp_addr", addr});
    // The open-account warnings for MCP are logged only after it has started.
    warn_open_accounts(cfg, "mcp", addr);
    return std::move(*started);
}

listen::ServerListener bind_http_listener(const config::ValidatedConfig& cfg,
                                          const asio::any_io_executor& executor) {
    // Unlike MCP, a failed HTTP bind ends the process with the address and the bind error text.
    auto bound = listen::bind_listener(executor, to_endpoint(cfg.listen_addr));
    if (!bound)
        fail_serving(
            fmt::format("Failed to bind to {}: {}", cfg.listen_addr.to_string(), bound.error().text));
    CV_INFO(kTarget, fmt::format("Starting server on {}", listen::listener_display_address(*bound)));
    return std::move(*bound);
}

// Serves until the shutdown channel changes. The application is moved in, so that its references
// to the shared state are gone once serving has ended.
asio::awaitable<void> serve_http(listen::ServerListener listener, std::shared_ptr<const http::App> app,
                                 ShutdownReceiver receiver) {
    try {
        // Each call of the signal starts a fresh wait on a copy of the captured receiver.
        http::ShutdownSignal signal = [receiver] { return wait_for_change(receiver); };
        co_await http::serve_listener(std::move(listener), std::move(app), std::move(signal));
    } catch (const std::exception& error) {
        // An exception escaping serve_listener ends the process with "Server error: " and the
        // reason, so the drain that follows is never reached.
        fail_serving(fmt::format("Server error: {}", error.what()));
    }
}

template <class T>
asio::awaitable<void> wait_for_dispatcher(std::optional<runtime::JoinHandle<T>> task) {
    // A dispatcher without a join handle is not waited for. A present one is awaited without a
    // deadline.
    if (!task) co_return;
    co_await task->async_wait_finished(asio::use_awaitable);  // its outcome is not reported
}

}  // namespace

// The settings are positional, in this order: count, buffer length, index block records, bucket
// records, columnar block records, idle timeout, handler channel size and actor channel size.
storage::DispatcherSettings client_dispatcher_settings(const config::ValidatedConfig& cfg) {
    return {cfg.client_count,
            cfg.client_buffer_length,
            cfg.client_index_block_records,
            cfg.client_bucket_records,
            cfg.client_columnar_block_records,
            cfg.client_idle_timeout,
            cfg.handler_channel_size,
            cfg.actor_channel_size};
}

// The server counterpart of the client settings. Both dispatchers share the same handler and actor
// channel sizes.
storage::DispatcherSettings server_dispatcher_settings(const config::ValidatedConfig& cfg) {
    return {cfg.server_count,
            cfg.server_buffer_length,
            cfg.server_index_block_records,
            cfg.server_bucket_records,
            cfg.server_columnar_block_records,
            cfg.server_idle_timeout,
            cfg.handler_channel_size,
            cfg.actor_channel_size};
}

// Computes series_max_tags × 112 + 1024; for example, 64 tags give 7168 + 1024 = 8192 bytes. A tag
// count whose product would overflow uint64 yields the uint64 maximum instead.
std::uint64_t series_body_limit(std::uint64_t series_max_tags) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (series_max_tags > (kMax - kDefaultBodyLimit) / kSeriesBytesPerTag) return kMax;
    return series_max_tags * kSeriesBytesPerTag + kDefaultBodyLimit;
}

// Computes series_max_tags × 128 + 65536; for example, 64 tags give 8192 + 65536 = 73728 bytes.
// Counts that would overflow saturate at the uint64 maximum.
std::uint64_t series_header_limit(std::uint64_t series_max_tags) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (series_max_tags > (kMax - kSeriesHeaderHeadroom) / kSeriesQueryBytesPerTag) return kMax;
    return series_max_tags * kSeriesQueryBytesPerTag + kSeriesHeaderHeadroom;
}

// An account is open when its listener accepts non-loopback clients and its secret is unset. A
// loopback listener, an MCP listener without an address, or any other listener name yields an
// empty list.
std::vector<std::string_view> open_accounts(const config::ValidatedConfig& cfg, std::string_view listener) {
    std::vector<std::string_view> open;
    if (listener == "http") {
        if (config::is_loopback(cfg.listen_addr.ip)) return open;
        if (!cfg.ostravane_secret) open.push_back(auth::kSenderUser);
        if (!cfg.vornask_secret) open.push_back(auth::kReaderUser);
    } else if (listener == "mcp") {
        if (!cfg.mcp_addr || config::is_loopback(cfg.mcp_addr->ip)) return open;
        if (!cfg.mcp_secret) open.push_back(auth::kMcpUser);
    }
    return open;
}

// Logs one warning per open account, with the listener and the account as fields.
void warn_open_accounts(const config::ValidatedConfig& cfg, std::string_view listener,
                        std::string_view addr) {
    for (std::string_view account : open_accounts(cfg, listener)) {
        CV_WARN(kTarget,
                fmt::format("Listener {} on {} accepts clients beyond this host while account '{}' has no "
                            "secret: its routes are open",
                            listener, addr, account),
                {"listener", listener}, {"account", account});
    }
}

// The gate takes the call cap and then the HTTP and MCP cell caps. AppState is initialised
// positionally, so the argument order must follow its fields.
service::SharedAppState build_app_state(const config::ValidatedConfig& cfg,
                                        storage::DispatcherHandle<models::ClientStats> client,
                                        storage::DispatcherHandle<models::ServerStats> server,
                                        std::optional<std::string> mcp_secret) {
    service::SeriesGate gate(cfg.series_max_calls, cfg.series_max_cells, cfg.mcp_series_max_cells);
    return std::make_shared<const service::AppState>(service::AppState{
        std::move(client), std::move(server), std::move(gate), cfg.retry_after_secs, cfg.max_query_limit,
        cfg.series_max_points, cfg.series_max_tags, cfg.series_inflight, cfg.dump, std::move(mcp_secret)});
}

std::shared_ptr<const http::App> build_http_app(const config::ValidatedConfig& cfg,
                                                service::SharedAppState state, const AuthSecrets& secrets,
                                                std::shared_ptr<std::atomic<std::uint64_t>> request_ids) {
    auto app = std::make_shared<http::App>();
    // /health is added directly, without the shared state, before the handler groups register
    // their routes.
    app->router.add("GET", "/health", http::liveness_handler);
    // The series routes take series_body_limit(cfg.series_max_tags) as their own body limit; every
    // other route keeps the application's 1,024 bytes.
    handlers::register_main_routes(app->router, state);
    handlers::register_record_read_routes(app->router, state);
    handlers::register_fleet_routes(app->router, state);
    handlers::register_series_routes(app->router, std::move(state),
                                     static_cast<std::size_t>(series_body_limit(cfg.series_max_tags)));
    if (!cfg.dump) CV_INFO(kTarget, "Dump endpoint disabled (set endpoints.dump=true to enable)");
    app->router.add("GET", "/api/v1/semantics", handlers::semantics_handler);
    // The 1,024-byte default applies to every route that does not set its own limit.
    app->options.body_limit = kDefaultBodyLimit;
    // The header limit only grows: it takes whichever is larger, the application's default or the
    // series header limit.
    app->options.header_limit =
        std::max(app->options.header_limit, static_cast<std::size_t>(series_header_limit(cfg.series_max_tags)));
    // One auth state built from all three secrets backs the HTTP access rule.
    app->options.access =
        http::basic_auth_rule(auth::new_auth_state(secrets.ostravane, secrets.vornask, secrets.mcp));
    app->options.request_ids = std::move(request_ids);
    // A timeout of 0 is logged as disabled and leaves request_timeout_secs unset here.
    if (cfg.request_timeout_secs > 0) {
        CV_DEBUG(kTarget, "Request timeout enabled", {"request_timeout_secs", cfg.request_timeout_secs});
        app->options.request_timeout_secs = cfg.request_timeout_secs;
    } else {
        CV_DEBUG(kTarget, "Request timeout disabled (set to 0)");
    }
    return app;
}

asio::awaitable<void> serve_until_shutdown(const config::ValidatedConfig& cfg, ServeInputs inputs) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;

    // The join handles are taken before the dispatcher handles move into the shared state, so the
    // end of shutdown can still wait for both tasks.
    auto client = storage::spawn_dispatcher<models::ClientStats>(executor, client_dispatcher_settings(cfg));
    auto server = storage::spawn_dispatcher<models::ServerStats>(executor, server_dispatcher_settings(cfg));
    auto client_task = storage::take_join_handle(client);
    auto server_task = storage::take_join_handle(server);
    log_summaries(cfg);

    service::SharedAppState state =
        build_app_state(cfg, std::move(client), std::move(server), inputs.secrets.mcp);

    // The watch starts at false. shutdown_signal sets it to true, which ends HTTP serving through
    // its receiver.
    auto watch = runtime::make_watch(false);
    ShutdownSender shutdown_tx = std::move(watch.first);
    ShutdownReceiver shutdown_rx = std::move(watch.second);
    // The shutdown task is never joined. It keeps the signal set and its own copy of the sender
    // alive while it waits.
    runtime::spawn(executor, shutdown_signal(std::move(inputs.signals), shutdown_tx));  // runs detached

    // The MCP server starts before the HTTP bind. Its failure only removes MCP, while an HTTP bind
    // failure ends the process.
    std::optional<runtime::JoinHandle<void>> mcp_task = run_mcp_step(cfg, state, shutdown_tx, executor, inputs.tls.mcp);

    auto app = build_http_app(cfg, state, inputs.secrets, std::move(inputs.request_ids));
    listen::ServerListener listener = bind_http_listener(cfg, executor);
    // The service manager is told the service is running only after the HTTP port is bound. In a
    // console run this does nothing.
    report_running();
    // The allow list and TLS are set on the listener before it is handed to serve_http.
    listener.set_allow(cfg.allow);
    if (inputs.tls.http) listener.set_tls(inputs.tls.http->acceptor);
    co_await serve_http(std::move(listener), std::move(app), std::move(shutdown_rx));

    // MCP is drained only after HTTP serving has ended, with the 5000 ms deadline.
    co_await drain_mcp_task(std::move(mcp_task), kMcpDrainDeadline);
    // Drops this frame's sender. The detached shutdown task may still hold its own copy.
    shutdown_tx.reset();
    CV_INFO(kTarget, "HTTP server drained, shutting down dispatchers...");
    // Releases this frame's reference to the shared state, which holds both dispatcher handles.
    // The HTTP application's references ended with serve_http.
    state.reset();
    CV_INFO(kTarget, "Waiting for client dispatcher to exit...");
    // Client first, then server. Each wait has no deadline, and its outcome is not logged.
    co_await wait_for_dispatcher(std::move(client_task));
    CV_INFO(kTarget, "Waiting for server dispatcher to exit...");
    co_await wait_for_dispatcher(std::move(server_task));
    CV_INFO(kTarget, "Shutdown complete");
}

}  // namespace corvantis::app

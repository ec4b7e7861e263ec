// The serving half of a run: storage, the shared state, the shutdown task, the MCP step, the HTTP
// application and its listener, serving until a stop request, and the drain in its fixed order.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/validated.hpp"
#include "http/router.hpp"
#include "platform/stop_signals.hpp"
#include "service/app_state.hpp"
#include "storage/tasks/dispatcher.hpp"
#include "tls/server_tls.hpp"

namespace corvantis::app {

// Each listener's TLS set-up; nothing for a plain listener or one that is not configured.
struct ListenerTls {
    std::optional<tls::TlsSetup> http;
    std::optional<tls::TlsSetup> mcp;
};

// The three optional account secrets, copied once from the configuration.
struct AuthSecrets {
    std::optional<std::string> ostravane;
    std::optional<std::string> vornask;
    std::optional<std::string> mcp;
};

// What the main body hands the serving half.
struct ServeInputs {
    std::shared_ptr<platform::StopSignals> signals;
    std::shared_ptr<std::atomic<std::uint64_t>> request_ids;
    ListenerTls tls;
    AuthSecrets secrets;
};

// A dispatcher's settings: the record type's storage section and the shared back-pressure sizes.
storage::DispatcherSettings client_dispatcher_settings(const config::ValidatedConfig& cfg);
storage::DispatcherSettings server_dispatcher_settings(const config::ValidatedConfig& cfg);

// The request-body limit of the series route: 112 bytes per tag plus 1,024, saturating.
std::uint64_t series_body_limit(std::uint64_t series_max_tags);
// The request-header limit that lets a series GET name `series_max_tags` cursors in its query
// string: 128 bytes per tag plus 64 KiB, saturating. Never below the server's own default.
std::uint64_t series_header_limit(std::uint64_t series_max_tags);

// The accounts ("ostravane", "vornask", or "mcp") that guard routes of the named listener ("http" or
// "mcp") but have no secret, when that listener is reachable from beyond this host. Empty for a
// loopback listener and for an MCP listener that is not configured.
std::vector<std::string_view> open_accounts(const config::ValidatedConfig& cfg, std::string_view listener);
// One WARN per such account, naming the listener, its address and the account.
void warn_open_accounts(const config::ValidatedConfig& cfg, std::string_view listener, std::string_view addr);

// The shared application state; takes the dispatchers' request senders.
service::SharedAppState build_app_state(const config::ValidatedConfig& cfg,
                                        storage::DispatcherHandle<models::ClientStats> client,
                                        storage::DispatcherHandle<models::ServerStats> server,
                                        std::optional<std::string> mcp_secret);

// The HTTP application: GET "/health", the API routes over `state`, the access rule of the
// secrets, the request log over `request_ids` and the request timeout.
std::shared_ptr<const http::App> build_http_app(const config::ValidatedConfig& cfg,
                                                service::SharedAppState state, const AuthSecrets& secrets,
                                                std::shared_ptr<std::atomic<std::uint64_t>> request_ids);

// From storage start-up to "Shutdown complete". Start-up failures end the process.
boost::asio::awaitable<void> serve_until_shutdown(const config::ValidatedConfig& cfg, ServeInputs inputs);

}  // namespace corvantis::app

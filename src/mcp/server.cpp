// The MCP router, the start routine and the serve task.
#include "mcp/server.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "http/server.hpp"
#include "logging/log.hpp"
#include "mcp/log_target.hpp"
#include "mcp/sse.hpp"
#include "mcp/streamable.hpp"
#include "platform/file_limit.hpp"

namespace corvantis::mcp {

namespace asio = boost::asio;

namespace {

using McpHandler = asio::awaitable<http::Response> (*)(std::shared_ptr<const McpState>, http::Request&);

http::Handler bind_state(McpHandler handler, const std::shared_ptr<const McpState>& state) {
    return [handler, state](http::Request& request) { return handler(state, request); };
}

}  // namespace

std::shared_ptr<const http::App> build_mcp_router(std::shared_ptr<const McpState> state) {
    auto app = std::make_shared<http::App>();
    app->router.add("POST", "/mcp", bind_state(&streamable_post_handler, state));
    app->router.add("GET", "/mcp", bind_state(&streamable_get_handler, state));
    app->router.add("DELETE", "/mcp", bind_state(&streamable_delete_handler, state));
    app->router.add("GET", "/mcp/sse", bind_state(&sse_connect_handler, state));
    app->router.add("POST", "/mcp/message/{session_id}", bind_state(&sse_message_handler, state));
    app->options.body_limit = kRouterBodyLimit;
    app->options.header_limit = kRouterHeaderLimit;
    app->options.request_timeout = http::timeout_from_secs(state->request_timeout_secs);
    return app;
}

asio::awaitable<void> serve_mcp(listen::ServerListener listener, std::shared_ptr<const http::App> router,
                                ShutdownReceiver shutdown) {
    try {
        http::ShutdownSignal signal = [shutdown] { return mcp_shutdown_signal(shutdown); };
        co_await http::serve_listener(std::move(listener), std::move(router), std::move(signal));
    } catch (const boost::system::system_error& error) {
        if (error.code() == asio::error::operation_aborted) throw;  // aborted: not a serving error
        CV_ERROR(kTarget, "MCP server error", {"error", error.what()});
    } catch (const std::exception& error) {
        CV_ERROR(kTarget, "MCP server error", {"error", error.what()});
    }
}

std::expected<runtime::JoinHandle<void>, std::string> start_mcp_server(McpServerSettings settings,
                                                                       ShutdownSender shutdown) {
    McpState state = new_mcp_state(std::move(settings.app), settings.allow_collect);
    state.request_timeout_secs = settings.request_timeout_secs;
    // Only programs on this machine reach a loopback listener, but a browser here can be steered at
    // it by a page of any site whose name resolves to 127.0.0.1; a listener bound elsewhere was
    // exposed on purpose and is guarded by its allow list and the mcp secret.
    state.loopback_listener = settings.address.address().is_loopback();
    state = attach_shutdown(std::move(state), std::move(shutdown));
    spawn_session_reaper(settings.executor, state.sessions, state.shutdown_rx);
    ShutdownReceiver serve_shutdown = state.shutdown_rx;
    auto router = build_mcp_router(std::make_shared<const McpState>(std::move(state)));

    auto bound = listen::bind_listener(settings.executor, settings.address);
    if (!bound) {
        return std::unexpected(
            fmt::format("Failed to bind MCP server to {}: {}", settings.address_text, bound.error().text));
    }
    CV_INFO(kTarget, "Starting MCP server", {"addr", listen::listener_display_address(*bound)});
    // Up to 1,024 SSE sessions stay connected besides the other clients.
    const std::uint64_t file_limit = platform::raise_open_file_limit();
    if (file_limit != 0 && file_limit < 2 * kMaxSessions) {
        CV_WARN(kTarget, "Open-file limit is low for the MCP session capacity", {"limit", file_limit},
                {"max_sessions", kMaxSessions});
    }
    bound->set_allow(std::move(settings.allow));
    if (settings.tls) bound->set_tls(std::move(settings.tls));
    bound->set_keepalive(true);
    return runtime::spawn(settings.executor,
                          serve_mcp(std::move(*bound), std::move(router), std::move(serve_shutdown)));
}

}  // namespace corvantis::mcp

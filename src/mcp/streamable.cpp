// POST, GET and DELETE "/mcp".
#include "mcp/streamable.hpp"

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "http/responses.hpp"
#include "logging/log.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/gates.hpp"
#include "mcp/log_target.hpp"
#include "text/utf8.hpp"

namespace corvantis::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 4> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                               "2025-11-25"};

// The match is exact against the listed versions, with no prefix match and no case folding, so any
// other spelling is refused.
bool supported_version(std::string_view version) {
    for (std::string_view known : kProtocolVersions) {
        if (known == version) return true;
    }
    return false;
}

// The refusals of the Accept and protocol-version checks, or nothing when both pass.
std::optional<http::Response> check_transport_headers(const http::Headers& headers) {
    // A missing Accept header reads as empty text, which lists neither type and gets 406. Both
    // media types must be listed; listing only one is refused as well.
    const std::string_view accept = visible_header(headers, "accept").value_or(std::string_view());
    if (!accept_lists_media_type(accept, "application/json") ||
        !accept_lists_media_type(accept, "text/event-stream")) {
        CV_DEBUG(kTarget, "MCP Streamable HTTP: Accept header missing required types", {"accept", accept});
        return http::text_response(406, "Not Acceptable");
    }
    const auto version = visible_header(headers, "mcp-protocol-version");
    // A missing version header passes; only a version that is present and not listed gets 400.
    // Accept is checked first, so a request that fails both checks gets 406.
    if (!version) {
        CV_DEBUG(kTarget, "MCP Streamable HTTP: no MCP-Protocol-Version header, defaulting to 2025-03-26");
    } else if (!supported_version(*version)) {
        CV_DEBUG(kTarget, "MCP Streamable HTTP: unsupported protocol version", {"proto_ver", *version});
        return http::text_response(400, "Unsupported MCP protocol version");
    }
    return std::nullopt;
}

// Each call to next() races the shutdown channel against one timer interval. If the timer wins,
// one keep-alive comment is yielded. A true shutdown value or a closed channel ends the stream
// with nullopt.
class KeepAliveStream final : public http::BodyStream {
  public:
    KeepAliveStream(ShutdownReceiver shutdown, std::chrono::steady_clock::duration interval)
        : shutdown_(std::move(shutdown)), interval_(interval) {}

    asio::awaitable<std::optional<std::string>> next() override {
        for (;;) {
            // This check runs before every wait, so a shutdown already signalled ends the stream
            // without first waiting a whole interval.
            if (shutdown_.borrow_and_mark_seen()) co_return std::nullopt;
            const auto executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(executor, interval_);
            // With wait_for_one, the group completes as soon as the first operation finishes and
            // cancels the other. The first entry of the outcome lists the operations in the order
            // they completed.
            auto race = asio::experimental::make_parallel_group(
                shutdown_.async_wait_ready(asio::bind_executor(executor, asio::deferred)),
                timer.async_wait(asio::bind_executor(executor, asio::deferred)));
            const auto outcome =
                co_await race.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            // If this coroutine was itself cancelled, for example because the connection is
            // closing, it throws instead of yielding another comment or looping again.
            const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
            if (cancelled != asio::cancellation_type::none) {
                throw boost::system::system_error(asio::error::operation_aborted);
            }
            // Index 1 is the timer: the timer finishing first means a whole interval passed
            // without a shutdown. Otherwise the channel has a change pending. changed() consumes
            // that change and the loop head reads the value again, so a change that is not true
            // just starts a new interval.
            if (std::get<0>(outcome)[0] == 1) co_return std::string(": corvantis-keepalive\n\n");
            const bool sent = co_await shutdown_.changed();
            if (!sent) co_return std::nullopt;  // every sender gone
        }
    }

  private:
    ShutdownReceiver shutdown_;
    std::chrono::steady_clock::duration interval_;
};

}  // namespace

http::Response jsonrpc_response(unsigned status, const JsonRpcResponse& answer) {
    return http::json_response(status, serialize_jsonrpc_response(answer));
}

std::shared_ptr<http::BodyStream> shutdown_event_stream(ShutdownReceiver shutdown,
                                                        std::chrono::steady_clock::duration interval) {
    return std::make_shared<KeepAliveStream>(std::move(shutdown), interval);
}

// The order is admission, transport headers, UTF-8, then JSON-RPC parsing. Each refusal returns
// before dispatch, so a refused request never reaches a tool.
asio::awaitable<http::Response> streamable_post_handler(std::shared_ptr<const McpState> state,
                                                        http::Request& request) {
    std::optional<std::string> secret = state->app->mcp_secret;
    // The secret is copied because admit_message takes it by value and the state is const.
    auto body = co_await admit_message(std::move(secret), state->loopback_listener, request);
    if (!body) co_return std::move(body.error());
    if (auto refusal = check_transport_headers(request.headers())) co_return std::move(*refusal);
    // Invalid UTF-8 is answered as a JSON-RPC error with HTTP 400 before any parsing is tried.
    if (!text::is_valid(*body)) co_return jsonrpc_response(400, invalid_utf8_error());
    auto parsed = parse_jsonrpc_request(*body);
    if (!parsed) {
        CV_DEBUG(kTarget, "MCP Streamable HTTP: JSON parse error", {"error", parsed.error()});
        co_return jsonrpc_response(400, parse_error(parsed.error()));
    }
    // The id and method are copied here because *parsed is moved into dispatch, and both still
    // decide the HTTP answer afterwards.
    const bool has_id = parsed->id.has_value();
    const std::optional<boost::json::value> id = parsed->id;
    const std::string method = parsed->method;
    service::SharedAppState app = state->app;
    std::optional<JsonRpcResponse> answer =
        co_await dispatch_jsonrpc(std::move(app), std::move(*parsed), state->allow_collect);
    // A request that carries an id always gets 200. When dispatch gave no answer, the method was
    // handled as a notification, so the caller gets an Invalid Request error that carries its id.
    if (has_id) {
        if (answer) co_return jsonrpc_response(200, *answer);
        co_return jsonrpc_response(
            200, jsonrpc_error(id, kInvalidRequest, "Invalid Request: notification method with id"));
    }
    // For a message without an id, only an answer to tools/call is sent, with status 400. Any
    // other answer is dropped and the notification gets an empty 202.
    if (answer && method == "tools/call") co_return jsonrpc_response(400, *answer);
    CV_DEBUG(kTarget, "MCP Streamable HTTP: notification", {"method", method});
    co_return http::empty_response(202);
}

asio::awaitable<http::Response> streamable_get_handler(std::shared_ptr<const McpState> state,
                                                       http::Request& request) {
    // Unlike POST, GET checks only Host/Origin and then authorization. It applies no Accept or
    // protocol-version check.
    if (auto refusal = check_host_and_origin(request, state->loopback_listener))
        co_return std::move(*refusal);
    if (auto refusal = check_mcp_auth(state->app->mcp_secret, request.headers()))
        co_return std::move(*refusal);
    CV_DEBUG(kTarget, "MCP Streamable HTTP: GET SSE stream established");
    http::Response response;
    response.headers.add("content-type", "text/event-stream");
    response.headers.add("cache-control", "no-cache");
    response.headers.add("x-accel-buffering", "no");
    // Each stream gets its own copy of the state's receiver, so it ends at shutdown. It never
    // carries JSON-RPC answers.
    response.stream = shutdown_event_stream(state->shutdown_rx, kKeepAliveInterval);
    co_return response;
}

asio::awaitable<http::Response> streamable_delete_handler(std::shared_ptr<const McpState> state,
                                                          http::Request& request) {
    if (auto refusal = check_host_and_origin(request, state->loopback_listener))
        co_return std::move(*refusal);
    if (auto refusal = check_mcp_auth(state->app->mcp_secret, request.headers()))
        co_return std::move(*refusal);
    // Host/Origin and authorization are checked first, so an unauthorized DELETE gets that refusal
    // rather than 405.
    co_return http::text_response(405, "Method Not Allowed");
}

}  // namespace corvantis::mcp

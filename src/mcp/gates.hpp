// The checks every MCP handler runs before any JSON-RPC work: the Host and Origin check against DNS
// rebinding, the access check of the "mcp" account, the 1,024-byte body gate (larger bodies only
// for a tools/call of get_series), and the Accept header test. Plain functions without state;
// each handler decides where to call them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace corvantis::mcp {

inline constexpr std::size_t kSmallBodyLimit = 1024;

// A browser page of another site must not reach the server through a name that resolves to it.
// On a listener bound to a loopback address the Host header must name the loopback interface:
// "localhost" or a name ending in ".localhost" (any letter case), an IPv4 address in 127.0.0.0/8, or
// "[::1]", each with or without a port; a page whose own name resolves to 127.0.0.1 sends that name
// instead. A listener bound elsewhere was exposed on purpose and takes any Host. On both, a request
// with an Origin header whose host is neither a loopback name or address nor the host of the
// request's Host header is refused. Each refusal is the same 403 (plain text); requests without
// Origin pass that part.
std::optional<http::Response> check_host_and_origin(const http::Request& request, bool loopback_listener);

// Nothing when access is granted (no MCP secret, or Basic credentials of user "mcp" with it);
// otherwise the 401 to send: WWW-Authenticate `Basic realm="corvantis"`, body "Unauthorized", no
// Content-Type. The reason is never logged, nor the secret.
std::optional<http::Response> check_mcp_auth(const std::optional<std::string>& mcp_secret,
                                             const http::Headers& headers);

// True for a body of at most 1,024 bytes, and for a longer one that reads as one JSON object whose
// "method" is "tools/call" and whose "params" object has the "name" "get_series" (the last of
// repeated members counts). The value read is thrown away.
bool body_size_allowed(std::string_view body);

// Whether the Accept header lists the media type: items split at commas, parameters after ";"
// dropped, compared without letter case. No wildcard matching; a quality of 0 withdraws nothing.
bool accept_lists_media_type(std::string_view accept, std::string_view media_type);

// The checks of a POST that carries one JSON-RPC message, in their order: Host and Origin, the
// router's body limit (413 with its text), the body gate (413, empty), access (401). The body, or
// the answer to give instead.
boost::asio::awaitable<std::expected<std::string, http::Response>> admit_message(
    std::optional<std::string> mcp_secret, bool loopback_listener, http::Request& request);

// The first header of that name when its value is visible ASCII or tabs; else nothing.
std::optional<std::string_view> visible_header(const http::Headers& headers, std::string_view name);

}  // namespace corvantis::mcp

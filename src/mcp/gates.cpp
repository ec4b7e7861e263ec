// The Host and Origin, access, body and Accept checks of the MCP handlers.
#include "mcp/gates.hpp"

#include <boost/asio/ip/address.hpp>

#include "auth/basic_auth.hpp"
#include "http/access.hpp"
#include "http/responses.hpp"
#include "json/reader.hpp"
#include "logging/log.hpp"
#include "mcp/log_target.hpp"
#include "text/ascii.hpp"

namespace corvantis::mcp {

namespace {

// Only spaces and tabs are stripped, the blanks allowed around header values; the result is a view
// into the same text.
std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The host of "host", "host:port", "[v6]" or "[v6]:port" (brackets kept); empty when malformed.
std::string_view authority_host(std::string_view authority) {
    // For a bracketed IPv6 host only ":port" or nothing may follow ']': "[::1]:8080" gives "[::1]"
    // and "[::1]x" gives empty. The port itself is not checked here.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return {};
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return {};
        return authority.substr(0, close + 1);
    }
    // Everything before the first ':', or the whole text when there is none: "example:80" gives
    // "example".
    return authority.substr(0, authority.find(':'));
}

// The host of an Origin value "scheme://host[:port]"; empty for "null" or anything malformed.
std::string_view origin_host(std::string_view origin) {
    const auto scheme_end = origin.find("://");
    // A scheme is required, so "://host" is refused as well as "null".
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    std::string_view authority = origin.substr(scheme_end + 3);
    if (authority.find_first_of("/?#@") != std::string_view::npos) return {};
    return authority_host(authority);
}

bool is_loopback_host(std::string_view host) {
    if (text::equals_ignoring_ascii_case(host, "localhost")) return true;
    // The brackets are stripped before parsing; text that is neither "localhost" nor an address is
    // not loopback.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    return !ec && address.is_loopback();
}

// Whether a Host header value names the loopback interface: "localhost" or a name under it, an
// IPv4 address in 127.0.0.0/8 or "[::1]", with a port of digits or none. Names compare without
// letter case.
bool is_loopback_authority(std::string_view authority) {
    std::size_t host_end = authority.find(':');
    // The host ends at the first ':' for names and IPv4, or just past ']' for a bracketed address;
    // with neither, host_end stays npos and the whole text is the host.
    if (authority.starts_with('[')) {
        host_end = authority.find(']');
        if (host_end == std::string_view::npos) return false;
        ++host_end;
    }
    const std::string_view host = authority.substr(0, host_end);
    const std::string_view port = authority.substr(host.size());  // empty, or ":" and the digits
    // The remainder must be empty or ':' followed by at least one digit and digits only, so
    // "localhost:" and "localhost:8a" are refused, and so is "[::1]x" since it does not start with
    // ':'.
    if (!port.empty() && (port.size() == 1 || port[0] != ':' ||
                          port.find_first_not_of("0123456789", 1) != std::string_view::npos))
        return false;
    constexpr std::string_view kSuffix = ".localhost";
    if (text::equals_ignoring_ascii_case(host, "localhost")) return true;
    // The name must be longer than the suffix, so "a.localhost" passes and ".localhost" alone does
    // not.
    if (host.size() > kSuffix.size() &&
        text::equals_ignoring_ascii_case(host.substr(host.size() - kSuffix.size()), kSuffix))
        return true;
    boost::system::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const auto address =
            boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        return !ec && address.is_loopback();
    }
    const auto address = boost::asio::ip::make_address_v4(std::string(host), ec);
    return !ec && address.is_loopback();
}

}  // namespace

std::optional<std::string_view> visible_header(const http::Headers& headers, std::string_view name) {
    auto value = headers.find(name);
    // A header that holds anything but visible ASCII or tabs is treated as absent.
    if (!value || !auth::is_visible_ascii_or_tab(*value)) return std::nullopt;
    return value;
}

std::optional<http::Response> check_host_and_origin(const http::Request& request, bool loopback_listener) {
    const auto request_host = request.header("host");
    // On a loopback listener a missing Host header is refused too; the refusal body is the same
    // text as for a bad Origin.
    if (loopback_listener && !(request_host && is_loopback_authority(trim(*request_host)))) {
        CV_DEBUG(kTarget, "MCP request refused: Host not allowed", {"host", request_host.value_or("")});
        return http::text_response(403, "Forbidden: Origin not allowed");
    }
    const auto origin = request.header("origin");
    // A request without an Origin header passes this gate.
    if (!origin) return std::nullopt;
    const std::string_view host = origin_host(trim(*origin));
    if (!host.empty()) {
        if (is_loopback_host(host)) return std::nullopt;
        if (request_host && text::equals_ignoring_ascii_case(host, authority_host(trim(*request_host))))
            return std::nullopt;
    }
    CV_DEBUG(kTarget, "MCP request refused: Origin not allowed", {"origin", *origin});
    return http::text_response(403, "Forbidden: Origin not allowed");
}

std::optional<http::Response> check_mcp_auth(const std::optional<std::string>& mcp_secret,
                                             const http::Headers& headers) {
    // With no secret configured every request passes.
    if (!mcp_secret) return std::nullopt;
    const auto authorization = visible_header(headers, "authorization");
    // A missing or unreadable Authorization header ends in the same 401 as wrong credentials.
    if (authorization && auth::check_basic_credentials(*authorization, auth::kMcpUser, *mcp_secret)) {
        return std::nullopt;
    }
    CV_DEBUG(kTarget, "MCP auth failed");
    return http::unauthorized_response();
}

bool body_size_allowed(std::string_view body) {
    // Bodies up to kSmallBodyLimit pass unparsed; a larger one passes only as a JSON object whose
    // method is "tools/call" and whose params.name is "get_series". Unparsable JSON or any other
    // shape gives false.
    if (body.size() <= kSmallBodyLimit) return true;
    const auto value = json::read_value(body);
    if (!value || !value->is_object()) return false;
    const auto& request = value->as_object();
    const auto* method = request.if_contains("method");
    if (method == nullptr || !method->is_string() || method->as_string() != "tools/call") return false;
    const auto* params = request.if_contains("params");
    if (params == nullptr || !params->is_object()) return false;
    const auto* name = params->as_object().if_contains("name");
    return name != nullptr && name->is_string() && name->as_string() == "get_series";
}

// Items are split on commas, their parameters after ';' dropped, then compared without case:
// "text/html, Application/JSON;q=0.9" lists "application/json". Wildcards are matched only
// literally.
bool accept_lists_media_type(std::string_view accept, std::string_view media_type) {
    for (;;) {
        const auto comma = accept.find(',');
        std::string_view item = trim(accept.substr(0, comma));
        item = trim(item.substr(0, item.find(';')));
        if (text::equals_ignoring_ascii_case(item, media_type)) return true;
        if (comma == std::string_view::npos) return false;
        accept.remove_prefix(comma + 1);
    }
}

// Host and Origin are checked before the body is read, and the body size before credentials, so an
// oversized body gets 413 even without valid credentials.
boost::asio::awaitable<std::expected<std::string, http::Response>> admit_message(
    std::optional<std::string> mcp_secret, bool loopback_listener, http::Request& request) {
    if (auto refusal = check_host_and_origin(request, loopback_listener))
        co_return std::unexpected(std::move(*refusal));
    // A failed read returns the response that read_body produced.
    auto body = co_await request.read_body();
    if (!body) co_return std::unexpected(std::move(body.error()));
    if (!body_size_allowed(*body)) co_return std::unexpected(http::empty_response(413));
    if (auto refusal = check_mcp_auth(mcp_secret, request.headers()))
        co_return std::unexpected(std::move(*refusal));
    co_return std::move(*body);
}

}  // namespace corvantis::mcp
